#include "support/netns_link.hpp"

#include "support/netns.hpp"

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

namespace tavo::test {
namespace {

using Clock = std::chrono::steady_clock;

const char* tc_program() { return ::access("/usr/sbin/tc", X_OK) == 0 ? "/usr/sbin/tc" : "/sbin/tc"; }

std::pair<int, std::string> run(std::vector<std::string> argv) { return run_quiet(std::move(argv)); }

std::string ip_in(const std::string& ns, std::vector<std::string> args) { return ip_in_netns(ns, std::move(args)); }

std::atomic<int> g_counter{0};

}  // namespace

// Forwards IP packets between two TUN devices, each way with its own loss and delay.
struct NetnsLink::Forwarder {
  Forwarder(int a, int b, LinkImpairment imp) : fd{a, b}, impairment(imp), rng(77) {
    ::pipe2(stop_pipe, O_CLOEXEC | O_NONBLOCK);
    thread = std::thread([this] { loop(); });
  }
  ~Forwarder() {
    (void)!::write(stop_pipe[1], "x", 1);
    thread.join();
    ::close(stop_pipe[0]);
    ::close(stop_pipe[1]);
    ::close(fd[0]);
    ::close(fd[1]);
  }

  void loop() {
    std::multimap<Clock::time_point, std::pair<int, std::vector<std::uint8_t>>> due;
    std::uniform_real_distribution<double> unit(0, 1);
    std::vector<std::uint8_t> buf(65536);
    for (;;) {
      int timeout = -1;
      if (!due.empty()) {
        const auto left = std::chrono::duration_cast<std::chrono::microseconds>(due.begin()->first - Clock::now());
        timeout = static_cast<int>(std::max<std::int64_t>(0, (left.count() + 999) / 1000));
      }
      std::array<pollfd, 3> p{pollfd{fd[0], POLLIN, 0}, pollfd{fd[1], POLLIN, 0}, pollfd{stop_pipe[0], POLLIN, 0}};
      ::poll(p.data(), p.size(), timeout);
      if (p[2].revents != 0) return;
      for (int side = 0; side < 2; ++side) {
        if ((p[side].revents & POLLIN) == 0) continue;
        for (int burst = 0; burst < 64; ++burst) {
          const ssize_t n = ::read(fd[side], buf.data(), buf.size());
          if (n <= 0) break;
          if (unit(rng) < impairment.loss) {
            dropped.fetch_add(1, std::memory_order_relaxed);
            continue;
          }
          forwarded.fetch_add(1, std::memory_order_relaxed);
          if (static_cast<std::uint64_t>(n) > largest.load(std::memory_order_relaxed))
            largest.store(static_cast<std::uint64_t>(n), std::memory_order_relaxed);
          const auto jitter = std::chrono::microseconds(
              static_cast<std::int64_t>(unit(rng) * static_cast<double>(impairment.jitter.count()) * 1000));
          due.emplace(Clock::now() + impairment.delay + jitter,
                      std::make_pair(fd[1 - side], std::vector<std::uint8_t>(buf.begin(), buf.begin() + n)));
        }
      }
      const auto now = Clock::now();
      while (!due.empty() && due.begin()->first <= now) {
        auto& [to, packet] = due.begin()->second;
        (void)!::write(to, packet.data(), packet.size());
        due.erase(due.begin());
      }
    }
  }

