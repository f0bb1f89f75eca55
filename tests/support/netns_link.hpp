#pragma once
// Two network namespaces joined by one impaired link, for transport tests and benchmarks
// that need real loss, delay and reordering without touching the machine's own network:
//   namespace a: 10.77.0.1  <-- link -->  namespace b: 10.77.0.2
// The link is a veth pair shaped by `tc netem` where the kernel has netem; otherwise a TUN
// device in each namespace with a forwarder thread that drops, delays and (through jitter)
// reorders packets the same way. Both carry TCP and UDP alike. A rate is `tc tbf` on a's
// side of the link in either form.
//
// Needs the right to create network namespaces (root or CAP_NET_ADMIN); create() says why
// when it cannot.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <variant>

#include <boost/asio/ip/address_v4.hpp>

namespace tavo::test {

struct LinkImpairment {
  std::chrono::milliseconds delay{0};   // one way, each direction
  std::chrono::milliseconds jitter{0};  // added uniformly 0..jitter; reorders packets
  double loss = 0;                      // each direction, 0..1
  // The rate of the direction from a to b (0: not shaped), by a token bucket that queues up
  // to 400 ms of it, as a home router's uplink does.
  std::uint32_t rate_kbit_a_to_b = 0;
};

class NetnsLink {
 public:
  /// The link, or the reason it cannot be made here (for a skip message).
  static std::variant<std::unique_ptr<NetnsLink>, std::string> create(LinkImpairment impairment);
  ~NetnsLink();
  NetnsLink(const NetnsLink&) = delete;
  NetnsLink& operator=(const NetnsLink&) = delete;

  static boost::asio::ip::address_v4 address_a() { return boost::asio::ip::make_address_v4("10.77.0.1"); }
  static boost::asio::ip::address_v4 address_b() { return boost::asio::ip::make_address_v4("10.77.0.2"); }

  /// "netem" or "tun forwarder".
  const std::string& mode() const { return mode_; }

  /// Packets the TUN forwarder passed on and dropped so far (zeros with netem), with the
  /// size of the largest one passed.
  struct Counts {
    std::uint64_t forwarded = 0, dropped = 0, largest = 0;
  };
  Counts counts() const;

  /// Runs `fn` on a thread that has entered namespace a (or b) and waits for it. Sockets
  /// made there belong to that namespace for their whole life, whoever uses them later.
  void in_a(const std::function<void()>& fn) const { run_in(ns_fd_a_, fn); }
  void in_b(const std::function<void()>& fn) const { run_in(ns_fd_b_, fn); }

 private:
  NetnsLink() = default;
  static void run_in(int ns_fd, const std::function<void()>& fn);
  std::string setup(LinkImpairment impairment);
  /// Puts the rate of `imp` (if any) on `dev` in `ns`.
  static std::string shape(const std::string& ns, const std::string& dev, LinkImpairment imp, bool under_netem);

  std::string name_a_, name_b_;
  int ns_fd_a_ = -1, ns_fd_b_ = -1;
  std::string mode_;
  struct Forwarder;
  std::unique_ptr<Forwarder> forwarder_;
};

}  // namespace tavo::test
