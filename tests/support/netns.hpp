#pragma once
// Network namespaces that a test builds into small networks of its own (a LAN on a
// bridge, a NAT router, a "public" server), without touching the machine's network.
// Names are unique per process and run ("tvns<pid>-<n>-<label>", or another prefix than
// "tvns" that TAVO_NETNS_PREFIX gives), so builds that test at the same time never meet; namespaces left by a process that died are swept away the
// next time one is made. Needs the right to create namespaces (root); `create` says why
// when it cannot, for a skip message.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace tavo::test {

/// Runs `argv` (argv[0] a path, no shell) to its end, at most 10 s: the exit code (-1
/// when it did not exit normally) and what it wrote to standard error.
std::pair<int, std::string> run_quiet(std::vector<std::string> argv);

/// The path of the `ip` program.
std::string ip_program();

/// `ip -n <ns> args...`: empty on success, else the command and its error text.
std::string ip_in_netns(const std::string& ns, std::vector<std::string> args);

class NetNs {
 public:
  /// A new namespace with its loopback up, or the reason it cannot be made here.
  static std::variant<std::unique_ptr<NetNs>, std::string> create(std::string_view label);
  ~NetNs();  // deletes the namespace (with its interfaces)
  NetNs(const NetNs&) = delete;
  NetNs& operator=(const NetNs&) = delete;

  const std::string& name() const { return name_; }

  /// `ip -n <name> args...`: empty on success, else the command and its error text.
  std::string ip(std::vector<std::string> args) const;
  /// Runs a program inside the namespace to its end: exit code and standard error.
  std::pair<int, std::string> exec(std::vector<std::string> argv) const;
  /// `argv` prefixed so that it runs inside the namespace (for a long-running ChildProcess).
  std::vector<std::string> command(std::vector<std::string> argv) const;
  /// Runs `fn` on a thread inside the namespace and waits for it. Sockets and threads made
  /// there (a runtime's workers too) stay in the namespace.
  void run_in(const std::function<void()>& fn) const;

 private:
  NetNs() = default;
  std::string name_;
  int fd_ = -1;
};

/// Joins two namespaces with a veth pair (`dev_a` in `a`, `dev_b` in `b`), each end given
/// its address ("192.168.1.2/24"; empty for none) and brought up. Empty on success.
std::string connect_veth(const NetNs& a, const std::string& dev_a, const std::string& addr_a,
                         const NetNs& b, const std::string& dev_b, const std::string& addr_b);

}  // namespace tavo::test

/// Declares `var` as a new namespace (std::unique_ptr<NetNs>) or skips the test with the
/// reason namespaces cannot be made.
#define TAVO_NETNS_OR_SKIP(var, label)                                                \
  std::unique_ptr<::tavo::test::NetNs> var;                                           \
  {                                                                                   \
    auto made_ = ::tavo::test::NetNs::create(label);                                  \
    if (auto* why_ = std::get_if<std::string>(&made_)) GTEST_SKIP() << *why_;         \
    var = std::move(std::get<0>(made_));                                              \
  }
