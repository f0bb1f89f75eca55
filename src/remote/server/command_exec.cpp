#include "remote/server/command_exec.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <utility>

#include "base/unique_fd.hpp"
#include "base/utf8.hpp"
#include "remote/server/path_protect.hpp"
#include "remote/server/request_errors.hpp"

extern char** environ;

namespace tavo::remote::server {
namespace {

using Clock = std::chrono::steady_clock;
namespace msg = proto::messages;

struct Pipe {
  UniqueFd read, write;
};

Result<Pipe> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail("EXEC_START_FAILED: cannot create pipe: " + os_error_text(errno));
  return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

void set_nonblocking(int fd) {
  const int fl = ::fcntl(fd, F_GETFL);
  if (fl >= 0) ::fcntl(fd, F_SETFL, fl | O_NONBLOCK);
}

bool is_executable_file(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// The program a name runs: itself when it holds a '/', else the first match on PATH.
std::optional<std::string> find_program(std::string_view name, std::string_view path_var) {
  if (name.empty()) return std::nullopt;
  if (name.find('/') != std::string_view::npos) return std::string(name);
  std::size_t start = 0;
  while (start <= path_var.size()) {
    std::size_t end = path_var.find(':', start);
    if (end == std::string_view::npos) end = path_var.size();
    std::string dir(path_var.substr(start, end - start));
    if (dir.empty()) dir = ".";
    std::string candidate = dir + "/" + std::string(name);
    if (is_executable_file(candidate)) return candidate;
    start = end + 1;
  }
  return std::nullopt;
}

// The host environment with the allowed supplied variables laid over it.
std::vector<std::string> build_env(const std::map<std::string, std::string>& supplied) {
  std::map<std::string, std::string> merged;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const std::string_view kv = *e;
    const std::size_t eq = kv.find('=');
    if (eq == std::string_view::npos || eq == 0) continue;
    merged.emplace(std::string(kv.substr(0, eq)), std::string(kv.substr(eq + 1)));
  }
  for (const auto& [k, v] : supplied) {
    if (!is_allowed_exec_env_name(k) || v.find('\0') != std::string::npos) continue;
    merged[k] = v;
  }
  std::vector<std::string> out;
  out.reserve(merged.size());
  for (const auto& [k, v] : merged) out.push_back(k + "=" + v);
  return out;
}

std::string env_value(const std::vector<std::string>& env, std::string_view name) {
  for (const auto& kv : env)
    if (kv.size() > name.size() && kv.starts_with(name) && kv[name.size()] == '=') return kv.substr(name.size() + 1);
  return {};
}

// A bounded collector of one output stream.
struct Sink {
  std::string data;
  std::size_t cap = 0;
  bool truncated = false;
  bool open = true;

  // Reads what is ready; false when the stream has ended.
  bool pump(int fd) {
    char buf[65536];
    for (;;) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n > 0) {
        const std::size_t room = cap - std::min(cap, data.size());
        const std::size_t take = std::min(room, static_cast<std::size_t>(n));
        data.append(buf, take);
        if (take < static_cast<std::size_t>(n)) truncated = true;
        continue;
      }
      if (n == 0) return false;
      if (errno == EINTR) continue;
      return errno == EAGAIN || errno == EWOULDBLOCK;
    }
  }
};

// A write to the command's input that never raises SIGPIPE in this process: the signal
// is blocked on this thread for the write, and one it caused is taken back.
ssize_t write_no_sigpipe(int fd, const char* data, std::size_t size) {
  sigset_t pipe_set, old;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  ::pthread_sigmask(SIG_BLOCK, &pipe_set, &old);
  const ssize_t w = ::write(fd, data, size);
  const int saved = errno;
  if (w < 0 && saved == EPIPE) {
    const timespec zero{0, 0};
    while (::sigtimedwait(&pipe_set, nullptr, &zero) == SIGPIPE) {
    }
  }
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  errno = saved;
  return w;
}

int pidfd_for(pid_t pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
  (void)pid;
  return -1;
#endif
}

}  // namespace

