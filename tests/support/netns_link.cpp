/*
 * Builds a link between two fresh namespaces and impairs its traffic. create() adds the namespaces
 * and opens their descriptors, then setup() tries a veth pair with netem and falls back to two TUN
 * devices, whose packets a Forwarder thread carries across. shape() puts a rate limit on either
 * form, and shaped() later reads that queue's counters back from `tc`. in_a() and in_b() use the
 * descriptors, while `ip` and `tc` use the names. The destructor stops the forwarder before it
 * deletes the namespaces.
 */
#include "support/netns_link.hpp"

#include "support/child_process.hpp"
#include "support/netns.hpp"

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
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

// Tells apart the links of one process; the pid in the name tells apart processes.
std::atomic<int> g_counter{0};

}  // namespace

// Forwards IP packets between two TUN devices, each way with its own loss and delay.
struct NetnsLink::Forwarder {
  // The fixed seed makes each forwarder draw the same sequence of random numbers. The thread
  // starts last, once the stop pipe that it polls exists.
  Forwarder(int a, int b, LinkImpairment imp) : fd{a, b}, impairment(imp), rng(77) {
    ::pipe2(stop_pipe, O_CLOEXEC | O_NONBLOCK);
    thread = std::thread([this] { loop(); });
  }
  // The byte in the pipe wakes the thread even from an endless poll. The descriptors are closed
  // after the join, as the loop uses them until it returns.
  ~Forwarder() {
    (void)!::write(stop_pipe[1], "x", 1);
    thread.join();
    ::close(stop_pipe[0]);
    ::close(stop_pipe[1]);
    ::close(fd[0]);
    ::close(fd[1]);
  }

