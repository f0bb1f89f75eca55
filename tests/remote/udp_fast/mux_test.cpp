// The host UDP multiplexer on loopback, driven by a raw controller socket: sorting,
// probes and confirmation, peer tracking, input, NACK service, video and audio sending,
// the session table and binding.

#include <gtest/gtest.h>

#include <sched.h>

#include <thread>

#include <boost/asio/strand.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "proto/wire/le.hpp"
#include "remote/preflight/udp_path_caches.hpp"
#include "remote/udp_fast/host_mux_slot.hpp"
#include "remote/udp_fast/mux.hpp"
#include "remote/udp_fast/reassembler.hpp"
#include "remote/udp_stream/acceptor.hpp"
#include "remote/udp_stream/packets.hpp"
#include "remote/udp_stream/udp_test_support.hpp"
#include "support/eventually.hpp"

namespace tavo::remote::udp_fast {
namespace {

using namespace udp_test;
namespace le = proto::wire::le;

udp::UdpSessionKey key_of(std::uint8_t b) {
  udp::UdpSessionKey k{};
  k.fill(b);
  return k;
}

class MuxTest : public net::net_test::NetTest {
 protected:
  MuxTest() {
    auto b = HostUdpMux::bind_matching_with_streams(rt_->executor(), asio::ip::address_v4::loopback(), 0);
    if (!b) throw std::runtime_error(b.error().message);
    mux_ = b->mux;
    streams_ = b->streams;
    host_ = udp::UdpEndpoint(asio::ip::address_v4::loopback(), mux_->local_port());
    auto r = mux_->register_session(key_of(0x31));
    if (!r) throw std::runtime_error(r.error());
    session_ = std::move(*r);
    controller_ = *udp::TrpUdpCipher::create(key_of(0x31));
    opener_ = *udp::TrpUdpCipher::create(key_of(0x31));
  }
  ~MuxTest() override { mux_->close(); }

  void send(RawUdpPeer& from, std::uint8_t k, std::vector<std::uint8_t> payload) {
    from.send_to(*controller_->seal_datagram(k, udp::kDirToHost, payload), host_);
  }
  // The next datagram from the host, opened; nothing when none comes.
  std::optional<udp::TrpUdpCipher::KindAndBytes> next_from_host(RawUdpPeer& at, std::chrono::milliseconds limit = 20s) {
    auto d = at.recv(limit);
    if (!d) return std::nullopt;
    return opener_->open_datagram(udp::kDirToController, d->bytes);
  }
  void age_last_rx(std::chrono::milliseconds by) {
    auto& slot = *session_.handle->slot();
    slot.last_rx_ns.store(HostUdpSessionSlot::clock_ns(SteadyClock::now() - by));
  }

