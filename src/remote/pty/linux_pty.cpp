// Real pseudo-terminals of a Linux host: a login shell on a new terminal, its input, size,
// signals and end, the output side read by the session's reader, and the probe of the
// foreground command through /proc.

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <thread>

#include "base/unique_fd.hpp"
#include "base/utf8.hpp"
#include "proto/wire/terminal.hpp"
#include "remote/pty/linux_host.hpp"
#include "remote/pty/native_pty.hpp"
#include "remote/pty/output_clean.hpp"

extern char** environ;

namespace tavo::remote::pty {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kBackendName = "linux-pty";
constexpr auto kWriteLimit = 5s;           // input the terminal does not take in this time fails
constexpr auto kHangupGrace = 2s;          // a closed session's process may end on its own
constexpr auto kKillWait = 5s;             // after SIGKILL, before waiting without bound
constexpr auto kExitCheckInterval = 50ms;  // how often a busy reader looks for the exit
constexpr auto kDrainLimit = 1s;           // output read after the process ended
constexpr std::size_t kDrainBytes = 4 * 1024 * 1024;

std::string errno_text(int err) { return std::strerror(err); }

/// One child on one pseudo-terminal, shared by its control and its output reader.
class LinuxPtyProcess {
 public:
  LinuxPtyProcess(UniqueFd master, pid_t pid) : master_(std::move(master)), pid_(pid) {}
  ~LinuxPtyProcess() = default;

  int master() const { return master_.get(); }
  pid_t pid() const { return pid_; }

  /// Sends `sig` to the terminal's foreground process group and to the shell's group,
  /// while the child has not been reaped (its id could name another process then).
  Result<void> kill_groups(int sig) {
    std::lock_guard lock(mu_);
    if (signals_off_) return fail("terminal process has already exited");
    const pid_t fg = ::tcgetpgrp(master_.get());
    bool sent = false;
    if (fg > 0 && ::kill(-fg, sig) == 0) sent = true;
    if (fg != pid_ && ::kill(-pid_, sig) == 0) sent = true;
    if (!sent && ::kill(pid_, sig) != 0) return fail("cannot signal terminal process: " + errno_text(errno));
    return {};
  }

  /// Sends `sig` to the terminal's foreground process group, as the terminal's own
  /// interrupt key does; to the shell's group while the terminal names none. The shell
  /// behind a job never hears it: it would handle an interrupt of its own (run its trap,
  /// drop the line it had begun to read) once the job had gone.
  Result<void> kill_foreground(int sig) {
    std::lock_guard lock(mu_);
    if (signals_off_) return fail("terminal process has already exited");
    const pid_t fg = ::tcgetpgrp(master_.get());
    if (fg > 0 && ::kill(-fg, sig) == 0) return {};
    if (::kill(-pid_, sig) == 0 || ::kill(pid_, sig) == 0) return {};
    return fail("cannot signal terminal process: " + errno_text(errno));
  }

  /// Reaps the child if it has ended; true once it has.
  bool try_reap() {
    std::lock_guard lock(mu_);
    if (reaped_) return true;
    int status = 0;
    const pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_ || (r < 0 && errno == ECHILD)) {
      reaped_ = true;
      signals_off_ = true;
      status_ = r == pid_ ? status : 0;
    }
    return reaped_;
  }

  /// Waits for the child without bound, once no signal can be sent to it any more.
  void reap_blocking() {
    {
      std::lock_guard lock(mu_);
      if (reaped_) return;
      signals_off_ = true;
    }
    int status = 0;
    pid_t r;
    do {
      r = ::waitpid(pid_, &status, 0);
    } while (r < 0 && errno == EINTR);
    std::lock_guard lock(mu_);
    reaped_ = true;
    status_ = r == pid_ ? status : 0;
  }

  PtyExit exit() {
    std::lock_guard lock(mu_);
    if (WIFEXITED(status_)) {
      const int code = WEXITSTATUS(status_);
      return {code, "process exited with status " + std::to_string(code)};
    }
    if (WIFSIGNALED(status_)) {
      const int sig = WTERMSIG(status_);
      return {128 + sig, "process killed by signal " + std::to_string(sig)};
    }
    return {std::nullopt, "process ended"};
  }

  std::mutex& write_mutex() { return write_mu_; }

