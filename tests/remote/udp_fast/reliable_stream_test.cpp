// The reliable stream over UDP on loopback: whole transfers through the host multiplexer,
// the handshake against a hand-driven peer (cookie, time-out, lost SYN-ACK), the receive
// and send rules seen on the wire, close semantics and failures.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <map>
#include <set>
#include <thread>

#include "proto/wire/le.hpp"
#include "remote/udp_fast/mux.hpp"
#include "remote/udp_stream/acceptor.hpp"
#include "remote/udp_stream/packets.hpp"
#include "remote/net/net_caches.hpp"
#include "remote/ws/client_connect.hpp"
#include "remote/ws/connection.hpp"
#include "remote/ws/server_upgrade.hpp"
#include "remote/udp_stream/udp_test_support.hpp"
#include "support/test_peer_role.hpp"

namespace tavo::remote::udp_stream {
namespace {

using namespace udp_test;
using namespace asio::experimental::awaitable_operators;
using udp_fast::HostUdpMux;
namespace le = proto::wire::le;

// A hand-driven host: answers the first SYN with an accepting SYN-ACK.
struct RawHost {
  RawUdpPeer sock;
  std::uint64_t id = 0;
  UdpEndpoint client;

  void accept_syn() {
    auto syn = sock.recv_type(pkt::syn);
    ASSERT_TRUE(syn);
    id = le::u64(&syn->bytes[4]);
    client = syn->from;
    sock.send_to(encode_syn_ack_packet(id, kSynAckAccepted, SynCookie{}), client);
  }
  void data(std::uint32_t seq, std::string_view text, std::uint32_t ack = 0, std::uint32_t bits = 0) {
    sock.send_to(encode_data_packet(1, id, seq, ack, bits,
                                    std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size())),
                 client);
  }
  void ack(std::uint32_t ack, std::uint32_t bits) { sock.send_to(encode_ack_packet(1, id, 0, ack, bits), client); }
};

class UdpStreamTest : public net::net_test::NetTest {
 protected:
  ~UdpStreamTest() override {
    if (host_) host_->close();
  }
  // The host multiplexer on 127.0.0.1 and its address.
  UdpEndpoint start_host() {
    auto b = HostUdpMux::bind_matching_with_streams(rt_->executor(), asio::ip::address_v4::loopback(), 0);
    if (!b) throw std::runtime_error(b.error().message);
    host_ = b->mux;
    accepted_ = b->streams;
    return UdpEndpoint(asio::ip::address_v4::loopback(), host_->local_port());
  }
  // Starts a connect in the background.
  std::future<net::IoResult<std::unique_ptr<UdpReliableStream>>> connect_async(
      UdpEndpoint peer, std::chrono::milliseconds timeout = 1200ms, StreamTimings timings = {},
      std::shared_ptr<PunchedSockets> punched = nullptr) {
    auto p = std::make_shared<std::promise<net::IoResult<std::unique_ptr<UdpReliableStream>>>>();
    auto f = p->get_future();
    asio::co_spawn(asio::make_strand(rt_->executor()),
                   [](UdpEndpoint peer, std::chrono::milliseconds t, StreamTimings tm,
                      std::shared_ptr<PunchedSockets> punched,
                      std::shared_ptr<std::promise<net::IoResult<std::unique_ptr<UdpReliableStream>>>> p)
                       -> asio::awaitable<void> {
                     p->set_value(co_await connect_udp_reliable_stream(peer, t, tm, std::move(punched)));
                   }(peer, timeout, timings, std::move(punched), p),
                   asio::detached);
    return f;
  }
  // A connect that the hand-driven host accepts.
  std::unique_ptr<UdpReliableStream> connect_raw(RawHost& h, StreamTimings timings = {},
                                                 std::shared_ptr<PunchedSockets> punched = nullptr) {
    auto f = connect_async(h.sock.endpoint(), 1200ms, timings, std::move(punched));
    h.accept_syn();
    auto r = f.get();
    EXPECT_TRUE(r) << net::net_test::error_of(r);
    return r ? std::move(*r) : nullptr;
  }
  std::shared_ptr<HostUdpMux> host_;
  std::shared_ptr<AcceptedStreams> accepted_;
};

std::string text_of(const std::vector<std::uint8_t>& v) { return {v.begin(), v.end()}; }

TEST_F(UdpStreamTest, TenMegabytesEachWayThroughTheHostMultiplexer) {
  const auto host = start_host();
  const auto up = random_bytes_of(10 << 20, 1);
  const auto down = random_bytes_of(10 << 20, 2);
  auto result = run([](UdpEndpoint host, std::shared_ptr<AcceptedStreams> accepted, const std::vector<std::uint8_t>& up,
                       const std::vector<std::uint8_t>& down)
                        -> asio::awaitable<std::pair<std::vector<std::uint8_t>, std::vector<std::uint8_t>>> {
    auto client = co_await connect_udp_reliable_stream(host, 1200ms);
    EXPECT_TRUE(client) << net::net_test::error_of(client);
    if (!client) co_return std::pair<std::vector<std::uint8_t>, std::vector<std::uint8_t>>{};
    auto server = co_await accepted->receive();
    EXPECT_TRUE(server);
    if (!server) co_return std::pair<std::vector<std::uint8_t>, std::vector<std::uint8_t>>{};
    EXPECT_EQ(server->source.port(), (*client)->shared_client_udp()->socket()->local_endpoint().port());
    auto [w1, got_up, w2, got_down] = co_await (write_then_shutdown(**client, up) && read_to_end(*server->stream, 11 << 20) &&
                                                write_then_shutdown(*server->stream, down) &&
                                                read_to_end(**client, 11 << 20));
    EXPECT_TRUE(w1 && w2);
    co_return std::make_pair(got_up.value_or(std::vector<std::uint8_t>{}), got_down.value_or(std::vector<std::uint8_t>{}));
  }(host, accepted_, up, down));
  EXPECT_TRUE(result.first == up) << "upload differs, " << result.first.size() << " bytes";
  EXPECT_TRUE(result.second == down) << "download differs, " << result.second.size() << " bytes";
}

TEST_F(UdpStreamTest, WebSocketOverTheStreamFromAUdpUrl) {
  const auto host = start_host();
  auto log = run([](std::uint16_t port, std::shared_ptr<AcceptedStreams> accepted)
                     -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> log;
    auto server = [&]() -> asio::awaitable<void> {
      auto s = co_await accepted->receive();
      if (!s) co_return;
      auto up =
          co_await ws::accept_ws_upgrade_stream(net::WsStream(std::move(s->stream), tavo::test::test_peer_role()));
      if (!up) co_return log.push_back("server: " + up.error().message);
      log.push_back("path " + up->request.path);
      ws::WsConnection conn(std::move(up->stream), false, {}, up->leftover);
      auto f = co_await conn.read_frame();
      if (f) (void)co_await conn.write_text("echo " + std::string(f->payload.begin(), f->payload.end()));
      (void)co_await conn.read_frame();  // the close
    };
    auto client = [&]() -> asio::awaitable<void> {
      ws::WsClientOptions options;
      options.dial.caches = std::make_shared<net::NetCaches>();
      auto c = co_await ws::client_ws_connect("udp://127.0.0.1:" + std::to_string(port), "/trp",
                                              tavo::test::test_peer_role(), std::move(options));
      if (!c) co_return log.push_back("client: " + c.error().message);
      log.push_back(c->stream.kind() == net::WsStreamKind::udp && udp_stream::shared_client_udp_of(c->stream) ? "udp" : "?");
      ws::WsConnection conn(std::move(c->stream), true, {}, c->leftover);
      (void)co_await conn.write_text("hi");
      auto f = co_await conn.read_frame();
      log.push_back(f ? std::string(f->payload.begin(), f->payload.end()) : f.error().message);
      (void)co_await conn.close(1000);
    };
    co_await (server() && client());
    co_return log;
  }(host.port(), accepted_));
  std::sort(log.begin(), log.end());
  EXPECT_EQ(log, (std::vector<std::string>{"echo hi", "path /trp", "udp"}));
}

