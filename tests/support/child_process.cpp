/*
 * Runs a child program with its standard output on a pipe and bounds each read and wait by a
 * deadline. The readers share one buffer that read_more() fills, so bytes read past one answer
 * stay for the next call, whichever reader makes it. The pid is signalled or waited for only until
 * the child is reaped; a child not yet reaped is killed by the destructor, which run_program()
 * relies on for its early returns.
 */
#include "support/child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <thread>
#include <utility>

extern char** environ;

namespace tavo::test {

ChildProcess::ChildProcess(std::vector<std::string> argv, std::vector<std::string> env,
                           std::string stderr_path) {
  int fds[2];
  // Close-on-exec keeps both pipe ends out of the executed program; the copy dup2() makes on
  // standard output lacks the flag and survives. On failure pid_ stays -1, so started() is false.
  if (::pipe2(fds, O_CLOEXEC) != 0) return;
  std::vector<std::string> envs;
  // An entry of `env` replaces the inherited one of its name (a program reads the first).
  auto named_in_env = [&](std::string_view entry) {
    // The '=' stays in the name, so "HOME=/x" replaces "HOME=/y" but not "HOMEDIR=/z".
    const std::string_view name = entry.substr(0, entry.find('=') + 1);
    return std::any_of(env.begin(), env.end(), [&](const std::string& e) { return e.starts_with(name); });
  };
  for (char** e = environ; *e; ++e)
    if (!named_in_env(*e)) envs.emplace_back(*e);
  envs.insert(envs.end(), env.begin(), env.end());
  // These point into the strings of `argv` and `envs`, which must not change before execve(). They
  // are built before the fork because a child forked from a threaded process may not safely
  // allocate.
  std::vector<char*> cargv, cenv;
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  for (auto& e : envs) cenv.push_back(e.data());
  cenv.push_back(nullptr);
  // A test that ends abruptly (a sanitizer's report ends it with _exit) takes its programs
  // along: one left running would keep the test's output open, and the test runner would
  // wait for it to its time-out. Only for a child of the main thread: the signal comes when
  // the forking thread ends, which for any other thread may be long before the test does.
  const pid_t parent = ::getpid();
  const bool from_main_thread = ::gettid() == parent;
  pid_ = ::fork();
  if (pid_ == 0) {
    if (from_main_thread) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != parent) ::_exit(127);  // the test ended before the signal was set
    }
    ::dup2(fds[1], STDOUT_FILENO);
    if (!stderr_path.empty()) {
      const int fd = ::open(stderr_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (fd >= 0) ::dup2(fd, STDERR_FILENO);
    }
    ::execve(cargv[0], cargv.data(), cenv.data());
    ::_exit(127);
  }
  ::close(fds[1]);
  // With the parent's write end closed, a read can report the end of output once the child's side
  // is closed.
  out_fd_ = fds[0];
}

ChildProcess::~ChildProcess() {
  if (pid_ > 0 && !reaped_) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  if (out_fd_ >= 0) ::close(out_fd_);
}

ChildProcess::Read ChildProcess::read_more(std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // Covers a missing pipe too; less than a millisecond left truncates to 0 and counts as passed.
    if (left.count() <= 0 || out_fd_ < 0) return Read::failed;
    pollfd p{out_fd_, POLLIN, 0};
    // A time-out or an interrupting signal goes round again, where the clock decides.
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[4096];
    const ssize_t n = ::read(out_fd_, buf, sizeof buf);
    if (n < 0) return Read::failed;
    if (n == 0) return Read::end;
    buffer_.append(buf, static_cast<std::size_t>(n));
    return Read::more;
  }
}

std::optional<std::string> ChildProcess::read_line(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // The buffer is searched before the clock is looked at: with "ab\ncd" buffered, "ab" is
    // returned at once and "cd" stays, even if no line end ever follows.
    if (const auto nl = buffer_.find('\n'); nl != std::string::npos) {
      std::string line = buffer_.substr(0, nl);
      buffer_.erase(0, nl + 1);
      return line;
    }
    if (read_more(deadline) != Read::more) return std::nullopt;
  }
}

std::optional<std::string> ChildProcess::read_through(std::string_view end, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (const auto at = buffer_.find(end); at != std::string::npos) {
      std::string text = buffer_.substr(0, at + end.size());
      buffer_.erase(0, at + end.size());
      return text;
    }
    if (read_more(deadline) != Read::more) return std::nullopt;
  }
}

std::optional<std::string> ChildProcess::read_all(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    switch (read_more(deadline)) {
      case Read::more: break;
      case Read::end: return std::exchange(buffer_, {});
      // What was read so far stays in the buffer.
      case Read::failed: return std::nullopt;
    }
  }
}

std::optional<ProgramOutput> run_program(std::vector<std::string> argv,
                                         std::chrono::milliseconds limit,
                                         std::string stderr_path) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  ChildProcess child(std::move(argv), {}, std::move(stderr_path));
  if (!child.started()) return std::nullopt;
  auto out = child.read_all(limit);
  if (!out) return std::nullopt;
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  // Output and exit share one deadline.
  const auto status = child.wait(std::max(left, std::chrono::milliseconds(1)));
  if (!status) return std::nullopt;
  ProgramOutput result;
  // A program that could not be executed shows up here as exit code 127, a signalled one as -1.
  result.exit_code = WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
  result.out = std::move(*out);
  return result;
}

void ChildProcess::signal(int sig) {
  // kill() with pid -1 would reach every process it may signal, and a reaped pid may be reused.
  if (pid_ > 0 && !reaped_) ::kill(pid_, sig);
}

// Polls every 10 ms, checking the child before the deadline. The status is handed out once; later
// calls return nothing.
std::optional<int> ChildProcess::wait(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (pid_ > 0 && !reaped_) {
    int status = 0;
    const pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      reaped_ = true;
      return status;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return std::nullopt;
}

std::string binary_dir() { return TAVO_TEST_BINARY_DIR; }

std::string source_dir() { return TAVO_TEST_SOURCE_DIR; }

}  // namespace tavo::test