  std::shared_ptr<HostUdpMux> mux_;
  std::shared_ptr<udp_stream::AcceptedStreams> streams_;
  udp::UdpEndpoint host_;
  HostUdpMux::Registered session_;
  std::shared_ptr<udp::TrpUdpCipher> controller_;
  std::shared_ptr<udp::TrpUdpCipher> opener_;
  RawUdpPeer peer_;
};

std::vector<std::uint8_t> probe(std::uint64_t ms, std::optional<std::uint8_t> state) {
  std::vector<std::uint8_t> p(8);
  le::put64(p.data(), ms);
  if (state) p.push_back(*state);
  return p;
}

TEST_F(MuxTest, ProbesAreEchoedAndConfirmThePath) {
  auto& h = *session_.handle;
  EXPECT_FALSE(h.is_active());
  EXPECT_FALSE(h.peer_addr());

  // A 35-byte datagram with the magic and a probe kind is nobody's.
  auto short_one = *controller_->seal_datagram(udp::kind::probe, udp::kDirToHost, {});
  short_one.pop_back();
  peer_.send_to(short_one, host_);
  // A reserved kind is dropped unopened.
  send(peer_, udp::kind::reserved, {});
  // An empty probe is echoed empty and confirms.
  send(peer_, udp::kind::probe, {});
  auto echo = next_from_host(peer_);
  ASSERT_TRUE(echo);
  EXPECT_EQ(echo->kind, udp::kind::probe_echo);
  EXPECT_TRUE(echo->plaintext.empty());
  EXPECT_TRUE(h.is_active());
  EXPECT_EQ(h.peer_addr(), peer_.endpoint());

  const auto p = probe(1234, 1);
  const auto sealed = *controller_->seal_datagram(udp::kind::probe, udp::kDirToHost, p);
  peer_.send_to(sealed, host_);
  echo = next_from_host(peer_);
  ASSERT_TRUE(echo);
  EXPECT_EQ(echo->plaintext, p);
  peer_.send_to(sealed, host_);  // replayed: no answer
  EXPECT_FALSE(peer_.recv(150ms));
}

TEST_F(MuxTest, ReceiveStateOfProbes) {
  auto& slot = *session_.handle->slot();
  struct Case {
    const char* name;
    bool confirmed_before;
    std::chrono::milliseconds silence;
    std::optional<std::uint8_t> state;
    bool confirmed_after;
  };
  const Case cases[] = {
      {"state 0 after 1 s keeps it", true, 1000ms, 0, true},
      {"state 0 after 3 s clears it", true, 3000ms, 0, false},
      {"state 1 sets it", false, 3000ms, 1, true},
      {"8-byte probe sets it", false, 3000ms, std::nullopt, true},
      {"state 0 never sets it", false, 0ms, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    slot.confirmed = c.confirmed_before;
    age_last_rx(c.silence);
    send(peer_, udp::kind::probe, probe(1, c.state));
    ASSERT_TRUE(next_from_host(peer_));
    EXPECT_EQ(slot.confirmed.load(), c.confirmed_after);
  }
  // Five seconds of silence: no longer active, though still confirmed.
  slot.confirmed = true;
  age_last_rx(5000ms);
  EXPECT_FALSE(session_.handle->is_active());
  EXPECT_FALSE(session_.handle->peer_addr());
  EXPECT_TRUE(slot.confirmed.load());
}

TEST_F(MuxTest, InputReachesTheSessionAndThePeerFollowsNewerDatagrams) {
  RawUdpPeer other;
  const auto s1 = *controller_->seal_datagram(udp::kind::input_or_ack, udp::kDirToHost, std::vector<std::uint8_t>{1});
  const auto s2 = *controller_->seal_datagram(udp::kind::input_or_ack, udp::kDirToHost, std::vector<std::uint8_t>{2});
  const auto s3 = *controller_->seal_datagram(udp::kind::input_or_ack, udp::kDirToHost, std::vector<std::uint8_t>{3});
  auto next_input = [&] { return run(session_.inbound->receive()); };

  peer_.send_to(s2, host_);
  EXPECT_EQ(next_input(), std::vector<std::uint8_t>{2});
  EXPECT_EQ(session_.handle->peer_addr(), peer_.endpoint());
  EXPECT_TRUE(session_.handle->is_active());  // input confirms
  // A late datagram from another address: taken, but the peer stays.
  other.send_to(s1, host_);
  EXPECT_EQ(next_input(), std::vector<std::uint8_t>{1});
  EXPECT_EQ(session_.handle->peer_addr(), peer_.endpoint());
  // A newer one from there moves the peer.
  other.send_to(s3, host_);
  EXPECT_EQ(next_input(), std::vector<std::uint8_t>{3});
  EXPECT_EQ(session_.handle->peer_addr(), other.endpoint());
  // A late datagram from an address that is not the peer does not refresh the path.
  const auto s4 = *controller_->seal_datagram(udp::kind::input_or_ack, udp::kDirToHost, std::vector<std::uint8_t>{4});
  const auto s5 = *controller_->seal_datagram(udp::kind::input_or_ack, udp::kDirToHost, std::vector<std::uint8_t>{5});
  other.send_to(s5, host_);
  EXPECT_EQ(next_input(), std::vector<std::uint8_t>{5});
  age_last_rx(6000ms);
  peer_.send_to(s4, host_);
  EXPECT_EQ(next_input(), std::vector<std::uint8_t>{4});
  EXPECT_FALSE(session_.handle->peer_addr());
}

TEST_F(MuxTest, VideoGoesOutOnlyWhenActiveAndNacksAreServed) {
  auto& h = *session_.handle;
  const auto frame = random_bytes_of(4400, 21);  // 4 fragments; short enough to get no parity
  EXPECT_FALSE(run(h.try_send_video_frame_with_fec(7, frame, 0)));
  h.preconfirm_peer(peer_.endpoint());
  ASSERT_TRUE(run(h.try_send_video_frame_with_fec(7, frame, 0)));
  std::vector<std::vector<std::uint8_t>> fragments;
  UdpVideoReassembler r;
  std::optional<std::vector<std::uint8_t>> done;
  for (int i = 0; i < 4; ++i) {
    auto d = next_from_host(peer_);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->kind, udp::kind::video_fragment);
    fragments.push_back(d->plaintext);
    if (i == 2) continue;  // lost on the way
    if (auto o = r.push_datagram(d->kind, d->plaintext, SteadyClock::now()); o.completed_frame) done = o.completed_frame;
  }
  EXPECT_FALSE(done);
  const std::uint16_t lost[] = {2};
  peer_.send_to(*seal_client_video_nack(*controller_, 7, lost), host_);
  auto rtx = next_from_host(peer_);
  ASSERT_TRUE(rtx);
  EXPECT_EQ(rtx->kind, udp::kind::video_rtx);
  EXPECT_EQ(rtx->plaintext, fragments[2]);
  auto o = r.push_datagram(rtx->kind, rtx->plaintext, SteadyClock::now());
  ASSERT_TRUE(o.completed_frame);
  EXPECT_EQ(*o.completed_frame, frame);
  // A frame the cache never held: nothing is sent.
  peer_.send_to(*seal_client_video_nack(*controller_, 99, lost), host_);
  EXPECT_FALSE(peer_.recv(150ms));
}

// Frames of many datagrams go out in batches: every datagram arrives, in order, and the
// frame is whole at the peer. One frame short enough to go back to back, one long enough
// to be paced and sealed off the runtime's workers.
TEST_F(MuxTest, LongFramesGoOutInBatchesAndArriveWhole) {
  auto& h = *session_.handle;
  h.preconfirm_peer(peer_.endpoint());
  peer_.set_receive_buffer(1 << 20);
  std::uint32_t seq = 20;
  for (const std::size_t size : {40'000u, 80'000u}) {
    SCOPED_TRACE(size);
    const auto frame = random_bytes_of(size, static_cast<std::uint8_t>(size));
    // Read while it is sent: a burst this long may not fit a socket buffer of the default size.
    auto sent = asio::co_spawn(
        asio::make_strand(rt_->executor()),
        h.try_send_video_frame_with_fec(++seq, std::make_shared<const std::vector<std::uint8_t>>(frame), 4),
        asio::use_future);
    const std::size_t fragments = (size + kFragmentData - 1) / kFragmentData;
    UdpVideoReassembler r;
    std::optional<std::vector<std::uint8_t>> done;
    std::size_t next_index = 0;
    while (!done) {
      auto d = next_from_host(peer_, 5s);
      ASSERT_TRUE(d) << "datagram " << next_index << " of " << fragments << " never came";
      if (d->kind == udp::kind::video_fragment) {
        EXPECT_EQ(le::u16(&d->plaintext[4]), next_index) << "out of order";
        ++next_index;
      }
      if (auto o = r.push_datagram(d->kind, d->plaintext, SteadyClock::now()); o.completed_frame) done = o.completed_frame;
    }
    EXPECT_TRUE(sent.get());
    EXPECT_EQ(next_index, fragments);
    EXPECT_EQ(*done, frame);
    while (next_from_host(peer_, 100ms)) {}  // the parity behind the last fragment
  }
}

TEST_F(MuxTest, AudioOverTheFastPath) {
  auto& h = *session_.handle;
  const auto packet = random_bytes_of(100, 22);
  EXPECT_FALSE(run(h.try_send_audio_frame(packet)));  // no peer yet
  h.preconfirm_peer(peer_.endpoint());
  EXPECT_FALSE(run(h.try_send_audio_frame(random_bytes_of(1121, 23))));
  ASSERT_TRUE(run(h.try_send_audio_frame(packet)));
  auto d = next_from_host(peer_);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->kind, udp::kind::audio);
  EXPECT_EQ(d->plaintext, packet);
}

TEST_F(MuxTest, StreamPacketsGoToTheAcceptorWhateverTheirId) {
  // A SYN whose connection id equals the session id is still a stream packet.
  const auto syn = udp_stream::encode_syn_packet(controller_->session_id(), std::nullopt);
  peer_.send_to(syn, host_);
  auto answer = peer_.recv_type(udp_stream::pkt::syn_ack);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->bytes[12], udp_stream::kSynAckChallenge);
}