TEST_F(UdpStreamTest, HandshakeTimesOutNamingThePeer) {
  RawUdpPeer silent;
  auto f = connect_async(silent.endpoint());
  // SYNs keep coming, all for one connection, without a cookie.
  std::optional<std::uint64_t> id;
  int syns = 0;
  while (auto d = silent.recv(500ms)) {
    ASSERT_EQ(d->bytes.size(), kSynSize);
    EXPECT_EQ(d->bytes[2], pkt::syn);
    EXPECT_EQ(d->bytes[12], 0);
    if (!id) id = le::u64(&d->bytes[4]);
    EXPECT_EQ(le::u64(&d->bytes[4]), *id);
    EXPECT_NE(*id, 0U);
    ++syns;
  }
  EXPECT_GT(syns, 3);
  auto r = f.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, net::IoErrorKind::timed_out);
  EXPECT_EQ(r.error().message,
            "UDP P2P stream handshake timed out (127.0.0.1:" + std::to_string(silent.endpoint().port()) + ")");
}

TEST_F(UdpStreamTest, CookieChallengeThenAcceptance) {
  RawHost h;
  auto f = connect_async(h.sock.endpoint());
  auto syn = h.sock.recv_type(pkt::syn);
  ASSERT_TRUE(syn);
  h.id = le::u64(&syn->bytes[4]);
  SynCookie cookie{};
  cookie.fill(0x5C);
  // An answer for another connection changes nothing.
  h.sock.send_to(encode_syn_ack_packet(h.id + 1, kSynAckAccepted, cookie), syn->from);
  h.sock.send_to(encode_syn_ack_packet(h.id, kSynAckChallenge, cookie), syn->from);
  std::optional<RawUdpPeer::Datagram> with_cookie;
  while (auto d = h.sock.recv_type(pkt::syn, 1000ms)) {
    if (d->bytes[12] == kCookieSize) {
      with_cookie = d;
      break;
    }
  }
  ASSERT_TRUE(with_cookie);
  EXPECT_TRUE(std::equal(cookie.begin(), cookie.end(), with_cookie->bytes.begin() + 16));
  EXPECT_EQ(le::u64(&with_cookie->bytes[4]), h.id);
  h.sock.send_to(encode_syn_ack_packet(h.id, kSynAckAccepted, cookie), syn->from);
  auto r = f.get();
  ASSERT_TRUE(r) << net::net_test::error_of(r);
}