  int fd[2];
  LinkImpairment impairment;
  std::mt19937 rng;
  int stop_pipe[2]{-1, -1};
  std::atomic<std::uint64_t> forwarded{0}, dropped{0}, largest{0};
  std::thread thread;
};

NetnsLink::Counts NetnsLink::counts() const {
  if (!forwarder_) return {};
  return {forwarder_->forwarded.load(), forwarder_->dropped.load(), forwarder_->largest.load()};
}

void NetnsLink::run_in(int ns_fd, const std::function<void()>& fn) {
  std::thread t([&] {
    if (::setns(ns_fd, CLONE_NEWNET) != 0) std::abort();
    fn();
  });
  t.join();
}

std::variant<std::unique_ptr<NetnsLink>, std::string> NetnsLink::create(LinkImpairment impairment) {
  std::unique_ptr<NetnsLink> link(new NetnsLink());
  const std::string base = "tavo-" + std::to_string(::getpid()) + "-" + std::to_string(g_counter++);
  link->name_a_ = base + "-a";
  link->name_b_ = base + "-b";
  for (const auto* name : {&link->name_a_, &link->name_b_}) {
    auto [code, err] = run({ip_program(), "netns", "add", *name});
    if (code != 0) {
      if (name == &link->name_b_) run({ip_program(), "netns", "del", link->name_a_});
      return "network namespaces are not permitted here (ip netns add: " + err + ")";
    }
  }
  link->ns_fd_a_ = ::open(("/run/netns/" + link->name_a_).c_str(), O_RDONLY | O_CLOEXEC);
  link->ns_fd_b_ = ::open(("/run/netns/" + link->name_b_).c_str(), O_RDONLY | O_CLOEXEC);
  if (link->ns_fd_a_ < 0 || link->ns_fd_b_ < 0) return "cannot open the namespaces under /run/netns";
  if (auto why = link->setup(impairment); !why.empty()) return why;
  return link;
}

std::string NetnsLink::setup(LinkImpairment imp) {
  for (const auto* ns : {&name_a_, &name_b_}) {
    if (auto e = ip_in(*ns, {"link", "set", "lo", "up"}); !e.empty()) return e;
  }
  const auto ms = [](std::chrono::milliseconds d) { return std::to_string(d.count()) + "ms"; };
  // netem on a veth pair, where the kernel has it.
  if (ip_in(name_a_, {"link", "add", "va", "type", "veth", "peer", "name", "vb", "netns", name_b_}).empty()) {
    std::vector<std::string> netem{tc_program(), "-n", "", "qdisc", "add", "dev", "", "root", "handle", "1:", "netem",
                                   "delay", ms(imp.delay), ms(imp.jitter), "loss",
                                   std::to_string(imp.loss * 100) + "%"};
    netem[2] = name_a_;
    netem[6] = "va";
    bool ok = run(netem).first == 0;
    netem[2] = name_b_;
    netem[6] = "vb";
    ok = ok && run(netem).first == 0;
    if (ok) {
      for (auto [ns, dev, addr] : {std::tuple{name_a_, "va", "10.77.0.1/24"}, std::tuple{name_b_, "vb", "10.77.0.2/24"}}) {
        if (auto e = ip_in(ns, {"addr", "add", addr, "dev", dev}); !e.empty()) return e;
        if (auto e = ip_in(ns, {"link", "set", dev, "up"}); !e.empty()) return e;
      }
      if (auto e = shape(name_a_, "va", imp, true); !e.empty()) return e;
      mode_ = "netem";
      return {};
    }
    ip_in(name_a_, {"link", "del", "va"});
  }
  // Otherwise a TUN device on each side and a forwarder between them.
  int fds[2] = {-1, -1};
  const char* names[2] = {"tva", "tvb"};
  for (int side = 0; side < 2; ++side) {
    run_in(side == 0 ? ns_fd_a_ : ns_fd_b_, [&] {
      const int f = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
      if (f < 0) return;
      ifreq ifr{};
      ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
      std::strncpy(ifr.ifr_name, names[side], IFNAMSIZ - 1);
      if (::ioctl(f, TUNSETIFF, &ifr) != 0) {
        ::close(f);
        return;
      }
      fds[side] = f;
    });
  }
  if (fds[0] < 0 || fds[1] < 0) {
    for (int f : fds)
      if (f >= 0) ::close(f);
    return "neither netem nor TUN devices are available here";
  }
  const std::string ns[2] = {name_a_, name_b_};
  const std::string local[2] = {"10.77.0.1", "10.77.0.2"};
  for (int side = 0; side < 2; ++side) {
    if (auto e = ip_in(ns[side], {"addr", "add", local[side], "peer", local[1 - side], "dev", names[side]}); !e.empty())
      return e;
    if (auto e = ip_in(ns[side], {"link", "set", names[side], "up"}); !e.empty()) return e;
  }
  forwarder_ = std::make_unique<Forwarder>(fds[0], fds[1], imp);
  if (auto e = shape(name_a_, names[0], imp, false); !e.empty()) return e;
  mode_ = "tun forwarder";
  return {};
}

std::string NetnsLink::shape(const std::string& ns, const std::string& dev, LinkImpairment imp, bool under_netem) {
  if (imp.rate_kbit_a_to_b == 0) return {};
  std::vector<std::string> tbf{tc_program(), "-n", ns, "qdisc", "add", "dev", dev};
  if (under_netem) {
    tbf.insert(tbf.end(), {"parent", "1:1", "handle", "10:"});
  } else {
    tbf.push_back("root");
  }
  tbf.insert(tbf.end(), {"tbf", "rate", std::to_string(imp.rate_kbit_a_to_b) + "kbit", "burst", "32kbit", "latency",
                         "400ms"});
  auto [code, err] = run(tbf);
  return code == 0 ? std::string() : "tc tbf: " + err;
}

NetnsLink::~NetnsLink() {
  forwarder_.reset();
  for (int f : {ns_fd_a_, ns_fd_b_})
    if (f >= 0) ::close(f);
  for (const auto& n : {name_a_, name_b_})
    if (!n.empty()) run({ip_program(), "netns", "del", n});
}

}  // namespace tavo::test
