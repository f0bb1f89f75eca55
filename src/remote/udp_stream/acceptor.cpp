#include "remote/udp_stream/acceptor.hpp"

#include <algorithm>

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/crypto.hpp"
#include "proto/wire/le.hpp"
#include "remote/udp/datagram.hpp"
#include "remote/udp_stream/stream_state.hpp"
#include "base/use_nothrow.hpp"

namespace tavo::remote::udp_stream {
namespace {

/// The IPv4 address in its mapped form, so that both spellings count as one source; an
/// IPv6 address cut to its /64.
std::array<std::uint8_t, 16> source_key(const UdpEndpoint& source) {
  const auto a = source.address();
  if (a.is_v4()) return asio::ip::make_address_v6(asio::ip::v4_mapped, a.to_v4()).to_bytes();
  auto key = a.to_v6().to_bytes();
  if (!a.to_v6().is_v4_mapped()) std::fill(key.begin() + 8, key.end(), std::uint8_t{0});
  return key;
}

}  // namespace

struct AcceptedStreams::Channel {
  explicit Channel(asio::any_io_executor ex) : ch(ex, kCapacity) {}
  asio::experimental::concurrent_channel<void(boost::system::error_code, AcceptedStream)> ch;
};

AcceptedStreams::AcceptedStreams(asio::any_io_executor ex) : ch_(std::make_unique<Channel>(ex)) {}
AcceptedStreams::~AcceptedStreams() { ch_->ch.close(); }

asio::awaitable<std::optional<AcceptedStream>> AcceptedStreams::receive() {
  auto [ec, s] = co_await ch_->ch.async_receive(use_nothrow);
  if (ec) co_return std::nullopt;
  co_return std::move(s);
}

std::optional<AcceptedStream> AcceptedStreams::try_receive() {
  std::optional<AcceptedStream> out;
  (void)ch_->ch.try_receive([&](boost::system::error_code ec, AcceptedStream s) {
    if (!ec) out = std::move(s);
  });
  return out;
}

void AcceptedStreams::close() { ch_->ch.close(); }

bool AcceptedStreams::offer(AcceptedStream s) {
  return ch_->ch.try_send(boost::system::error_code{}, std::move(s));
}

Result<HostUdpStreamAcceptor::Created> HostUdpStreamAcceptor::create(asio::any_io_executor ex,
                                                                     StreamTimings timings) {
  TRY(auto secret, random_array<32>());
  auto accepted = std::make_shared<AcceptedStreams>(ex);
  std::shared_ptr<HostUdpStreamAcceptor> a(new HostUdpStreamAcceptor(secret, accepted, timings));
  secure_zero(secret);
  return Created{std::move(a), std::move(accepted)};
}

std::size_t HostUdpStreamAcceptor::connection_count() {
  std::lock_guard g(lock_);
  return connections_.size();
}

void HostUdpStreamAcceptor::handle_datagram(std::span<const std::uint8_t> d, const UdpEndpoint& source,
                                            const SharedUdpSocket& socket) {
  if (d.size() < 16 || !udp::has_magic(d)) return;
  const std::uint8_t type = d[2];
  if (type == pkt::syn) {
    on_syn(d, source, socket);
    return;
  }
  if (type < pkt::syn_ack || type > pkt::fin || d[3] != kDirConnecting) return;
  const std::uint64_t id = proto::wire::le::u64(&d[4]);
  std::shared_ptr<StreamState> st;
  {
    std::lock_guard g(lock_);
    auto it = connections_.find(id);
    if (it == connections_.end()) return;
    st = it->second.state;
  }
  if (auto ev = parse_inbound_seg_event(d, kDirConnecting, id)) {
    (void)st->inbox.push(InboundPacket{source, std::move(*ev)});
  }
}

void HostUdpStreamAcceptor::on_syn(std::span<const std::uint8_t> d, const UdpEndpoint& source,
                                   const SharedUdpSocket& socket) {
  if (d.size() < kSynSize || d[3] != kDirConnecting) return;
  const std::uint64_t id = proto::wire::le::u64(&d[4]);
  if (id == 0) return;
  const SynCookie cookie = compute_syn_cookie(secret_, source, id);
  const bool cookie_ok =
      d[12] == kCookieSize && constant_time_equal(d.subspan(16, kCookieSize), cookie);
  if (!cookie_ok) {
    (void)udp::try_send_to(*socket, encode_syn_ack_packet(id, kSynAckChallenge, cookie), &source);
    return;
  }
  const auto accept_reply = encode_syn_ack_packet(id, kSynAckAccepted, cookie);
  std::lock_guard g(lock_);
  if (connections_.contains(id)) {
    // A repeated SYN: its SYN-ACK was lost.
    (void)udp::try_send_to(*socket, accept_reply, &source);
    return;
  }
  if (connections_.size() >= kMaxConnections) return;
  const SourceKey key = source_key(source);
  const auto from_source = std::count_if(connections_.begin(), connections_.end(),
                                         [&](const auto& c) { return c.second.source == key; });
  if (static_cast<std::size_t>(from_source) >= kMaxConnectionsPerSource) return;
  auto accepted = accepted_.lock();
  if (!accepted) return;
  auto st = std::make_shared<StreamState>(socket->get_executor(), source);
  if (!accepted->offer(AcceptedStream{std::make_unique<UdpReliableStream>(st), source})) return;
  connections_[id] = Connection{st, key};

  auto on_close = [weak = weak_from_this(), id, raw = st.get()] {
    if (auto self = weak.lock()) {
      std::lock_guard g(self->lock_);
      auto it = self->connections_.find(id);
      if (it != self->connections_.end() && it->second.state.get() == raw) self->connections_.erase(it);
    }
  };
  spawn_stream_driver(std::move(st), DriverConfig{id, kDirAccepting, false, socket, timings_, std::move(on_close)});
  (void)udp::try_send_to(*socket, accept_reply, &source);
}

}  // namespace tavo::remote::udp_stream