 private:
  UniqueFd master_;
  pid_t pid_;
  std::mutex mu_;
  bool reaped_ = false;
  bool signals_off_ = false;
  int status_ = 0;
  std::mutex write_mu_;  // one writer at a time keeps each write's bytes together
};

class LinuxPtyControl final : public NativePtyControl {
 public:
  explicit LinuxPtyControl(std::shared_ptr<LinuxPtyProcess> proc) : proc_(std::move(proc)) {}

  Result<void> write(std::span<const std::uint8_t> bytes) override {
    std::lock_guard lock(proc_->write_mutex());
    const auto deadline = Clock::now() + kWriteLimit;
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::write(proc_->master(), bytes.data() + done, bytes.size() - done);
      if (n > 0) {
        done += static_cast<std::size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno != EAGAIN) return fail("cannot write to terminal: " + errno_text(errno));
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return fail("terminal is not reading its input");
      pollfd p{proc_->master(), POLLOUT, 0};
      ::poll(&p, 1, static_cast<int>(left.count()));
    }
    return {};
  }

  Result<void> resize(std::uint16_t cols, std::uint16_t rows, std::uint16_t pixel_width,
                      std::uint16_t pixel_height) override {
    winsize ws{rows, cols, pixel_width, pixel_height};
    if (::ioctl(proc_->master(), TIOCSWINSZ, &ws) != 0)
      return fail("cannot resize terminal: " + errno_text(errno));
    return {};
  }

  Result<void> signal(std::uint8_t code) override {
    if (code < 1 || code > 5) return fail("unknown terminal signal code " + std::to_string(code));
    return proc_->kill_foreground(proto::wire::term_signal_number(static_cast<proto::wire::TermSignalCode>(code)));
  }

  void set_title(std::string_view) override {}  // the session keeps the name; a terminal has none

  void close(bool force) override {
    if (force) {
      (void)proc_->kill_groups(SIGKILL);
      return;
    }
    // What closing a terminal window does: hang up, and wake stopped jobs to hear it.
    (void)proc_->kill_groups(SIGHUP);
    (void)proc_->kill_groups(SIGCONT);
  }

 private:
  std::shared_ptr<LinuxPtyProcess> proc_;
};

class LinuxPtyOutput final : public PtyOutput {
 public:
  explicit LinuxPtyOutput(std::shared_ptr<LinuxPtyProcess> proc) : proc_(std::move(proc)) {}

  Read read(std::span<std::uint8_t> buffer, std::chrono::milliseconds wait) override {
    if (!exited_ && (Clock::now() - last_exit_check_ >= kExitCheckInterval || output_closed_)) {
      last_exit_check_ = Clock::now();
      if (proc_->try_reap()) {
        exited_ = true;
        exited_at_ = Clock::now();
      }
    }
    if (exited_) return drain(buffer);
    if (output_closed_) {
      // Nothing more can come; wait for the process itself.
      std::this_thread::sleep_for(std::min<std::chrono::milliseconds>(wait, 20ms));
      return {};
    }
    pollfd p{proc_->master(), POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(wait.count()));
    if (ready <= 0) return {};
    return {read_some(buffer), false};
  }

  PtyExit exit_status() override { return proc_->exit(); }

  void reap() override {
    const auto hangup_end = Clock::now() + kHangupGrace;
    while (!proc_->try_reap() && Clock::now() < hangup_end) std::this_thread::sleep_for(10ms);
    if (!proc_->try_reap()) {
      (void)proc_->kill_groups(SIGKILL);
      const auto kill_end = Clock::now() + kKillWait;
      while (!proc_->try_reap() && Clock::now() < kill_end) std::this_thread::sleep_for(10ms);
    }
    proc_->reap_blocking();
  }

 private:
  /// Reads until the buffer is full or nothing more is there: a terminal hands out a few
  /// KiB per read, and one larger piece costs the session far less than many small ones.
  std::size_t read_some(std::span<std::uint8_t> buffer) {
    std::size_t got = 0;
    while (got < buffer.size()) {
      const ssize_t n = ::read(proc_->master(), buffer.data() + got, buffer.size() - got);
      if (n > 0) {
        got += static_cast<std::size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      // EIO: every holder of the terminal's other side closed it.
      if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) output_closed_ = true;
      break;
    }
    return got;
  }

