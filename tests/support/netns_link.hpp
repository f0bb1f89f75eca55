#pragma once
// Two network namespaces joined by one impaired link, for transport tests and benchmarks
// that need real loss, delay and reordering without touching the machine's own network:
//   namespace a: 10.77.0.1  <-- link -->  namespace b: 10.77.0.2
// (or 100.64.77.1 and .2, addresses of no private range, for a peer that is not on the LAN).
// The link is a veth pair, shaped by `tc netem` where the kernel has netem, or plain when
// neither delay nor loss is asked for; otherwise a TUN device in each namespace with a
// forwarder thread that drops, delays and (through jitter) reorders packets the same way.
// All carry TCP and UDP alike. A rate is `tc` on the sending side of its direction in every
// form: an htb class of that rate with a tbf child that holds the queue.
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
  // The same from b to a.
  std::uint32_t rate_kbit_b_to_a = 0;
  // The two ends' addresses are of no private range: the host takes b for a peer beyond
  // its LAN.
  bool non_lan = false;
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
  /// This link's ends (the ones above, or those of no private range).
  boost::asio::ip::address_v4 a() const { return non_lan_ ? boost::asio::ip::make_address_v4("100.64.77.1") : address_a(); }
  boost::asio::ip::address_v4 b() const { return non_lan_ ? boost::asio::ip::make_address_v4("100.64.77.2") : address_b(); }

  /// "netem", "veth" or "tun forwarder".
  const std::string& mode() const { return mode_; }

  /// Packets the TUN forwarder passed on and dropped so far (zeros with netem), with the
  /// size of the largest one passed.
  struct Counts {
    std::uint64_t forwarded = 0, dropped = 0, largest = 0;
  };
  Counts counts() const;

  /// What the shaper of one direction (a to b when `from_a`) has sent and dropped so far, in
  /// packets, as `tc -s` tells them of its queue. Zeros when the direction is not shaped.
  struct Shaped {
    std::uint64_t sent = 0, dropped = 0;
  };
  Shaped shaped(bool from_a) const;

  /// Runs `fn` on a thread that has entered namespace a (or b) and waits for it. Sockets
  /// made there belong to that namespace for their whole life, whoever uses them later.
  void in_a(const std::function<void()>& fn) const { run_in(ns_fd_a_, fn); }
  void in_b(const std::function<void()>& fn) const { run_in(ns_fd_b_, fn); }

 private:
  NetnsLink() = default;
  static void run_in(int ns_fd, const std::function<void()>& fn);
  std::string setup(LinkImpairment impairment);
  /// Puts `rate_kbit` (if any) on `dev` in `ns`.
  static std::string shape(const std::string& ns, const std::string& dev, std::uint32_t rate_kbit, bool under_netem);
  /// Addresses `dev_a` and `dev_b` (point to point when `peer`) and brings them up.
  std::string address(const char* dev_a, const char* dev_b, bool peer) const;

  std::string name_a_, name_b_;
  int ns_fd_a_ = -1, ns_fd_b_ = -1;
  std::string mode_;
  bool non_lan_ = false;
  std::string dev_a_, dev_b_;
  struct Forwarder;
  std::unique_ptr<Forwarder> forwarder_;
};

}  // namespace tavo::test