TEST_F(MuxTest, SessionTable) {
  EXPECT_EQ(mux_->session_count(), 1U);
  {
    std::vector<HostUdpMux::Registered> held;
    for (std::uint8_t i = 0; i < 128; ++i) held.push_back(*mux_->register_session(key_of(0x80 + i)));
    EXPECT_EQ(mux_->session_count(), 129U);  // all receivers alive: nothing pruned
    // With receivers dropped, the next registration at 128 or more prunes them.
    for (auto& r : held) r.inbound.reset();
    auto extra = *mux_->register_session(key_of(0x01));
    EXPECT_EQ(mux_->session_count(), 2U);
  }
  EXPECT_EQ(mux_->session_count(), 1U);  // dropped handles left the table
  session_.handle.reset();
  EXPECT_EQ(mux_->session_count(), 0U);
}

TEST_F(MuxTest, ClosingFreesThePortWhileSendersStillHoldTheSocket) {
  // What a stream driver or a bind refresher keeps, and may be sending on right now.
  const udp::SharedUdpSocket held = mux_->socket();
  const int number = held->native_handle();
  mux_->close();
  // The host's next listener takes the same port once the receive loop has seen the close.
  std::optional<udp::UdpSocket> next;
  ASSERT_TRUE(test::eventually([&] {
    udp::UdpSocket s(rt_->executor());
    boost::system::error_code ec;
    s.open(asio::ip::udp::v4(), ec);
    if (!ec) s.bind(host_, ec);
    if (ec) return false;
    next.emplace(std::move(s));
    return true;
  }, 10s));
  EXPECT_NE(next->native_handle(), number) << "the held socket's number went to the next socket";
  // A late send of a holder goes nowhere, and not to the socket now on the port.
  const std::vector<std::uint8_t> d{1, 2, 3};
  EXPECT_TRUE(udp::try_send_to(*held, d, &host_));
  udp::RecvBatch batch;
  boost::system::error_code ec;
  EXPECT_EQ(batch.receive_now(*next, ec), 0U);
}