TEST_F(UdpStreamTest, LostSynAckRepairedByEarlyData) {
  RawHost h;
  auto f = connect_async(h.sock.endpoint());
  auto syn = h.sock.recv_type(pkt::syn);
  ASSERT_TRUE(syn);
  h.id = le::u64(&syn->bytes[4]);
  h.client = syn->from;
  h.data(0, "hello");  // the host accepted; its SYN-ACK was lost
  auto r = f.get();
  ASSERT_TRUE(r) << net::net_test::error_of(r);
  auto got = run(read_exactly(**r, 5));
  ASSERT_TRUE(got);
  EXPECT_EQ(text_of(*got), "hello");
  auto ack = h.sock.recv_type(pkt::ack);
  ASSERT_TRUE(ack);
  EXPECT_EQ(le::u32(&ack->bytes[16]), 1U);
}

TEST_F(UdpStreamTest, ReceiverOrderSelectiveAcksAndWindow) {
  RawHost h;
  auto stream = connect_raw(h);
  ASSERT_TRUE(stream);
  h.data(0, "a");
  h.data(2, "c");
  h.data(3, "d");
  EXPECT_EQ(text_of(*run(read_exactly(*stream, 1))), "a");
  // The acknowledgement once packet 3 is in: 1 is missing, 2 and 3 are held.
  bool seen = false;
  while (auto a = h.sock.recv_type(pkt::ack, 1000ms)) {
    ASSERT_EQ(le::u32(&a->bytes[16]), 1U);
    if (le::u32(&a->bytes[20]) == 0x3U) {
      seen = true;
      break;
    }
  }
  EXPECT_TRUE(seen);
  h.data(1, "b");
  EXPECT_EQ(text_of(*run(read_exactly(*stream, 3))), "bcd");

  // Next expected is 4: 96 ahead (100) is held, 97 ahead (101) is not.
  h.data(100, "X");
  h.data(101, "Y");
  for (std::uint32_t s = 4; s < 100; ++s) h.data(s, "-");
  auto got = run(read_exactly(*stream, 97));
  ASSERT_TRUE(got);
  EXPECT_EQ(text_of(*got), std::string(96, '-') + "X");
  // And a FIN behind everything ends the reads once all before it was delivered.
  h.sock.send_to(encode_fin_packet(1, h.id, 102), h.client);
  h.data(101, "Y");
  auto rest = run(read_to_end(*stream, 10));
  ASSERT_TRUE(rest);
  EXPECT_EQ(text_of(*rest), "Y");
}