bool is_allowed_exec_env_name(std::string_view name) {
  if (name.empty() || name.find('=') != std::string_view::npos || name.find('\0') != std::string_view::npos)
    return false;
  static constexpr std::string_view kPrefixes[] = {"LD_", "DYLD_", "BASH_FUNC_"};
  for (auto p : kPrefixes)
    if (name.starts_with(p)) return false;
  static constexpr std::string_view kNames[] = {"BASH_ENV", "ENV", "GCONV_PATH", "SHELLOPTS",
                                                "BASHOPTS", "PS4", "IFS"};
  for (auto n : kNames)
    if (name == n) return false;
  return true;
}

Result<std::string> resolve_exec_shell(std::string_view shell, std::string_view shells_file) {
  const std::string_view want = trim_white_space(shell);
  std::ifstream in{std::string(shells_file)};
  std::string line;
  int lines = 0;
  while (lines++ < 1024 && std::getline(in, line)) {
    const std::string_view entry = trim_white_space(line);
    if (entry.empty() || entry.starts_with('#') || !entry.starts_with('/')) continue;
    const std::string_view base = entry.substr(entry.rfind('/') + 1);
    if ((entry == want || base == want) && is_executable_file(std::string(entry))) return std::string(entry);
  }
  return fail("INVALID_ARGUMENT: shell '" + std::string(want) + "' is not a login shell of this host");
}

bool is_desktop_platform(std::string_view platform) {
  return platform == "windows" || platform == "macos" || platform == "linux";
}