TEST(MuxBinding, PortTakenAndTheIpv6Companion) {
  // In a namespace of its own, so binding every address opens nothing on the machine.
  auto rt = std::move(*Runtime::create(1));
  const bool ran = run_in_fresh_netns([&] {
    udp::UdpSocket taken(rt->executor(), udp::UdpEndpoint(asio::ip::address_v4::any(), 0));
    const auto port = taken.local_endpoint().port();
    auto b = HostUdpMux::bind_matching(rt->executor(), asio::ip::address_v4::any(), port);
    ASSERT_TRUE(b) << b.error().message;
    auto& mux = **b;
    EXPECT_NE(mux.local_port(), port);
    ASSERT_TRUE(mux.socket_v6());
    EXPECT_EQ(mux.socket_v6()->local_endpoint().port(), mux.local_port());
    HostMuxSlot slot(std::make_shared<preflight::UdpPathCaches>());
    EXPECT_EQ(slot.mux(), nullptr);
    slot.adopt(*b);
    EXPECT_EQ(slot.mux(), *b);
    mux.close();

    auto lo = HostUdpMux::bind_matching(rt->executor(), asio::ip::address_v4::loopback(), 0);
    ASSERT_TRUE(lo);
    EXPECT_FALSE((*lo)->socket_v6());
    slot.adopt(*lo);
    EXPECT_EQ(slot.mux(), *b);  // a loopback multiplexer is never advertised
    (*lo)->close();
  });
  if (!ran) GTEST_SKIP() << "network namespaces are not permitted here";
}

}  // namespace
}  // namespace tavo::remote::udp_fast