TEST_F(UdpStreamTest, SenderCutsPacketsAndSparesSelectivelyAcked) {
  RawHost h;
  auto stream = connect_raw(h);
  ASSERT_TRUE(stream);
  ASSERT_TRUE(run(stream->write_all(random_bytes_of(1081, 3), {})));
  auto d0 = h.sock.recv_type(pkt::data);
  auto d1 = h.sock.recv_type(pkt::data);
  ASSERT_TRUE(d0 && d1);
  EXPECT_EQ(le::u32(&d0->bytes[12]), 0U);
  EXPECT_EQ(d0->bytes.size(), kDataHeader + 1080);
  EXPECT_EQ(le::u32(&d1->bytes[12]), 1U);
  EXPECT_EQ(d1->bytes.size(), kDataHeader + 1);
  h.ack(2, 0);

  // Packets 2..5 (behind resends of 0 and 1 that crossed the acknowledgement); the host
  // holds 3 and 4 out of order and lacks 2 and 5.
  ASSERT_TRUE(run(stream->write_all(random_bytes_of(4 * 1080, 4), {})));
  std::set<std::uint32_t> first_sent;
  for (int i = 0; i < 100 && first_sent.size() < 4; ++i) {
    auto d = h.sock.recv_type(pkt::data);
    ASSERT_TRUE(d);
    if (const auto seq = le::u32(&d->bytes[12]); seq >= 2) first_sent.insert(seq);
  }
  ASSERT_EQ(first_sent, (std::set<std::uint32_t>{2, 3, 4, 5}));
  h.ack(2, 0b011);
  // Resends waiting here were sent before the acknowledgement; of those sent after, only
  // the round under way when it came may still hold 3 and 4, once each.
  h.sock.discard_queued();
  // What comes again is 2 and 5, never the selectively acknowledged ones.
  std::map<std::uint32_t, int> again;
  for (int i = 0; i < 12; ++i) {
    auto d = h.sock.recv_type(pkt::data);
    ASSERT_TRUE(d);
    const auto seq = le::u32(&d->bytes[12]);
    EXPECT_TRUE(seq >= 2 && seq <= 5) << seq;
    ++again[seq];
  }
  EXPECT_LE(again[3], 1) << "a selectively acknowledged packet came again";
  EXPECT_LE(again[4], 1) << "a selectively acknowledged packet came again";
  // Shutting down with data unacknowledged returns at once; the FIN waits for the acks.
  ASSERT_TRUE(run(stream->shutdown()));
  h.ack(6, 0);
  // The FIN (three copies: nothing acknowledges it) carries the count of DATA packets.
  for (int copy = 0; copy < 3; ++copy) {
    auto fin = h.sock.recv_type(pkt::fin);
    ASSERT_TRUE(fin) << "copy " << copy;
    EXPECT_EQ(le::u32(&fin->bytes[12]), 6U);
  }
  auto w = stream->try_write(random_bytes_of(10, 5));
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().kind, net::IoErrorKind::broken_pipe);
  EXPECT_EQ(w.error().message, "UDP stream closed");
}

