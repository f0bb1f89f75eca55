/*
 * Runs the `ip` program to make, configure and delete named network namespaces, and runs code or
 * programs inside them. Each `ip` call goes through run_quiet(), which spawns the program, gathers
 * its error text and reaps it. NetNs::create() sweeps leftovers once per process, adds a namespace
 * and opens a descriptor to it; the destructor undoes both. ip() and exec() reach the namespace by
 * name, run_in() by the descriptor. Errors travel as strings, where empty means success.
 */
#include "support/netns.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>

extern char** environ;

namespace tavo::test {
namespace {

using Clock = std::chrono::steady_clock;
// TAVO_NETNS_PREFIX names them otherwise, so that runs of separate work trees on one machine
// tell theirs apart.
std::string_view namespace_prefix() {
  // Read once, on the first call: changing the variable later in the process has no effect.
  static const std::string prefix = [] {
    const char* p = std::getenv("TAVO_NETNS_PREFIX");
    return std::string(p != nullptr && *p != '\0' ? p : "tvns");
  }();
  return prefix;
}

std::atomic<int> g_counter{0};
std::once_flag g_swept;

// Namespaces of earlier test processes that died before they could delete theirs.
void sweep_stale() {
  std::error_code ec;
  // With `ec`, a missing /run/netns gives an empty range instead of an exception.
  for (const auto& e : std::filesystem::directory_iterator("/run/netns", ec)) {
    const std::string name = e.path().filename().string();
    const std::string_view prefix = namespace_prefix();
    if (!name.starts_with(prefix)) continue;
    const auto dash = name.find('-');
    if (dash == std::string::npos) continue;
    // The pid stands between the prefix and the first dash: "tvns4242-0-client" gives 4242. A name
    // with no digits there gives 0 and is left alone.
    const int pid = std::atoi(name.substr(prefix.size(), dash - prefix.size()).c_str());
    if (pid <= 0 || pid == ::getpid()) continue;
    // Signal 0 only asks whether the process exists. EPERM means that it does but belongs to
    // another user, so its namespaces stay.
    if (::kill(pid, 0) == 0 || errno == EPERM) continue;
    run_quiet({ip_program(), "netns", "del", name});
  }
}

}  // namespace

std::string ip_program() {
  for (const char* p : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"}) {
    if (::access(p, X_OK) == 0) return p;
  }
  return "/sbin/ip";
}

std::pair<int, std::string> run_quiet(std::vector<std::string> argv) {
  int err[2];
  if (::pipe2(err, O_CLOEXEC) != 0) return {-1, "pipe failed"};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  // The pointers lead into the strings of `argv`, which must stay unchanged until the spawn.
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(err[1]);
  if (rc != 0) {
    ::close(err[0]);
    return {-1, "cannot start " + argv[0]};
  }
  std::string text;
  char buf[512];
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  // Standard error is drained before the child is reaped, since a child blocked on a full pipe
  // would never exit. The loop ends at end of file, on an error or at the 10 s deadline.
  for (;;) {
    pollfd p{err[0], POLLIN, 0};
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) break;
    const ssize_t n = ::read(err[0], buf, sizeof buf);
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(err[0]);
  int status = 0;
  // The child gets about 2 s more to exit (99 sleeps of 20 ms), then is killed and reaped; a
  // killed child yields -1 below.
  for (int i = 0; i < 100 && ::waitpid(pid, &status, WNOHANG) == 0; ++i) {
    if (i == 99) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, text};
}

std::variant<std::unique_ptr<NetNs>, std::string> NetNs::create(std::string_view label) {
  std::call_once(g_swept, sweep_stale);
  std::unique_ptr<NetNs> ns(new NetNs());
  ns->name_ = std::string(namespace_prefix()) + std::to_string(::getpid()) + "-" + std::to_string(g_counter++) + "-" +
              std::string(label);
  if (auto [code, err] = run_quiet({ip_program(), "netns", "add", ns->name_}); code != 0) {
    // An empty name tells the destructor that there is no namespace to delete. The later error
    // returns keep the name, so there the destructor removes it.
    ns->name_.clear();
    return "network namespaces are not permitted here (ip netns add: " + err + ")";
  }
  ns->fd_ = ::open(("/run/netns/" + ns->name_).c_str(), O_RDONLY | O_CLOEXEC);
  if (ns->fd_ < 0) return "cannot open /run/netns/" + ns->name_;
  if (auto e = ns->ip({"link", "set", "lo", "up"}); !e.empty()) return e;
  return ns;
}

NetNs::~NetNs() {
  // An open descriptor would keep the namespace alive even after its name is gone.
  if (fd_ >= 0) ::close(fd_);
  if (!name_.empty()) run_quiet({ip_program(), "netns", "del", name_});
}

std::string NetNs::ip(std::vector<std::string> args) const { return ip_in_netns(name_, std::move(args)); }

std::string ip_in_netns(const std::string& ns, std::vector<std::string> args) {
  std::vector<std::string> argv{ip_program(), "-n", ns};
  argv.insert(argv.end(), args.begin(), args.end());
  auto [code, err] = run_quiet(argv);
  if (code == 0) return {};
  std::string cmd;
  for (auto& a : argv) cmd += (cmd.empty() ? "" : " ") + a;
  return cmd + ": " + err;
}

std::vector<std::string> NetNs::command(std::vector<std::string> argv) const {
  std::vector<std::string> out{ip_program(), "netns", "exec", name_};
  out.insert(out.end(), argv.begin(), argv.end());
  return out;
}

std::pair<int, std::string> NetNs::exec(std::vector<std::string> argv) const {
  return run_quiet(command(std::move(argv)));
}

void NetNs::run_in(const std::function<void()>& fn) const {
  // setns() moves just the calling thread, so a short-lived one enters and the caller's own
  // namespace stays as it was. The join keeps the captured references valid; an exception that
  // escapes `fn` ends the process.
  std::thread t([&] {
    if (::setns(fd_, CLONE_NEWNET) != 0) std::abort();
    fn();
  });
  t.join();
}

std::string connect_veth(const NetNs& a, const std::string& dev_a, const std::string& addr_a,
                         const NetNs& b, const std::string& dev_b, const std::string& addr_b) {
  // The peer is created directly in `b`, so one command makes both ends. A failure further down
  // undoes nothing; the devices go when their namespaces do.
  if (auto e = a.ip({"link", "add", dev_a, "type", "veth", "peer", "name", dev_b, "netns", b.name()}); !e.empty())
    return e;
  for (auto [ns, dev, addr] : {std::tuple{&a, dev_a, addr_a}, std::tuple{&b, dev_b, addr_b}}) {
    if (!addr.empty()) {
      if (auto e = ns->ip({"addr", "add", addr, "dev", dev}); !e.empty()) return e;
    }
    if (auto e = ns->ip({"link", "set", dev, "up"}); !e.empty()) return e;
  }
  return {};
}

}  // namespace tavo::test