  void loop() {
    // Packets in flight, sorted by the time they are to be delivered, each with the descriptor to
    // write it to. Packets due at the same instant keep their order of arrival.
    std::multimap<Clock::time_point, std::pair<int, std::vector<std::uint8_t>>> due;
    std::uniform_real_distribution<double> unit(0, 1);
    std::vector<std::uint8_t> buf(65536);
    for (;;) {
      // With nothing in flight the poll waits without limit for a packet or the stop byte.
      int timeout = -1;
      if (!due.empty()) {
        const auto left = std::chrono::duration_cast<std::chrono::microseconds>(due.begin()->first - Clock::now());
        // Rounded up to whole milliseconds: 1500 us left gives 2 ms. Rounding down would wake the
        // loop early and let it spin with a timeout of 0 until the packet is due. An overdue
        // packet gives 0.
        timeout = static_cast<int>(std::max<std::int64_t>(0, (left.count() + 999) / 1000));
      }
      std::array<pollfd, 3> p{pollfd{fd[0], POLLIN, 0}, pollfd{fd[1], POLLIN, 0}, pollfd{stop_pipe[0], POLLIN, 0}};
      ::poll(p.data(), p.size(), timeout);
      // Packets still in flight at the stop are discarded.
      if (p[2].revents != 0) return;
      for (int side = 0; side < 2; ++side) {
        if ((p[side].revents & POLLIN) == 0) continue;
        // At most 64 packets are taken from one side per round, so that a busy sender can't hold
        // up the other side or the deliveries below. The descriptors are non-blocking, so a read
        // with nothing waiting fails and ends the burst.
        for (int burst = 0; burst < 64; ++burst) {
          const ssize_t n = ::read(fd[side], buf.data(), buf.size());
          if (n <= 0) break;
          // The draw is at least 0 and below 1, so a loss of 0 drops nothing and a loss of 1 drops
          // everything.
          if (unit(rng) < impairment.loss) {
            dropped.fetch_add(1, std::memory_order_relaxed);
            continue;
          }
          // Counted on being queued, before the delay has passed.
          forwarded.fetch_add(1, std::memory_order_relaxed);
          // This thread is the only writer, so a plain compare and store is enough for the
          // maximum.
          if (static_cast<std::uint64_t>(n) > largest.load(std::memory_order_relaxed))
            largest.store(static_cast<std::uint64_t>(n), std::memory_order_relaxed);
          // Milliseconds to microseconds: a jitter of 10 ms and a draw of 0.25 add 2500 us. A
          // later packet with a smaller draw can overtake this one.
          const auto jitter = std::chrono::microseconds(
              static_cast<std::int64_t>(unit(rng) * static_cast<double>(impairment.jitter.count()) * 1000));
          due.emplace(Clock::now() + impairment.delay + jitter,
                      std::make_pair(fd[1 - side], std::vector<std::uint8_t>(buf.begin(), buf.begin() + n)));
        }
      }
      const auto now = Clock::now();
      while (!due.empty() && due.begin()->first <= now) {
        // A packet that the device refuses is lost, as on a real link.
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
  // There is a forwarder only in the TUN form.
  if (!forwarder_) return {};
  return {forwarder_->forwarded.load(), forwarder_->dropped.load(), forwarder_->largest.load()};
}

NetnsLink::Shaped NetnsLink::shaped(bool from_a) const {
  Shaped out;
  const auto shown = run_program({tc_program(), "-s", "-n", from_a ? name_a_ : name_b_, "qdisc", "show", "dev",
                                  from_a ? dev_a_ : dev_b_},
                                 std::chrono::seconds(10));
  if (!shown) return out;
  // The queue's line ("qdisc tbf 30: ...") is followed by " Sent B bytes P pkt (dropped D, ...".
  const auto at = shown->out.find("qdisc tbf 30:");
  // No such queue means that no rate was set for this direction.
  if (at == std::string::npos) return out;
  const auto sent = shown->out.find("bytes ", at);
  const auto dropped = shown->out.find("dropped ", at);
  if (sent == std::string::npos || dropped == std::string::npos) return out;
  // The offsets skip the words found: 6 characters for "bytes ", 8 for "dropped ". From "Sent 4500
  // bytes 3 pkt (dropped 2, " this reads 3 and 2, as stoull stops at the first character that is
  // no digit.
  out.sent = std::stoull(shown->out.substr(sent + 6));
  out.dropped = std::stoull(shown->out.substr(dropped + 8));
  return out;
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
  const char* prefix = std::getenv("TAVO_NETNS_PREFIX");
  const std::string base = std::string(prefix != nullptr && *prefix != '\0' ? prefix : "tavo") + "-" +
                           std::to_string(::getpid()) + "-" + std::to_string(g_counter++);
  // Must be set before setup(), whose address() picks the ends' addresses by it.
  link->non_lan_ = impairment.non_lan;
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

std::string NetnsLink::address(const char* dev_a, const char* dev_b, bool peer) const {
  const std::string ends[2] = {a().to_string(), b().to_string()};
  const std::string* ns[2] = {&name_a_, &name_b_};
  const char* devs[2] = {dev_a, dev_b};
  for (int side = 0; side < 2; ++side) {
    std::vector<std::string> add{"addr", "add", ends[side] + (peer ? "" : "/24")};
    if (peer) add.insert(add.end(), {"peer", ends[1 - side]});
    add.insert(add.end(), {"dev", devs[side]});
    if (auto e = ip_in(*ns[side], add); !e.empty()) return e;
    if (auto e = ip_in(*ns[side], {"link", "set", devs[side], "up"}); !e.empty()) return e;
  }
  return {};
}

std::string NetnsLink::setup(LinkImpairment imp) {
  for (const auto* ns : {&name_a_, &name_b_}) {
    if (auto e = ip_in(*ns, {"link", "set", "lo", "up"}); !e.empty()) return e;
  }
  const auto ms = [](std::chrono::milliseconds d) { return std::to_string(d.count()) + "ms"; };
  // Rates don't count here: `tc` puts them on a veth pair without netem too.
  const bool plain = imp.delay.count() == 0 && imp.jitter.count() == 0 && imp.loss == 0;
  // A veth pair: under netem where the kernel has it, or plain when the link only has rates.
  if (ip_in(name_a_, {"link", "add", "va", "type", "veth", "peer", "name", "vb", "netns", name_b_}).empty()) {
    // The two empty strings, at 2 and 6, are filled in with namespace and device for each side. A
    // loss of 0.02 becomes "2.000000%".
    std::vector<std::string> netem{tc_program(), "-n", "", "qdisc", "add", "dev", "", "root", "handle", "1:", "netem",
                                   "delay", ms(imp.delay), ms(imp.jitter), "loss",
                                   std::to_string(imp.loss * 100) + "%"};
    netem[2] = name_a_;
    netem[6] = "va";
    bool ok = run(netem).first == 0;
    netem[2] = name_b_;
    netem[6] = "vb";
    ok = ok && run(netem).first == 0;
    if (ok || plain) {
      if (auto e = address("va", "vb", false); !e.empty()) return e;
      if (auto e = shape(name_a_, "va", imp.rate_kbit_a_to_b, ok); !e.empty()) return e;
      if (auto e = shape(name_b_, "vb", imp.rate_kbit_b_to_a, ok); !e.empty()) return e;
      mode_ = ok ? "netem" : "veth";
      dev_a_ = "va", dev_b_ = "vb";
      return {};
    }
    // Deleting one end of a veth pair removes the other as well.
    ip_in(name_a_, {"link", "del", "va"});
  }
  // Otherwise a TUN device on each side and a forwarder between them.
  int fds[2] = {-1, -1};
  const char* names[2] = {"tva", "tvb"};
  for (int side = 0; side < 2; ++side) {
    // The device belongs to the namespace of the thread that opens it, hence the detour through
    // run_in().
    run_in(side == 0 ? ns_fd_a_ : ns_fd_b_, [&] {
      const int f = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
      if (f < 0) return;
      ifreq ifr{};
      // Without IFF_NO_PI each packet would carry an extra header; with it the forwarder handles
      // bare IP packets.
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
  if (auto e = address(names[0], names[1], true); !e.empty()) return e;
  // The forwarder takes over both descriptors and closes them when it is destroyed.
  forwarder_ = std::make_unique<Forwarder>(fds[0], fds[1], imp);
  if (auto e = shape(name_a_, names[0], imp.rate_kbit_a_to_b, false); !e.empty()) return e;
  if (auto e = shape(name_b_, names[1], imp.rate_kbit_b_to_a, false); !e.empty()) return e;
  mode_ = "tun forwarder";
  dev_a_ = names[0], dev_b_ = names[1];
  return {};
}

std::string NetnsLink::shape(const std::string& ns, const std::string& dev, std::uint32_t rate_kbit, bool under_netem) {
  // A rate of 0 leaves the direction unshaped.
  if (rate_kbit == 0) return {};
  const std::string rate = std::to_string(rate_kbit) + "kbit";
  const auto tc = [&](std::vector<std::string> args) -> std::string {
    std::vector<std::string> argv{tc_program(), "-n", ns};
    argv.insert(argv.end(), args.begin(), args.end());
    auto [code, err] = run(argv);
    return code == 0 ? std::string() : "tc " + args[0] + ": " + err;
  };
  // An htb class of the rate, below netem when there is one; a tbf child holds the queue
  // to 400 ms of the rate.
  const std::vector<std::string> at = under_netem ? std::vector<std::string>{"parent", "1:1"} : std::vector<std::string>{"root"};
  std::vector<std::string> htb{"qdisc", "add", "dev", dev};
  htb.insert(htb.end(), at.begin(), at.end());
  // Traffic that no filter sorts goes to class 1, the one added next; it must match 20:1.
  htb.insert(htb.end(), {"handle", "20:", "htb", "default", "1"});
  if (auto e = tc(htb); !e.empty()) return e;
  if (auto e = tc({"class", "add", "dev", dev, "parent", "20:", "classid", "20:1", "htb", "rate", rate, "ceil", rate});
      !e.empty())
    return e;
  // At 8000 kbit the queue holds 400 ms, about 400 kB, beyond the burst, and drops what exceeds
  // it. shaped() searches for the handle 30:, so the two must change together.
  return tc({"qdisc", "add", "dev", dev, "parent", "20:1", "handle", "30:", "tbf", "rate", rate, "burst", "32kbit",
             "latency", "400ms"});
}

NetnsLink::~NetnsLink() {
  // Ends the thread and closes its TUN descriptors while the namespaces still exist.
  forwarder_.reset();
  for (int f : {ns_fd_a_, ns_fd_b_})
    if (f >= 0) ::close(f);
  // Also runs after a create() that failed halfway: deleting a namespace that isn't there just
  // makes `ip` fail, and that result is ignored.
  for (const auto& n : {name_a_, name_b_})
    if (!n.empty()) run({ip_program(), "netns", "del", n});
}

}  // namespace tavo::test