  /// After the process ended: what is still buffered, bounded in bytes and time (a
  /// background job may keep writing to the terminal).
  Read drain(std::span<std::uint8_t> buffer) {
    if (output_closed_ || drained_ >= kDrainBytes || Clock::now() - exited_at_ >= kDrainLimit)
      return {0, true};
    pollfd p{proc_->master(), POLLIN, 0};
    if (::poll(&p, 1, 0) <= 0) return {0, true};
    const std::size_t n = read_some(buffer);
    drained_ += n;
    return {n, n == 0};
  }

  std::shared_ptr<LinuxPtyProcess> proc_;
  Clock::time_point last_exit_check_{};
  Clock::time_point exited_at_{};
  bool exited_ = false;
  bool output_closed_ = false;
  std::size_t drained_ = 0;
};

bool is_executable_file(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

bool is_directory(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

Result<std::string> resolve_shell(const std::optional<std::string>& requested) {
  if (!requested || trim_white_space(*requested).empty()) return linux_default_shell();
  const std::string name(trim_white_space(*requested));
  if (name.find('/') != std::string::npos) {
    if (name.front() == '/' && is_executable_file(name)) return name;
    return fail("shell not found: " + name);
  }
  for (const std::string& shell : linux_available_shells()) {
    if (shell.substr(shell.rfind('/') + 1) == name) return shell;
  }
  const char* path = std::getenv("PATH");
  std::string_view dirs = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
  while (!dirs.empty()) {
    const std::size_t colon = dirs.find(':');
    const std::string_view dir = dirs.substr(0, colon);
    if (!dir.empty() && dir.front() == '/') {
      std::string candidate = std::string(dir) + "/" + name;
      if (is_executable_file(candidate)) return candidate;
    }
    dirs = colon == std::string_view::npos ? std::string_view{} : dirs.substr(colon + 1);
  }
  return fail("shell not found: " + name);
}

Result<std::string> resolve_cwd(const std::optional<std::string>& requested) {
  const std::string home = linux_home_dir();
  std::string dir = requested ? normalize_exec_cwd_string(*requested, home, false) : std::string();
  if (dir.empty()) dir = is_directory(home) ? home : "/";
  if (!is_directory(dir)) return fail("terminal working directory '" + dir + "' is not a directory");
  return dir;
}

bool valid_env_name(std::string_view name) {
  return !name.empty() && name.find('=') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

Result<std::vector<std::string>> child_environment(const std::map<std::string, std::string>& extra) {
  std::map<std::string, std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const std::string_view entry(*e);
    const std::size_t eq = entry.find('=');
    if (eq != std::string_view::npos) env[std::string(entry.substr(0, eq))] = std::string(entry.substr(eq + 1));
  }
  env["TERM"] = "xterm-256color";
  env["COLORTERM"] = "truecolor";
  env["TAVO_IN_MUX"] = "1";  // programs in the terminal know they run inside a session
  for (const auto& [name, value] : extra) {
    if (!valid_env_name(name)) return fail("invalid environment variable name '" + name + "'");
    if (value.find('\0') != std::string::npos)
      return fail("invalid value of environment variable '" + name + "'");
    env[name] = value;
  }
  std::vector<std::string> out;
  out.reserve(env.size());
  for (const auto& [name, value] : env) out.push_back(name + "=" + value);
  return out;
}

/// Reports `err` to the parent and ends the child.
[[noreturn]] void child_failed(int report_fd, int err) {
  ssize_t ignored = ::write(report_fd, &err, sizeof err);
  (void)ignored;
  ::_exit(127);
}

/// Runs in the child between fork and exec: async-signal-safe calls only.
[[noreturn]] void exec_child(int slave, int report_fd, const char* cwd, const char* shell,
                             char* const argv[], char* const envp[]) {
  auto fail_with = [&](int err) { child_failed(report_fd, err); };
  struct sigaction dfl{};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
  sigset_t none;
  ::sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  if (::setsid() < 0) fail_with(errno);
  if (::ioctl(slave, TIOCSCTTY, 0) != 0) fail_with(errno);
  if (::dup2(slave, 0) < 0 || ::dup2(slave, 1) < 0 || ::dup2(slave, 2) < 0) fail_with(errno);
  if (::dup2(report_fd, 3) < 0) fail_with(errno);
  report_fd = 3;
  ::close_range(4, ~0U, 0);
  if (::fcntl(report_fd, F_SETFD, FD_CLOEXEC) != 0) fail_with(errno);
  if (::chdir(cwd) != 0) fail_with(errno);
  ::execve(shell, argv, envp);
  child_failed(report_fd, errno);
}

class LinuxPtyBackend final : public PtyBackend {
 public:
  Result<SpawnedPty> spawn_native_pty(const PtySpawnRequest& request) override {
    TRY(std::string shell, resolve_shell(request.shell));
    TRY(std::string cwd, resolve_cwd(request.cwd));
    TRY(std::vector<std::string> env, child_environment(request.env));

    UniqueFd master(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (master.get() < 0) return fail("cannot open a pseudo-terminal: " + errno_text(errno));
    char slave_name[128];
    if (::grantpt(master.get()) != 0 || ::unlockpt(master.get()) != 0 ||
        ::ptsname_r(master.get(), slave_name, sizeof slave_name) != 0)
      return fail("cannot prepare the pseudo-terminal: " + errno_text(errno));
    UniqueFd slave(::open(slave_name, O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (slave.get() < 0) return fail("cannot open the pseudo-terminal: " + errno_text(errno));
    termios tio{};
    if (::tcgetattr(slave.get(), &tio) == 0) {
      tio.c_iflag |= IUTF8;
      ::tcsetattr(slave.get(), TCSANOW, &tio);
    }
    winsize ws{request.rows, request.cols, 0, 0};
    ::ioctl(master.get(), TIOCSWINSZ, &ws);
    const int flags = ::fcntl(master.get(), F_GETFL);
    ::fcntl(master.get(), F_SETFL, flags | O_NONBLOCK);

    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) return fail("cannot start shell: " + errno_text(errno));
    UniqueFd report_read(report[0]);
    UniqueFd report_write(report[1]);

    // Everything the child needs is built before the fork: it may not allocate.
    const std::string login_name = "-" + shell.substr(shell.rfind('/') + 1);
    std::vector<char*> argv{const_cast<char*>(login_name.c_str()), nullptr};
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    sigset_t all, old;
    ::sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &old);
    const pid_t pid = ::fork();
    if (pid == 0)
      exec_child(slave.get(), report_write.get(), cwd.c_str(), shell.c_str(), argv.data(), envp.data());
    const int fork_errno = errno;
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (pid < 0) return fail("cannot start shell: " + errno_text(fork_errno));
    slave.reset();
    report_write.reset();

    int child_errno = 0;
    ssize_t n;
    do {
      n = ::read(report_read.get(), &child_errno, sizeof child_errno);
    } while (n < 0 && errno == EINTR);
    if (n == static_cast<ssize_t>(sizeof child_errno)) {
      int status = 0;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      return fail("cannot start shell " + shell + ": " + errno_text(child_errno));
    }

    auto proc = std::make_shared<LinuxPtyProcess>(std::move(master), pid);
    SpawnedPty out;
    out.control = std::make_shared<LinuxPtyControl>(proc);
    out.output = std::make_unique<LinuxPtyOutput>(proc);
    out.pid = static_cast<std::uint32_t>(pid);
    out.shell = shell;
    out.cwd = cwd;
    return out;
  }

  std::string probe_foreground_cmd(std::uint32_t pid, std::string_view fallback) override {
    return linux_foreground_cmd(pid, fallback);
  }

  Result<std::string> open_local_co_view(std::string_view, const std::filesystem::path&) override {
    return fail("local terminal co-viewing is unavailable on this host");
  }

  TerminalMuxInfo probe_mux_info(const std::filesystem::path& mux_dir) override {
    TerminalMuxInfo info;
    info.backend = std::string(kBackendName);
    info.socket_path = mux_dir / kMuxSocketName;
    info.available_shells = linux_available_shells();
    info.default_shell = linux_default_shell();
    return info;
  }
};

}  // namespace

std::shared_ptr<PtyBackend> linux_pty_backend() {
  static const auto backend = std::make_shared<LinuxPtyBackend>();
  return backend;
}

}  // namespace tavo::remote::pty