TEST_F(UdpStreamTest, SendQueueIsBounded) {
  RawHost h;
  auto stream = connect_raw(h);
  ASSERT_TRUE(stream);
  const auto big = random_bytes_of(600000, 6);
  auto first = stream->try_write(big);
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, kTxLimit);
}

TEST_F(UdpStreamTest, DroppedStreamStillDeliversWhatWasWritten) {
  const auto host = start_host();
  const auto payload = random_bytes_of(1 << 20, 7);
  auto got = run([](UdpEndpoint host, std::shared_ptr<AcceptedStreams> accepted,
                    const std::vector<std::uint8_t>& payload) -> asio::awaitable<net::IoResult<std::vector<std::uint8_t>>> {
    auto client = co_await connect_udp_reliable_stream(host, 1200ms);
    if (!client) co_return std::unexpected(client.error());
    auto server = co_await accepted->receive();
    (void)co_await (*client)->write_all(payload, {});
    client->reset();  // dropped with most of the data still queued or in flight
    co_return co_await read_to_end(*server->stream, 2 << 20);
  }(host, accepted_, payload));
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_TRUE(*got == payload) << got->size() << " bytes";
}

TEST_F(UdpStreamTest, FailuresAfterBufferedData) {
  StreamTimings quick;
  quick.retransmit_fail = std::chrono::seconds(1);
  quick.idle_fail = std::chrono::seconds(2);
  {
    RawHost h;
    auto stream = connect_raw(h, quick);
    ASSERT_TRUE(stream);
    h.data(0, "zz");
    ASSERT_TRUE(run(stream->write_all(random_bytes_of(10, 8), {})));
    // The host never acknowledges: the buffered bytes come first, then the failure.
    EXPECT_EQ(text_of(*run(read_exactly(*stream, 2))), "zz");
    auto r = run(read_to_end(*stream, 10));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, net::IoErrorKind::connection_reset);
    EXPECT_EQ(r.error().message, "UDP reliable stream retransmit limit exceeded");
    auto w = stream->try_write(random_bytes_of(1, 9));
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().message, "UDP reliable stream retransmit limit exceeded");
  }
  {
    RawHost h;
    auto stream = connect_raw(h, quick);
    ASSERT_TRUE(stream);
    auto r = run(read_to_end(*stream, 10));  // nothing at all arrives
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "UDP reliable stream timed out");
  }
}

