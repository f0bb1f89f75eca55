#pragma once
// The accepting side of the reliable stream. The host's UDP multiplexer hands it every
// datagram of the stream types; a SYN is answered with a cookie challenge (the cookie is a
// hash of a host secret, the connection id and the source address, so nothing is kept for
// a source that cannot answer), a SYN carrying the right cookie opens a stream, which is
// offered on the accept queue.
//
// A connection the acceptor cannot hold (64 open, 8 open from its source, or a full or
// closed accept queue) gets no answer at all: the connecting side's handshake times out
// instead of ending up with a stream nobody serves. A source is an IPv4 address (also when
// it arrives IPv4-mapped) or an IPv6 /64, the block one end site usually holds, so one
// peer cannot take every slot before its streams even reach the upgrade.

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>

#include "base/result.hpp"
#include "remote/udp_stream/stream.hpp"

namespace tavo::remote::udp_stream {

struct StreamState;

struct AcceptedStream {
  std::unique_ptr<UdpReliableStream> stream;
  UdpEndpoint source;
};

/// The receiving end of the accept queue. Dropping it (or close) makes the acceptor refuse
/// new connections.
class AcceptedStreams {
 public:
  static constexpr std::size_t kCapacity = 64;
  explicit AcceptedStreams(asio::any_io_executor ex);
  ~AcceptedStreams();
  AcceptedStreams(const AcceptedStreams&) = delete;
  AcceptedStreams& operator=(const AcceptedStreams&) = delete;

  /// The next accepted stream; nothing once closed.
  asio::awaitable<std::optional<AcceptedStream>> receive();
  std::optional<AcceptedStream> try_receive();
  void close();

  /// For the acceptor: false when full or closed.
  bool offer(AcceptedStream s);

 private:
  struct Channel;
  std::unique_ptr<Channel> ch_;
};

class HostUdpStreamAcceptor : public std::enable_shared_from_this<HostUdpStreamAcceptor> {
 public:
  static constexpr std::size_t kMaxConnections = 64;
  /// Room for a few controllers behind one NAT, and for the rest of the sources besides.
  static constexpr std::size_t kMaxConnectionsPerSource = 8;

  struct Created {
    std::shared_ptr<HostUdpStreamAcceptor> acceptor;
    std::shared_ptr<AcceptedStreams> accepted;
  };
  /// Error: that of the secure random source (for the cookie secret).
  static Result<Created> create(asio::any_io_executor ex, StreamTimings timings = {});

  /// One datagram of the stream types (16 to 21) from `source`, read from `socket`, which
  /// answers go out on. Never waits.
  void handle_datagram(std::span<const std::uint8_t> datagram, const UdpEndpoint& source,
                       const SharedUdpSocket& socket);

  std::size_t connection_count();

  const std::array<std::uint8_t, 32>& syn_secret_for_tests() const { return secret_; }

 private:
  HostUdpStreamAcceptor(std::array<std::uint8_t, 32> secret, std::weak_ptr<AcceptedStreams> accepted,
                        StreamTimings timings)
      : secret_(secret), accepted_(std::move(accepted)), timings_(timings) {}
  void on_syn(std::span<const std::uint8_t> d, const UdpEndpoint& source, const SharedUdpSocket& socket);

  std::array<std::uint8_t, 32> secret_;
  std::weak_ptr<AcceptedStreams> accepted_;
  StreamTimings timings_;
  using SourceKey = std::array<std::uint8_t, 16>;
  struct Connection {
    std::shared_ptr<StreamState> state;
    SourceKey source;
  };

  std::mutex lock_;
  std::map<std::uint64_t, Connection> connections_;
};

}  // namespace tavo::remote::udp_stream