Result<msg::evt::ExecCommandResult> run_exec_command(const msg::req::ExecCommand& req, const ExecLimits& limits) {
  const auto started = Clock::now();
  const auto timeout = std::clamp<std::chrono::milliseconds>(
      req.timeout_ms ? std::chrono::milliseconds(static_cast<std::int64_t>(
                           std::min<std::uint64_t>(*req.timeout_ms, 1ull << 40)))
                     : limits.default_timeout,
      std::chrono::milliseconds(1), limits.max_timeout);
  const std::size_t cap = std::min(req.max_output_bytes.value_or(limits.default_output_bytes), limits.max_output_bytes);
  if (req.command.empty() || req.command.find('\0') != std::string::npos)
    return fail("INVALID_ARGUMENT: command must be a non-empty text");
  for (const auto& a : req.args)
    if (a.find('\0') != std::string::npos) return fail("INVALID_ARGUMENT: arguments must not hold NUL bytes");
  if (req.stdin_text && req.stdin_text->size() > limits.max_stdin_bytes)
    return fail("INVALID_ARGUMENT: stdin exceeds " + std::to_string(limits.max_stdin_bytes) + " bytes");

  const std::vector<std::string> env = build_env(req.env);
  std::vector<std::string> argv;
  if (req.shell && !trim_white_space(*req.shell).empty()) {
    TRY(auto shell, resolve_exec_shell(*req.shell));
    argv = {shell, "-c", req.command, shell};
    argv.insert(argv.end(), req.args.begin(), req.args.end());
  } else {
    const std::string path_var = env_value(env, "PATH");
    auto program = find_program(req.command, path_var.empty() ? "/usr/local/bin:/usr/bin:/bin" : path_var);
    if (!program) return fail("EXEC_START_FAILED: command not found: " + req.command);
    argv = {*program};
    argv.insert(argv.end(), req.args.begin(), req.args.end());
  }
  std::string cwd;
  if (req.cwd && !trim_white_space(*req.cwd).empty()) {
    cwd = std::string(trim_white_space(*req.cwd));
    if (cwd == "~" || cwd.starts_with("~/")) cwd = env_value(env, "HOME") + cwd.substr(1);
    struct stat st{};
    if (::stat(cwd.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
      return fail("INVALID_ARGUMENT: working directory '" + cwd + "' is not a folder");
  }

  TRY(auto in, make_pipe());
  TRY(auto out, make_pipe());
  TRY(auto err, make_pipe());

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in.read.get(), 0);
  posix_spawn_file_actions_adddup2(&actions, out.write.get(), 1);
  posix_spawn_file_actions_adddup2(&actions, err.write.get(), 2);
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setpgroup(&attr, 0);  // its own group, so a time-out kills all of it
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> argv_c, env_c;
  for (auto& a : argv) argv_c.push_back(a.data());
  argv_c.push_back(nullptr);
  std::vector<std::string> env_copy = env;
  for (auto& e : env_copy) env_c.push_back(e.data());
  env_c.push_back(nullptr);

  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, argv_c[0], &actions, &attr, argv_c.data(), env_c.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return fail("EXEC_START_FAILED: cannot start " + req.command + ": " + os_error_text(rc));
  in.read.reset();
  out.write.reset();
  err.write.reset();

  set_nonblocking(in.write.get());
  set_nonblocking(out.read.get());
  set_nonblocking(err.read.get());
  UniqueFd pidfd(pidfd_for(pid));
  const std::string_view stdin_data = req.stdin_text ? std::string_view(*req.stdin_text) : std::string_view{};
  std::size_t stdin_off = 0;
  if (stdin_data.empty()) in.write.reset();

  Sink so{.cap = cap}, se{.cap = cap};
  bool exited = false, timed_out = false;
  int status = 0;
  const auto deadline = started + timeout;
  auto drain_until = Clock::time_point::max();
  // The end of the command is noticed without reaping it, so its process group id stays
  // taken until the group has been killed below.
  auto check_exit = [&] {
    if (exited) return;
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid)
      exited = true;
  };

  for (;;) {
    check_exit();
    if (exited && drain_until == Clock::time_point::max()) drain_until = Clock::now() + limits.drain_after_exit;
    if (exited && !so.open && !se.open) break;
    const auto now = Clock::now();
    if (now >= deadline) {
      timed_out = !exited;
      break;
    }
    if (now >= drain_until) break;
    pollfd fds[4];
    int n = 0;
    int idx_out = -1, idx_err = -1, idx_in = -1;
    if (so.open) idx_out = n, fds[n++] = {out.read.get(), POLLIN, 0};
    if (se.open) idx_err = n, fds[n++] = {err.read.get(), POLLIN, 0};
    if (in.write.valid()) idx_in = n, fds[n++] = {in.write.get(), POLLOUT, 0};
    if (!exited && pidfd.valid()) fds[n++] = {pidfd.get(), POLLIN, 0};
    const auto until = std::min(deadline, drain_until);
    auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(until - now).count() + 1;
    // Without a process handle the child's end is noticed by polling now and then.
    if (!pidfd.valid() && !exited) wait = std::min<long long>(wait, 20);
    const int ready = ::poll(fds, static_cast<nfds_t>(n), static_cast<int>(std::min<long long>(wait, 60'000)));
    if (ready < 0 && errno != EINTR) break;
    if (idx_out >= 0 && fds[idx_out].revents != 0 && !so.pump(out.read.get())) so.open = false;
    if (idx_err >= 0 && fds[idx_err].revents != 0 && !se.pump(err.read.get())) se.open = false;
    if (idx_in >= 0 && fds[idx_in].revents != 0) {
      const ssize_t w = write_no_sigpipe(in.write.get(), stdin_data.data() + stdin_off, stdin_data.size() - stdin_off);
      if (w > 0) stdin_off += static_cast<std::size_t>(w);
      if ((w < 0 && errno != EAGAIN && errno != EINTR) || stdin_off >= stdin_data.size()) in.write.reset();
    }
  }
  // Whatever is left of the group (the command on time-out, background children after it
  // ended) is killed, and the command is reaped.
  ::kill(-pid, SIGKILL);
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }

  msg::evt::ExecCommandResult result;
  result.req_tag = req.req_tag;
  if (!timed_out && WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  result.timed_out = timed_out;
  result.stdout_text = to_utf8_lossy(so.data);
  result.stderr_text = to_utf8_lossy(se.data);
  result.truncated = so.truncated || se.truncated;
  result.duration_ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count());
  return result;
}

msg::TrpRpcMessage exec_command_reply(std::string_view platform, const msg::req::ExecCommand& req,
                                      const ExecLimits& limits) {
  if (!is_desktop_platform(platform))
    return coded_error("PLATFORM_CAP_UNSUPPORTED: host shell execution unavailable on mobile OS",
                       "exec_command_failed");
  auto result = run_exec_command(req, limits);
  if (!result) return coded_error(result.error(), "exec_command_failed");
  return std::move(*result);
}

}  // namespace tavo::remote::server