TEST_F(UdpStreamTest, AcceptorChallengesAndRepairsButKeepsNoState) {
  auto made = HostUdpStreamAcceptor::create(rt_->executor());
  ASSERT_TRUE(made);
  auto& acceptor = *made->acceptor;
  auto sock = std::make_shared<udp::UdpSocket>(rt_->executor(),
                                                    UdpEndpoint(asio::ip::address_v4::loopback(), 0));
  RawUdpPeer client;
  const std::uint64_t id = 77;
  auto other_port = client.endpoint();
  other_port.port(static_cast<std::uint16_t>(client.endpoint().port() + 1));
  const auto wrong = compute_syn_cookie(acceptor.syn_secret_for_tests(), other_port, id);
  const auto right = compute_syn_cookie(acceptor.syn_secret_for_tests(), client.endpoint(), id);

  struct Step {
    const char* name;
    std::array<std::uint8_t, kSynSize> syn;
    std::uint8_t status;
    std::size_t connections;
  };
  const Step steps[] = {
      {"no cookie", encode_syn_packet(id, std::nullopt), kSynAckChallenge, 0},
      {"cookie of another port", encode_syn_packet(id, wrong), kSynAckChallenge, 0},
      {"right cookie", encode_syn_packet(id, right), kSynAckAccepted, 1},
      {"repeated", encode_syn_packet(id, right), kSynAckAccepted, 1},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    acceptor.handle_datagram(s.syn, client.endpoint(), sock);
    auto answer = client.recv_type(pkt::syn_ack);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->bytes[12], s.status);
    EXPECT_TRUE(std::equal(right.begin(), right.end(), answer->bytes.begin() + 16));
    EXPECT_EQ(acceptor.connection_count(), s.connections);
  }
  EXPECT_TRUE(made->accepted->try_receive());
  EXPECT_FALSE(made->accepted->try_receive());  // one stream, not two
  // A SYN with connection id 0 is ignored.
  acceptor.handle_datagram(encode_syn_packet(0, std::nullopt), client.endpoint(), sock);
  EXPECT_FALSE(client.recv_type(pkt::syn_ack, 100ms));
}

TEST_F(UdpStreamTest, AcceptorRefusesWhatItCannotHold) {
  const auto host = start_host();
  std::vector<std::unique_ptr<UdpReliableStream>> held;
  for (std::size_t i = 0; i < HostUdpStreamAcceptor::kMaxConnectionsPerSource; ++i) {
    auto r = connect_async(host).get();
    ASSERT_TRUE(r) << i << ": " << net::net_test::error_of(r);
    held.push_back(std::move(*r));
  }
  // Nobody took this source's streams: one more connection from it gets no answer, rather
  // than a stream nobody will serve.
  auto r = connect_async(host, 300ms).get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, net::IoErrorKind::timed_out);
  // Once the listener takes its streams and they end, there is room again.
  while (auto s = accepted_->try_receive()) s->stream->abort();
  held.clear();
  const auto give_up = std::chrono::steady_clock::now() + 20s;
  while (host_->stream_count() != 0 && std::chrono::steady_clock::now() < give_up) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(host_->stream_count(), 0u);
  auto again = connect_async(host).get();
  ASSERT_TRUE(again) << net::net_test::error_of(again);
}

TEST_F(UdpStreamTest, AcceptorCapsEachSourceAndTheTotal) {
  auto made = HostUdpStreamAcceptor::create(rt_->executor());
  ASSERT_TRUE(made);
  auto& acceptor = *made->acceptor;
  auto sock = std::make_shared<udp::UdpSocket>(rt_->executor(), UdpEndpoint(asio::ip::address_v4::loopback(), 0));
  std::uint64_t next_id = 1;
  // A SYN with the right cookie from `from` (answers to these sources go nowhere).
  const auto open_from = [&](std::string_view addr, std::uint16_t port) {
    const UdpEndpoint from(asio::ip::make_address(std::string(addr)), port);
    const std::uint64_t id = next_id++;
    acceptor.handle_datagram(encode_syn_packet(id, compute_syn_cookie(acceptor.syn_secret_for_tests(), from, id)),
                             from, sock);
  };
  constexpr auto kPer = HostUdpStreamAcceptor::kMaxConnectionsPerSource;
  for (std::uint16_t i = 0; i < kPer; ++i) open_from("10.0.0.1", static_cast<std::uint16_t>(5000 + i));
  for (std::uint16_t i = 0; i < kPer; ++i) open_from("2001:db8:1:2::" + std::to_string(i + 1), 5000);
  ASSERT_EQ(acceptor.connection_count(), 2 * kPer);

  struct Case {
    std::string_view source;
    bool accepted;
  };
  const Case kCases[] = {
      {"10.0.0.1", false},                  // another port of a full source
      {"::ffff:10.0.0.1", false},           // the same source, IPv4-mapped
      {"2001:db8:1:2:ffff:ffff:ffff:ffff", false},  // inside the full /64
      {"10.0.0.2", true},
      {"::ffff:10.0.0.3", true},
      {"2001:db8:1:3::1", true},            // the next /64
      {"2001:db8:1:2::", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.source);
    const std::size_t before = acceptor.connection_count();
    open_from(c.source, 7000);
    EXPECT_EQ(acceptor.connection_count(), before + (c.accepted ? 1 : 0));
  }

  // Many small sources still meet the total cap, also with the accept queue emptied.
  for (unsigned a = 1; acceptor.connection_count() < HostUdpStreamAcceptor::kMaxConnections; ++a) {
    ASSERT_LT(a, 200u);
    open_from("192.168.0." + std::to_string(a), 9000);
  }
  std::vector<AcceptedStream> taken;
  while (auto s = made->accepted->try_receive()) taken.push_back(std::move(*s));
  EXPECT_EQ(taken.size(), HostUdpStreamAcceptor::kMaxConnections);
  open_from("192.168.1.1", 9000);
  EXPECT_EQ(acceptor.connection_count(), HostUdpStreamAcceptor::kMaxConnections);
  for (auto& s : taken) s.stream->abort();
}

