// The host's reliable-stream acceptor fed a script of datagrams from a few sources: SYNs
// (with no cookie, a wrong one, or the right one computed for the source and id), and the
// DATA, ACK, FIN and PROBE packets of accepted and unknown connections. Answers go out on a
// loopback socket towards a discard address; the accepted streams' drivers never run.
//
// Input: records of source (1; low 2 bits pick one of four ports), flags (1; bit 0: put the
// right cookie into a SYN), length (1), datagram.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "proto/wire/le.hpp"
#include "remote/udp_stream/acceptor.hpp"
#include "remote/udp_stream/packets.hpp"

using namespace tavo::remote;
using namespace tavo::remote::udp_stream;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  boost::asio::io_context io;
  auto made = HostUdpStreamAcceptor::create(io.get_executor());
  if (!made) return 0;
  auto acceptor = made->acceptor;
  auto socket = std::make_shared<udp::UdpSocket>(
      io, udp::UdpEndpoint(boost::asio::ip::address_v4::loopback(), 0));
  const std::span<const std::uint8_t> d(data, size);
  std::size_t at = 0, records = 0;
  while (at + 3 <= d.size() && records++ < 512) {
    // Port 9 (discard) and neighbours: the answers go nowhere.
    const udp::UdpEndpoint source(boost::asio::ip::address_v4::loopback(),
                                       static_cast<std::uint16_t>(9 + (d[at] & 3)));
    const bool with_cookie = (d[at + 1] & 1) != 0;
    const std::size_t len = d[at + 2];
    at += 3;
    std::vector<std::uint8_t> dgram(d.begin() + at, d.begin() + at + std::min(len, d.size() - at));
    at += dgram.size();
    if (with_cookie && dgram.size() >= kSynSize) {
      const auto cookie = compute_syn_cookie(acceptor->syn_secret_for_tests(), source,
                                             tavo::proto::wire::le::u64(&dgram[4]));
      dgram[12] = 12;
      std::copy(cookie.begin(), cookie.end(), dgram.begin() + 16);
    }
    acceptor->handle_datagram(dgram, source, socket);
    // Every source shares one address: its own cap is the bound.
    if (acceptor->connection_count() > HostUdpStreamAcceptor::kMaxConnectionsPerSource) __builtin_trap();
  }
  while (made->accepted->try_receive()) {
  }
  return 0;
}
