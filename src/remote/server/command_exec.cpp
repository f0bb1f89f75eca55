#include "remote/server/command_exec.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <fstream>
#include <thread>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include "base/unique_fd.hpp"
#include "base/use_nothrow.hpp"
#include "base/utf8.hpp"
#include "base/waker.hpp"
#include "remote/server/path_protect.hpp"
#include "remote/server/request_errors.hpp"

extern char** environ;

namespace tavo::remote::server {
namespace {

using Clock = std::chrono::steady_clock;
namespace msg = proto::messages;

constexpr int kReadsPerWake = 16;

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

  // Reads what is ready, at most kReadsPerWake buffers so that a command that writes
  // without pause cannot hold the thread; false when the stream has ended.
  bool pump(int fd) {
    char buf[65536];
    for (int reads = 0; reads < kReadsPerWake; ++reads) {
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
    return true;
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

namespace {

using namespace std::chrono_literals;
using Wait = asio::posix::descriptor_base::wait_type;

// Without a process handle the command's end is noticed by looking now and then.
constexpr auto kExitPollEvery = 20ms;
// A killed group normally ends at once; this bounds the wait for one that does not.
constexpr auto kReapWait = 5s;

// A request checked and resolved: what runs, where, for how long, with how much output.
struct Launch {
  std::vector<std::string> argv;
  std::vector<std::string> env;
  std::string cwd;
  std::chrono::milliseconds timeout{};
  std::size_t cap = 0;
};

Result<Launch> prepare(const msg::req::ExecCommand& req, const ExecLimits& limits) {
  Launch l;
  l.timeout = std::clamp<std::chrono::milliseconds>(
      req.timeout_ms ? std::chrono::milliseconds(static_cast<std::int64_t>(
                           std::min<std::uint64_t>(*req.timeout_ms, 1ull << 40)))
                     : limits.default_timeout,
      std::chrono::milliseconds(1), limits.max_timeout);
  l.cap = std::min(req.max_output_bytes.value_or(limits.default_output_bytes), limits.max_output_bytes);
  if (req.command.empty() || req.command.find('\0') != std::string::npos)
    return fail("INVALID_ARGUMENT: command must be a non-empty text");
  for (const auto& a : req.args)
    if (a.find('\0') != std::string::npos) return fail("INVALID_ARGUMENT: arguments must not hold NUL bytes");
  if (req.stdin_text && req.stdin_text->size() > limits.max_stdin_bytes)
    return fail("INVALID_ARGUMENT: stdin exceeds " + std::to_string(limits.max_stdin_bytes) + " bytes");

  l.env = build_env(req.env);
  if (req.shell && !trim_white_space(*req.shell).empty()) {
    TRY(auto shell, resolve_exec_shell(*req.shell));
    l.argv = {shell, "-c", req.command, shell};
  } else {
    const std::string path_var = env_value(l.env, "PATH");
    auto program = find_program(req.command, path_var.empty() ? "/usr/local/bin:/usr/bin:/bin" : path_var);
    if (!program) return fail("EXEC_START_FAILED: command not found: " + req.command);
    l.argv = {*program};
  }
  l.argv.insert(l.argv.end(), req.args.begin(), req.args.end());
  if (req.cwd && !trim_white_space(*req.cwd).empty()) {
    l.cwd = std::string(trim_white_space(*req.cwd));
    if (l.cwd == "~" || l.cwd.starts_with("~/")) l.cwd = env_value(l.env, "HOME") + l.cwd.substr(1);
    struct stat st{};
    if (::stat(l.cwd.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
      return fail("INVALID_ARGUMENT: working directory '" + l.cwd + "' is not a folder");
  }
  return l;
}

// A started command: the leader of a process group of its own, its process handle (when
// the system has them) and our ends of its pipes, all close-on-exec and non-blocking.
struct Child {
  pid_t pid = -1;
  UniqueFd handle, in, out, err;
};

Result<Child> spawn_child(Launch& l) {
  TRY(auto in, make_pipe());
  TRY(auto out, make_pipe());
  TRY(auto err, make_pipe());

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in.read.get(), 0);
  posix_spawn_file_actions_adddup2(&actions, out.write.get(), 1);
  posix_spawn_file_actions_adddup2(&actions, err.write.get(), 2);
  if (!l.cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, l.cwd.c_str());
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
  for (auto& a : l.argv) argv_c.push_back(a.data());
  argv_c.push_back(nullptr);
  for (auto& e : l.env) env_c.push_back(e.data());
  env_c.push_back(nullptr);

  Child c;
  const int rc = ::posix_spawn(&c.pid, argv_c[0], &actions, &attr, argv_c.data(), env_c.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return fail("EXEC_START_FAILED: cannot start " + l.argv.front() + ": " + os_error_text(rc));
  c.handle.reset(pidfd_for(c.pid));
  c.in = std::move(in.write);
  c.out = std::move(out.read);
  c.err = std::move(err.read);
  for (const UniqueFd* fd : {&c.in, &c.out, &c.err}) set_nonblocking(fd->get());
  return c;
}

asio::posix::stream_descriptor descriptor_of(const asio::any_io_executor& ex, UniqueFd fd) {
  asio::posix::stream_descriptor d(ex);
  if (!fd.valid()) return d;
  boost::system::error_code ec;
  d.assign(fd.get(), ec);
  if (!ec) fd.release();  // the descriptor owns it now; else it closes with `fd`
  return d;
}

// One running command, shared by the tasks that serve it; touched on one strand only.
struct CommandRun {
  CommandRun(const asio::any_io_executor& ex, Child c, std::size_t cap, std::optional<SessionCommands::Slot> s)
      : pid(c.pid),
        handle(descriptor_of(ex, std::move(c.handle))),
        in(descriptor_of(ex, std::move(c.in))),
        out(descriptor_of(ex, std::move(c.out))),
        err(descriptor_of(ex, std::move(c.err))),
        waker(Waker::create(ex)),
        slot(std::move(s)) {
    so.cap = se.cap = cap;
  }
  CommandRun(const CommandRun&) = delete;
  CommandRun& operator=(const CommandRun&) = delete;

  // A run dropped before its end (its runtime stopped) still kills and reaps its group.
  ~CommandRun() {
    if (reaped) return;
    if (slot) slot->untrack();
    ::kill(-pid, SIGKILL);
    for (int i = 0; i < 200 && ::waitpid(pid, nullptr, WNOHANG) == 0; ++i) std::this_thread::sleep_for(5ms);
  }

  // The end of the command is noticed without reaping it, so its process group id stays
  // taken until the group has been killed.
  bool check_exit() {
    if (exited) return true;
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid)
      exited = true;
    return exited;
  }

  // The next look at the command: at `until`, or sooner when its end can only be polled.
  asio::awaitable<void> wait(Clock::time_point until) {
    if (!handle.is_open() && !exited) until = std::min(until, Clock::now() + kExitPollEvery);
    (void)co_await waker->wait_until(until);
  }

  // The group is killed and the command reaped (within kReapWait); its slot is given back.
  asio::awaitable<std::optional<int>> finish() {
    boost::system::error_code ignored;
    for (auto* d : {&in, &out, &err}) d->close(ignored);  // ends the pumps
    ::kill(-pid, SIGKILL);
    const auto reap_until = Clock::now() + kReapWait;
    while (!check_exit() && Clock::now() < reap_until) co_await wait(reap_until);
    if (slot) slot->untrack();
    std::optional<int> status;
    int raw = 0;
    pid_t got;
    while ((got = ::waitpid(pid, &raw, WNOHANG)) < 0 && errno == EINTR) {
    }
    if (got == pid) status = raw;
    reaped = got != 0;  // reaped now, or not ours to reap
    handle.close(ignored);
    slot.reset();
    co_return status;
  }

  pid_t pid;
  asio::posix::stream_descriptor handle, in, out, err;
  std::shared_ptr<Waker> waker;
  std::optional<SessionCommands::Slot> slot;
  Sink so, se;
  std::string stdin_data;
  std::size_t stdin_off = 0;
  bool exited = false;
  bool reaped = false;
};

// Reads one output stream as it comes until it ends (or is closed by the run's end).
asio::awaitable<void> pump_output(std::shared_ptr<CommandRun> run, asio::posix::stream_descriptor& from,
                                  Sink& into) {
  while (into.open) {
    auto [ec] = co_await from.async_wait(Wait::wait_read, use_nothrow);
    if (ec || !from.is_open()) co_return;
    if (!into.pump(from.native_handle())) into.open = false;
  }
  run->waker->poke();
}

// Writes the command's input as it takes it, then closes the pipe (at once when the
// command refuses more).
asio::awaitable<void> feed_input(std::shared_ptr<CommandRun> run) {
  auto& in = run->in;
  while (in.is_open() && run->stdin_off < run->stdin_data.size()) {
    auto [ec] = co_await in.async_wait(Wait::wait_write, use_nothrow);
    if (ec || !in.is_open()) co_return;
    const ssize_t w = write_no_sigpipe(in.native_handle(), run->stdin_data.data() + run->stdin_off,
                                       run->stdin_data.size() - run->stdin_off);
    if (w > 0) {
      run->stdin_off += static_cast<std::size_t>(w);
    } else if (w < 0 && errno != EAGAIN && errno != EINTR) {
      break;
    }
  }
  boost::system::error_code ignored;
  in.close(ignored);
}

asio::awaitable<void> watch_exit(std::shared_ptr<CommandRun> run) {
  (void)co_await run->handle.async_wait(Wait::wait_read, use_nothrow);
  run->waker->poke();
}

// The command to its end, its time-out, or the end of the output allowed after it ended.
asio::awaitable<msg::evt::ExecCommandResult> supervise(std::shared_ptr<CommandRun> run, Clock::time_point started,
                                                       Clock::time_point deadline, std::chrono::milliseconds drain) {
  auto ex = co_await asio::this_coro::executor;
  asio::co_spawn(ex, pump_output(run, run->out, run->so), asio::detached);
  asio::co_spawn(ex, pump_output(run, run->err, run->se), asio::detached);
  if (run->handle.is_open()) asio::co_spawn(ex, watch_exit(run), asio::detached);
  asio::co_spawn(ex, feed_input(run), asio::detached);

  bool timed_out = false;
  auto drain_until = Clock::time_point::max();
  for (;;) {
    if (run->check_exit() && drain_until == Clock::time_point::max()) drain_until = Clock::now() + drain;
    if (run->exited && !run->so.open && !run->se.open) break;
    const auto now = Clock::now();
    if (now >= deadline) {
      timed_out = !run->exited;
      break;
    }
    if (now >= drain_until) break;
    co_await run->wait(std::min(deadline, drain_until));
  }
  // Whatever is left of the group (the command on time-out, background children after it
  // ended) is killed, and the command is reaped.
  const std::optional<int> status = co_await run->finish();

  msg::evt::ExecCommandResult result;
  if (!timed_out && status && WIFEXITED(*status)) result.exit_code = WEXITSTATUS(*status);
  result.timed_out = timed_out;
  result.stdout_text = to_utf8_lossy(run->so.data);
  result.stderr_text = to_utf8_lossy(run->se.data);
  result.truncated = run->so.truncated || run->se.truncated;
  result.duration_ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count());
  co_return result;
}

}  // namespace

asio::awaitable<Result<msg::evt::ExecCommandResult>> exec_command(msg::req::ExecCommand req, ExecLimits limits,
                                                                  std::optional<SessionCommands::Slot> slot) {
  const auto started = Clock::now();
  TRY_CO(auto launch, prepare(req, limits));
  TRY_CO(auto child, spawn_child(launch));
  const pid_t pid = child.pid;
  if (slot && !slot->track(pid)) ::kill(-pid, SIGKILL);  // the session ended meanwhile
  // The run's tasks share one strand, whatever executor the caller runs on.
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  auto run = std::make_shared<CommandRun>(strand, std::move(child), launch.cap, std::move(slot));
  if (req.stdin_text) run->stdin_data = std::move(*req.stdin_text);
  auto result = co_await asio::co_spawn(strand, supervise(run, started, started + launch.timeout,
                                                          limits.drain_after_exit),
                                        asio::use_awaitable);
  result.req_tag = std::move(req.req_tag);
  co_return result;
}

Result<msg::evt::ExecCommandResult> run_exec_command(const msg::req::ExecCommand& req, const ExecLimits& limits) {
  asio::io_context io(1);
  std::optional<Result<msg::evt::ExecCommandResult>> out;
  std::exception_ptr failure;
  asio::co_spawn(io, exec_command(req, limits), [&](std::exception_ptr e, Result<msg::evt::ExecCommandResult> r) {
    failure = e;
    if (!e) out.emplace(std::move(r));
  });
  io.run();
  if (failure) std::rethrow_exception(failure);
  return std::move(*out);
}

std::optional<msg::TrpRpcMessage> exec_platform_refusal(std::string_view platform) {
  if (is_desktop_platform(platform)) return std::nullopt;
  return coded_error("PLATFORM_CAP_UNSUPPORTED: host shell execution unavailable on mobile OS", "exec_command_failed");
}

msg::TrpRpcMessage exec_command_reply(Result<msg::evt::ExecCommandResult> result) {
  if (!result) return coded_error(result.error(), "exec_command_failed");
  return std::move(*result);
}

}  // namespace tavo::remote::server