TEST_F(UdpStreamTest, IdleStreamKeepsItselfAliveWithAcks) {
  StreamTimings quick;
  quick.keepalive = std::chrono::seconds(1);
  RawHost h;
  auto stream = connect_raw(h, quick);
  ASSERT_TRUE(stream);
  h.data(0, "a");
  EXPECT_EQ(text_of(*run(read_exactly(*stream, 1))), "a");
  // Nothing to send: after the ACK for the data, keep-alive ACKs follow, acknowledging the
  // same point, so the host's side does not time out on a healthy idle stream.
  for (int i = 0; i < 3; ++i) {
    auto ack = h.sock.recv_type(pkt::ack, 3000ms);
    ASSERT_TRUE(ack) << "ACK " << i;
    EXPECT_EQ(le::u32(&ack->bytes[16]), 1U);
  }
}

TEST_F(UdpStreamTest, ConnectTakesTheSocketPunchedTowardsItsPeer) {
  RawHost h;
  auto punched = std::make_shared<udp::UdpSocket>(rt_->executor(), UdpEndpoint(asio::ip::address_v4::loopback(), 0));
  const auto punched_port = punched->local_endpoint().port();
  const auto stash = std::make_shared<PunchedSockets>();
  stash->stash(h.sock.endpoint(), punched);
  auto stream = connect_raw(h, {}, stash);
  ASSERT_TRUE(stream);
  EXPECT_EQ(h.client.port(), punched_port);
  // Taken once: the stash no longer has it.
  EXPECT_FALSE(stash->take(h.sock.endpoint()));
}

TEST_F(UdpStreamTest, UnreadDataIsHeldOnlyToFourMebibytes) {
  RawHost h;
  auto stream = connect_raw(h);
  ASSERT_TRUE(stream);
  const std::string chunk(kMaxSendPayload, 'x');
  const auto fits = static_cast<std::uint32_t>(kRxLimit / kMaxSendPayload);
  // The highest acknowledgement among the ACKs that come until the stream falls quiet.
  const auto highest_ack = [&](std::chrono::milliseconds first_wait) {
    std::optional<std::uint32_t> best;
    for (auto wait = first_wait; auto d = h.sock.recv_type(pkt::ack, wait); wait = 20ms) {
      const auto a = le::u32(&d->bytes[16]);
      best = std::max(best.value_or(0), a);
    }
    return best;
  };
  // The host sends 32 packets at a time from the point acknowledged, resending what
  // got lost on the way, while the stream's reader reads nothing.
  std::uint32_t acked = 0;
  for (int round = 0; round < 1000 && acked < fits; ++round) {
    for (std::uint32_t s = acked; s < acked + 32; ++s) h.data(s, chunk);
    if (auto a = highest_ack(500ms)) acked = std::max(acked, *a);
  }
  EXPECT_EQ(acked, fits);
  // The next packet is neither taken nor acknowledged while nobody reads...
  h.data(fits, chunk);
  EXPECT_EQ(highest_ack(300ms).value_or(fits), fits);
  // ...and is taken when resent once the reader has made room.
  ASSERT_TRUE(run(read_exactly(*stream, 4 * kMaxSendPayload)));
  h.data(fits, chunk);
  const auto after = highest_ack(1000ms);
  ASSERT_TRUE(after);
  EXPECT_GT(*after, fits);
}

TEST_F(UdpStreamTest, ADroppedStreamWaitsForItsAcksOnlySoLong) {
  StreamTimings quick;
  quick.drop_linger = std::chrono::seconds(1);
  RawHost h;
  auto stream = connect_raw(h, quick);
  ASSERT_TRUE(stream);
  ASSERT_TRUE(run(stream->write_all(random_bytes_of(3000, 5), {})));
  stream.reset();  // dropped with its data unacknowledged: the host never answers
  // The data is resent while the stream lingers, then the FIN ends it all the same.
  auto fin = h.sock.recv_type(pkt::fin, 5000ms);
  ASSERT_TRUE(fin);
  EXPECT_EQ(le::u32(&fin->bytes[12]), 3U);  // three DATA packets were sent
}

TEST(PunchedSockets, TakenOnceWithinTwelveSecondsAndThirtyTwoPeersAtMost) {
  asio::io_context io;
  const auto t0 = std::chrono::steady_clock::now();
  const auto peer = [](std::uint16_t port) { return UdpEndpoint(asio::ip::make_address("198.51.100.1"), port); };
  const auto sock = [&] { return std::make_shared<udp::UdpSocket>(io); };
  PunchedSockets stash;

  // A newer stash for the same peer replaces the older one; a take empties it.
  auto first = sock(), second = sock();
  stash.stash(peer(1), first, t0);
  stash.stash(peer(1), second, t0);
  EXPECT_EQ(stash.take(peer(1), t0), second);
  EXPECT_EQ(stash.take(peer(1), t0), nullptr);

  struct Case {
    const char* name;
    std::chrono::milliseconds after;
    bool found;
  };
  const Case ages[] = {{"just stashed", 0ms, true}, {"under 12 s", 11999ms, true}, {"12 s", 12000ms, false}};
  for (const auto& c : ages) {
    SCOPED_TRACE(c.name);
    stash.stash(peer(2), sock(), t0);
    EXPECT_EQ(stash.take(peer(2), t0 + c.after) != nullptr, c.found);
    (void)stash.take(peer(2), t0);
  }
  // Another peer, even on the same address, takes nothing.
  stash.stash(peer(3), sock(), t0);
  EXPECT_EQ(stash.take(peer(4), t0), nullptr);
  (void)stash.take(peer(3), t0);

  // A 33rd peer pushes the oldest out.
  for (std::uint16_t p = 100; p < 133; ++p) stash.stash(peer(p), sock(), t0 + std::chrono::milliseconds(p));
  EXPECT_EQ(stash.take(peer(100), t0 + 200ms), nullptr);
  for (std::uint16_t p = 101; p < 133; ++p) EXPECT_NE(stash.take(peer(p), t0 + 200ms), nullptr) << p;
  // Each owner keeps its own: another stash finds nothing of these.
  PunchedSockets other;
  stash.stash(peer(5), sock(), t0);
  EXPECT_EQ(other.take(peer(5), t0), nullptr);
  EXPECT_NE(stash.take(peer(5), t0), nullptr);
}

}  // namespace
}  // namespace tavo::remote::udp_stream
