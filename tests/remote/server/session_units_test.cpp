// The units of a host session on their own: the writer's order, the key-frame escalation
// of the media pump, the tunnel inbound pump, the media lane count and the disconnect guard.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>

#include "base/async.hpp"
#include "base/runtime.hpp"
#include "proto/wire/tunnel.hpp"
#include "proto/wire/video.hpp"
#include "remote/e2ee/record.hpp"
#include "remote/pty/pty_test_support.hpp"
#include "remote/server/admission.hpp"
#include "remote/server/attach.hpp"
#include "remote/server/media_lane_channel.hpp"
#include "remote/server/media_pump.hpp"
#include "remote/server/outbound_budget.hpp"
#include "remote/server/tunnel_pump.hpp"
#include "remote/server/writer.hpp"
#include "remote/udp_fast/mux.hpp"
#include "remote/udp_stream/udp_test_support.hpp"
#include "remote/net/socket_stream.hpp"
#include "support/eventually.hpp"
#include "support/host_fake_backend.hpp"
#include "support/temp_dir.hpp"
#include "support/test_peer_role.hpp"

namespace tavo::remote::server {
namespace {

using namespace std::chrono_literals;
using tcp = boost::asio::ip::tcp;
using Ctrl = ServerCtrlOutbound;

// A connected loopback pair on the runtime's executor.
std::pair<tcp::socket, tcp::socket> socket_pair(asio::any_io_executor ex) {
  tcp::acceptor acc(ex, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
  tcp::socket a(ex), b(ex);
  a.connect(acc.local_endpoint());
  acc.accept(b);
  return {std::move(a), std::move(b)};
}

// A writer's queues over the host end of a socket pair.
SessionWriterIo writer_io(asio::any_io_executor strand, tcp::socket host) {
  auto waker = Waker::create(strand);
  SessionWriterIo io;
  io.conn =
      std::make_shared<ws::WsConnection>(net::make_tcp_stream(std::move(host), tavo::test::test_peer_role()), false);
  io.waker = waker;
  io.control = std::make_shared<ControlQueue>(waker);
  io.video = std::make_shared<VideoQueue>(waker, kVideoQueueCapacity);
  io.flush = std::make_shared<FlushQueue>(waker);
  return io;
}

// Reads up to `n` frames (fewer when the connection ends first).
std::vector<ws::WsFrame> read_frames(Runtime& rt, tcp::socket socket, int n) {
  ws::WsConnection reader(net::make_tcp_stream(std::move(socket), tavo::test::test_peer_role()), true);
  std::vector<ws::WsFrame> frames;
  rt.block_on([](ws::WsConnection& r, std::vector<ws::WsFrame>& out, int count) -> asio::awaitable<void> {
    for (int i = 0; i < count; ++i) {
      auto f = co_await r.read_frame();
      if (!f) co_return;
      out.push_back(std::move(*f));
    }
  }(reader, frames, n));
  return frames;
}

class SessionUnits : public ::testing::Test {
 protected:
  void SetUp() override { rt_ = std::move(*Runtime::create(2, "tavo-test-rt")); }
  std::unique_ptr<Runtime> rt_;
};

TEST_F(SessionUnits, TheWriterSendsControlBeforeVideo) {
  auto [host, controller] = socket_pair(rt_->executor());
  auto strand = asio::make_strand(rt_->executor());
  SessionWriterIo io = writer_io(strand, std::move(host));
  auto ended = std::make_shared<std::atomic<bool>>(false);
  io.on_end = [ended] { ended->store(true); };
  // Video queued first, then control items.
  auto packet = std::make_shared<const std::vector<std::uint8_t>>(40, 0x10);
  for (std::uint32_t i = 1; i <= 2; ++i) io.video->push(ServerVideoOutbound{packet, std::nullopt, i, 0, 0});
  io.control->push(Ctrl{Ctrl::JsonText{"first"}});
  io.control->push(Ctrl{Ctrl::Pong{"ping-data"}});
  auto control = io.control;
  auto flush = io.flush;
  asio::co_spawn(strand, run_session_writer(std::move(io)), asio::detached);
  const auto frames = read_frames(*rt_, std::move(controller), 4);
  ASSERT_EQ(frames.size(), 4u);
  EXPECT_EQ(frames[0].kind, ws::WsFrameKind::text);  // no cipher yet: plain
  EXPECT_EQ(frames[0].payload, "first");
  EXPECT_EQ(frames[1].kind, ws::WsFrameKind::pong);
  EXPECT_EQ(frames[1].payload, "ping-data");
  EXPECT_EQ(frames[2].kind, ws::WsFrameKind::binary);  // then the video
  EXPECT_EQ(frames[2].payload.size(), 40u);
  // Each frame that left over the socket was reported.
  for (std::uint32_t seq : {1u, 2u}) {
    ASSERT_TRUE(::tavo::test::eventually([&] { return flush->size() != 0; }));
    auto r = flush->try_pop();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->frame_seq, seq);
    EXPECT_EQ(r->bytes, 40u);
  }
  control->close();  // the session ends: the writer drains and stops
  EXPECT_TRUE(::tavo::test::eventually([&] { return ended->load(); }));
}

// A download beside a watched stream shares the link: a video frame waiting behind the
// queued chunks goes between them, not after the last of them.
TEST_F(SessionUnits, AVideoFrameGoesBetweenATransfersPieces) {
  auto [host, controller] = socket_pair(rt_->executor());
  auto strand = asio::make_strand(rt_->executor());
  SessionWriterIo io = writer_io(strand, std::move(host));
  io.backlog = std::make_shared<SendBacklog>();
  constexpr int kChunks = 4;
  for (int i = 0; i < kChunks; ++i) io.control->push(Ctrl{Ctrl::JsonText{std::string(20'000, 'c')}, /*transfer=*/true});
  io.video->push(ServerVideoOutbound{std::make_shared<const std::vector<std::uint8_t>>(40, 0x10), std::nullopt, 1, 0, 0});
  auto control = io.control;
  asio::co_spawn(strand, run_session_writer(std::move(io)), asio::detached);
  const auto frames = read_frames(*rt_, std::move(controller), kChunks + 1);
  ASSERT_EQ(frames.size(), static_cast<std::size_t>(kChunks + 1));
  const auto video = std::find_if(frames.begin(), frames.end(), [](const ws::WsFrame& f) { return f.kind == ws::WsFrameKind::binary; });
  ASSERT_NE(video, frames.end());
  EXPECT_EQ(video - frames.begin(), 1) << "the frame left after the chunk that was being written, and before the rest";
  control->close();
}

// A reply queued behind a download's chunks (a window of them, seconds of a slow link)
// leaves before those not yet begun, and the chunks keep their order.
TEST_F(SessionUnits, AReplyGoesBeforeATransfersQueuedPieces) {
  auto [host, controller] = socket_pair(rt_->executor());
  auto strand = asio::make_strand(rt_->executor());
  SessionWriterIo io = writer_io(strand, std::move(host));
  io.backlog = std::make_shared<SendBacklog>();
  constexpr int kChunks = 4;
  for (int i = 0; i < kChunks; ++i)
    io.control->push(Ctrl{Ctrl::JsonText{std::string(20'000, static_cast<char>('a' + i))}, /*transfer=*/true});
  io.control->push(Ctrl{Ctrl::JsonText{"reply"}});
  auto control = io.control;
  asio::co_spawn(strand, run_session_writer(std::move(io)), asio::detached);
  const auto frames = read_frames(*rt_, std::move(controller), kChunks + 1);
  ASSERT_EQ(frames.size(), static_cast<std::size_t>(kChunks + 1));
  const auto reply = std::find_if(frames.begin(), frames.end(), [](const ws::WsFrame& f) { return f.payload == "reply"; });
  ASSERT_NE(reply, frames.end());
  EXPECT_LE(reply - frames.begin(), 1) << "the reply waited behind chunks that had not begun";
  std::string order;
  for (const auto& f : frames)
    if (f.payload.size() == 20'000) order += f.payload[0];
  EXPECT_EQ(order, "abcd");
  control->close();
}

// A send backlog that has measured its link at 250,000 bytes a second (a budget of 62,500).
std::shared_ptr<SendBacklog> backlog_measured_at_250k() {
  auto b = std::make_shared<SendBacklog>();
  const auto start = SendBacklog::Time{} + 1h;
  for (int i = 0; i <= 12; ++i) {
    b->wrote(12'500);
    b->observe({.acked = 12'500ull * static_cast<std::uint64_t>(i + 1), .queued = 20'000}, start + i * 50ms);
  }
  return b;
}

// Video over an active fast path goes as datagrams only while a frame's datagrams (their
// headers too) fit what the link carries in the send backlog's budget (128 KiB before its
// rate is known): a burst of datagrams longer than that is cut short by a slow link's
// queue, and a key frame lost so is lost again each time it is asked for. A larger frame
// goes over the connection.
TEST_F(SessionUnits, VideoTakesTheFastPathOnlyInFramesTheLinkCarriesWithinItsBudget) {
  auto mux = udp_fast::HostUdpMux::bind_matching(rt_->executor(), asio::ip::address_v4::loopback(), 0);
  ASSERT_TRUE(mux);
  struct Case {
    bool measured;
    std::size_t bytes;
    bool over_udp;
  } cases[] = {{false, 4'000, true}, {false, 200'000, false}, {true, 40'000, true},
               // 60,000 bytes fit the 62,500 of a quarter second at 250,000 a second; their datagrams do not.
               {true, 60'000, false}, {true, 100'000, false}};
  std::uint8_t key_byte = 0x40;
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << (c.measured ? "measured " : "unknown ") << c.bytes);
    std::array<std::uint8_t, udp::kKeySize> key{};
    key.fill(++key_byte);
    auto registered = (*mux)->register_session(key);
    ASSERT_TRUE(registered);
    udp_test::RawUdpPeer peer;
    peer.set_receive_buffer(1 << 20);
    registered->handle->preconfirm_peer(peer.endpoint());

    auto [host, controller] = socket_pair(rt_->executor());
    auto strand = asio::make_strand(rt_->executor());
    SessionWriterIo io = writer_io(strand, std::move(host));
    io.backlog = c.measured ? backlog_measured_at_250k() : std::make_shared<SendBacklog>();
    auto reports = Waker::create(strand);
    io.flush = std::make_shared<FlushQueue>(reports);
    io.control->push(Ctrl{Ctrl::UdpAttached{registered->handle}});
    io.video->push(ServerVideoOutbound{std::make_shared<const std::vector<std::uint8_t>>(c.bytes, 0x5a), std::nullopt,
                                       7, 0, 0});
    auto control = io.control;
    auto flush = io.flush;
    asio::co_spawn(strand, run_session_writer(std::move(io)), asio::detached);
    const auto report = rt_->block_on(asio::co_spawn(
        strand,
        [](std::shared_ptr<FlushQueue> f, std::shared_ptr<Waker> w) -> asio::awaitable<std::optional<FlushReport>> {
          for (const auto until = SteadyClock::now() + 20s; SteadyClock::now() < until;) {
            if (auto r = f->try_pop()) co_return r;
            co_await w->wait_until(until);
          }
          co_return std::nullopt;
        }(flush, reports),
        asio::use_awaitable));
    ASSERT_TRUE(report) << "the frame never left";
    EXPECT_EQ(report->frame_seq, 7u);
    ASSERT_EQ(report->socket, !c.over_udp);
    if (c.over_udp) {
      EXPECT_TRUE(peer.recv()) << "no datagram came";
    } else {
      const auto frames = read_frames(*rt_, std::move(controller), 1);
      ASSERT_EQ(frames.size(), 1u);
      EXPECT_EQ(frames[0].payload.size(), c.bytes);
    }
    control->close();
  }
  (*mux)->close();
}

TEST_F(SessionUnits, AfterACloseFrameTheWriterEndsWithItemsStillQueued) {
  auto [host, controller] = socket_pair(rt_->executor());
  auto strand = asio::make_strand(rt_->executor());
  SessionWriterIo io = writer_io(strand, std::move(host));
  io.control->push(Ctrl{Ctrl::JsonText{"last words"}});
  io.control->push(Ctrl{Ctrl::Close{}});
  io.control->push(Ctrl{Ctrl::JsonText{"never"}});
  auto control = io.control;
  auto flush = io.flush;
  rt_->block_on(asio::co_spawn(strand, run_session_writer(std::move(io)), asio::use_awaitable));
  EXPECT_TRUE(control->closed());
  EXPECT_TRUE(flush->closed());
  const auto frames = read_frames(*rt_, std::move(controller), 3);
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[1].kind, ws::WsFrameKind::close);
}

TEST_F(SessionUnits, AStalledMediaLaneDoesNotHoldControlBack) {
  auto [host, controller] = socket_pair(rt_->executor());
  auto strand = asio::make_strand(rt_->executor());
  SessionWriterIo io = writer_io(strand, std::move(host));
  // One lane that is up but takes nothing: its channel holds one frame.
  io.lane = MediaLaneLink{std::make_shared<MediaLaneChannel>(strand, 1), std::make_shared<std::atomic<bool>>(true)};
  auto packet = std::make_shared<const std::vector<std::uint8_t>>(40, 0x10);
  for (std::uint32_t i = 1; i <= 2; ++i) io.video->push(ServerVideoOutbound{packet, std::nullopt, i, 0, 0});
  auto control = io.control;
  asio::co_spawn(strand, run_session_writer(std::move(io)), asio::detached);
  control->push(Ctrl{Ctrl::JsonText{"after the video"}});
  ws::WsConnection reader(net::make_tcp_stream(std::move(controller), tavo::test::test_peer_role()), true);
  std::vector<ws::WsFrame> frames;
  rt_->block_on([](ws::WsConnection& r, std::vector<ws::WsFrame>& out) -> asio::awaitable<void> {
    for (int i = 0; i < 2; ++i) {
      auto f = co_await with_timeout(r.read_frame(), 5s, net::IoError{net::IoErrorKind::timed_out, "nothing"});
      if (!f) co_return;
      out.push_back(std::move(*f));
    }
  }(reader, frames));
  ASSERT_EQ(frames.size(), 2u) << "the writer waited for the stalled lane";
  // The control item, and the frame the lane had no room for over the socket instead.
  const auto text = std::find_if(frames.begin(), frames.end(), [](const auto& f) { return f.kind == ws::WsFrameKind::text; });
  ASSERT_NE(text, frames.end());
  EXPECT_EQ(text->payload, "after the video");
  EXPECT_EQ(frames[text == frames.begin() ? 1 : 0].payload.size(), 40u);
  control->close();
}

TEST_F(SessionUnits, TheOutboundBudgetCountsQueuedItemsAndRefusesRepliesWhenFull) {
  auto strand = asio::make_strand(rt_->executor());
  auto budget = std::make_shared<OutboundBudget>(4096);
  ControlQueue q(Waker::create(strand), kUnbounded, budget);
  EXPECT_TRUE(q.push(Ctrl{Ctrl::JsonText{std::string(3000, 'a')}}));
  EXPECT_GE(budget->used(), 3000u);
  EXPECT_FALSE(budget->full());
  EXPECT_TRUE(q.push_if_room(Ctrl{Ctrl::Binary{std::vector<std::uint8_t>(3000, 1)}}));
  EXPECT_TRUE(budget->full());
  // A reply the peer asked for finds no room; what must go still goes.
  EXPECT_FALSE(q.push_if_room(Ctrl{Ctrl::Pong{"p"}}));
  EXPECT_TRUE(q.push(Ctrl{Ctrl::JsonText{"reply"}}));
  EXPECT_EQ(q.size(), 3u);
  while (q.try_pop()) {
  }
  EXPECT_EQ(budget->used(), 0u);
  EXPECT_TRUE(q.push_if_room(Ctrl{Ctrl::Pong{"p"}}));
}

TEST_F(SessionUnits, WaitingForRoomEndsWithRoomTheDeadlineOrTheSessionsEnd) {
  auto strand = asio::make_strand(rt_->executor());
  auto budget = std::make_shared<OutboundBudget>(100);
  budget->charge(500);
  auto wait = [&](std::chrono::milliseconds limit) {
    return rt_->block_on(asio::co_spawn(strand, wait_for_room(budget, SteadyClock::now() + limit), asio::use_awaitable));
  };
  EXPECT_FALSE(wait(50ms));  // full until the deadline
  std::thread releaser([budget] {
    std::this_thread::sleep_for(50ms);
    budget->release(450);
  });
  EXPECT_TRUE(wait(10s));  // room came long before the deadline
  releaser.join();
  budget->charge(500);
  std::thread closer([budget] {
    std::this_thread::sleep_for(50ms);
    budget->close();
  });
  const auto started = SteadyClock::now();
  EXPECT_FALSE(wait(10s));
  EXPECT_LT(SteadyClock::now() - started, 5s);
  closer.join();
}

// Key-frame escalation: acknowledgements that ask for a key frame with both bits set, at
// least 320 ms apart and for different frames, four within 5 s, pause the fast path for
// 12 s, then 35 s, then 90 s.
TEST_F(SessionUnits, RepeatedKeyFrameRequestsPauseTheFastPathLongerEachTime) {
  const std::vector<std::chrono::milliseconds> ladder = {12s, 35s, 90s, 90s};
  struct Case {
    const char* what;
    bool udp_peer_preset;
    bool decodes_over_udp;  // an ordinary frame was acknowledged through the fast path first
    std::vector<std::chrono::milliseconds> pauses;
  } cases[] = {{"socket acks", false, false, ladder},
               {"reliable UDP stream", true, false, {}},
               {"fast path decodes", false, true, {}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto strand = asio::make_strand(rt_->executor());
    auto waker = Waker::create(strand);
    MediaPumpLinks links;
    links.session_id = "trps_test";
    links.frames = std::make_shared<test::FakeHostBackend>();
    links.control = std::make_shared<ControlQueue>(waker);
    links.video = std::make_shared<VideoQueue>(waker, kVideoQueueCapacity);
    links.waker = waker;
    links.strand = strand;
    links.profile = [] { return proto::records::DynamicNetworkProfile{}; };
    links.lan = true;
    links.udp_peer_preset = c.udp_peer_preset;
    auto control = links.control;
    MediaPump pump(std::move(links));
    SteadyTime t = SteadyClock::now();
    std::uint32_t frame = 1;
    auto ack = [&](std::chrono::milliseconds after, std::uint32_t seq, std::uint8_t flags, bool fast, bool esc) {
      t += after;
      proto::wire::VideoFrameAck a;
      a.frame_seq = seq;
      a.flags = flags;
      pump.on_ack(a, fast, esc, t);
    };
    if (c.decodes_over_udp) ack(0ms, frame++, 0x00, true, false);
    for (int group = 0; group < 4; ++group) {
      const std::uint32_t first = frame++;
      ack(6s, first, 0x03, false, true);       // a new window
      ack(100ms, frame++, 0x03, false, true);  // too soon: not counted
      ack(330ms, first, 0x03, false, true);    // the counted frame again: not counted
      ack(330ms, frame++, 0x01, false, true);  // one bit only: not counted
      ack(1ms, frame++, 0x03, true, false);    // through the fast path's own branch: not counted
      for (int i = 0; i < 3; ++i) ack(330ms, frame++, 0x03, false, true);
    }
    std::vector<std::chrono::milliseconds> pauses;
    while (auto item = control->try_pop())
      if (auto* p = std::get_if<Ctrl::UdpPause>(&item->value)) pauses.push_back(p->hold);
    EXPECT_EQ(pauses, c.pauses);
  }
}

TEST_F(SessionUnits, TheTunnelPumpBatchesAcknowledgementsAndCredit) {
  auto ex = rt_->executor();
  auto [ours, target] = socket_pair(ex);
  auto strand = asio::make_strand(ex);
  auto waker = Waker::create(strand);
  auto control_waker = Waker::create(strand);
  TunnelInboundPump p;
  p.tunnel_id = 7;
  p.inbound = std::make_shared<TunnelInboundQueue>(waker);
  p.waker = waker;
  p.target = std::make_shared<tcp::socket>(std::move(ours));
  p.credit = std::make_shared<HostTunnelCredit>();
  p.credit->queued = 10'000;
  p.close_sent = std::make_shared<std::atomic<bool>>(false);
  p.control = std::make_shared<ControlQueue>(control_waker);
  for (int i = 0; i < 10; ++i) p.inbound->push({HostTunnelInbound::Kind::data, std::vector<std::uint8_t>(100, 'a')});
  p.inbound->push({HostTunnelInbound::Kind::close, {}});
  auto control = p.control;
  auto credit = p.credit;
  rt_->block_on(asio::co_spawn(strand, run_host_tcp_tunnel_inbound_pump(std::move(p)), asio::use_awaitable));
  // One acknowledgement for the batch; 2,560 bytes of credit back (256 per small chunk).
  auto item = control->try_pop();
  ASSERT_TRUE(item);
  const auto& bytes = std::get<Ctrl::Binary>(item->value).bytes;
  auto ack = proto::wire::TunnelAckPacket::decode(bytes);
  ASSERT_TRUE(ack);
  EXPECT_EQ(ack->stream_id, 7u);
  EXPECT_EQ(ack->credit, 1000u);
  EXPECT_FALSE(control->try_pop());
  EXPECT_EQ(credit->queued.load(), 10'000u - 2'560u);
  // The data arrived, then the target's side was shut.
  std::string got(1000, 0);
  boost::system::error_code ec;
  boost::asio::read(target, boost::asio::buffer(got), ec);
  EXPECT_FALSE(ec);
  EXPECT_EQ(got, std::string(1000, 'a'));
  char one;
  EXPECT_EQ(target.read_some(boost::asio::buffer(&one, 1), ec), 0u);
  EXPECT_EQ(ec, boost::asio::error::eof);
}

TEST_F(SessionUnits, AFailedTunnelWriteSendsOneCloseAndAClosedQueueNothing) {
  auto ex = rt_->executor();
  auto strand = asio::make_strand(ex);
  auto waker = Waker::create(strand);
  struct Case {
    bool target_gone;
    bool close_already_sent;
    std::size_t packets;
  } cases[] = {{true, false, 1}, {true, true, 0}, {false, false, 0}};
  for (const auto& c : cases) {
    auto [ours, target] = socket_pair(ex);
    if (c.target_gone) {
      target.set_option(boost::asio::socket_base::linger(true, 0));
      target.close();  // a reset: the pump's writes fail
    }
    TunnelInboundPump p;
    p.tunnel_id = 3;
    p.inbound = std::make_shared<TunnelInboundQueue>(waker);
    p.waker = waker;
    p.target = std::make_shared<tcp::socket>(std::move(ours));
    p.credit = std::make_shared<HostTunnelCredit>();
    p.close_sent = std::make_shared<std::atomic<bool>>(c.close_already_sent);
    p.control = std::make_shared<ControlQueue>(waker);
    if (c.target_gone) {
      // Writes into a reset connection fail within a few chunks.
      for (int i = 0; i < 64; ++i)
        p.inbound->push({HostTunnelInbound::Kind::data, std::vector<std::uint8_t>(65'536, 'b')});
    }
    p.inbound->close();
    auto control = p.control;
    rt_->block_on(asio::co_spawn(strand, run_host_tcp_tunnel_inbound_pump(std::move(p)), asio::use_awaitable));
    std::size_t closes = 0;
    while (auto item = control->try_pop()) {
      const auto& bytes = std::get<Ctrl::Binary>(item->value).bytes;
      if (!bytes.empty() && bytes[0] == 0x32) {
        ++closes;
        EXPECT_EQ(proto::wire::TunnelClosePacket::decode(bytes)->flags, kTunnelCloseReasonWriteFailed);
      }
    }
    EXPECT_EQ(closes, c.packets);
  }
}

TEST(DisconnectGuard, TellsTheTerminalsAlwaysAndTheBackendOnlyOnceAttached) {
  test::TempDir dir("tavo-guard");
  auto terminals = std::make_shared<PtySessionManager>(dir / "tavo-mux",
                                                       std::make_shared<pty::pty_test::FakeBackend>());
  // Each connection alone watches a session that is not persistent: the session ends when
  // the terminals hear that its connection is gone.
  for (const char* conn : {"trps_a", "trps_b"})
    ASSERT_TRUE(terminals->open_terminal(conn, 1, {}, std::make_shared<pty::pty_test::EventLog>()));
  auto backend = std::make_shared<test::FakeHostBackend>();
  backend->pty = terminals;
  { ActiveControllerDisconnectGuard never_attached("trps_a", backend); }
  EXPECT_EQ(terminals->list_terminals().size(), 1u);
  {
    ActiveControllerDisconnectGuard attached("trps_b", backend);
    attached.arm();
  }
  EXPECT_TRUE(terminals->list_terminals().empty());
  EXPECT_EQ(backend->disconnected, std::vector<std::string>{"trps_b"});
}

TEST(PendingHandshake, WithdrawsItsApprovalExactlyOnce) {
  auto backend = std::make_shared<test::FakeHostBackend>();
  {
    PendingHandshakeAuth p;
    p.approval = OpenApproval(backend, "appr-9", {});
    p.cancel_now();
    p.cancel_now();
  }
  {
    PendingHandshakeAuth resolved;
    resolved.approval = OpenApproval(backend, "appr-10", {});
    resolved.mark_resolved();
  }
  {
    PendingHandshakeAuth none;
  }
  EXPECT_EQ(backend->cancelled_approvals, std::vector<std::string>{"appr-9"});
}

// A pending authentication moves whole: every field arrives, the moved-from value withdraws
// nothing, and a value moved over withdraws its own request first.
TEST(PendingHandshake, AMovedValueKeepsEveryField) {
  auto backend = std::make_shared<test::FakeHostBackend>();
  auto filled = [&](std::string id) {
    PendingHandshakeAuth p;
    p.approval = OpenApproval(backend, id, {});
    p.decision.emplace(OneShot<ApprovalDecision>::make().second);
    p.request_id = "req-" + id;
    p.client_id = "client-1";
    p.client_name = "Laptop";
    p.client_platform = "linux";
    p.lease_account_id = "acct-1";
    p.controller_key = "key-1";
    p.trust = false;
    p.deadline = SteadyTime{} + std::chrono::seconds(42);
    return p;
  };
  auto expect_filled = [](const PendingHandshakeAuth& p, std::string_view id) {
    EXPECT_EQ(p.approval.id(), id);
    EXPECT_TRUE(p.decision.has_value());
    EXPECT_EQ(p.request_id, "req-" + std::string(id));
    EXPECT_EQ(p.client_id, "client-1");
    EXPECT_EQ(p.client_name, "Laptop");
    EXPECT_EQ(p.client_platform, "linux");
    EXPECT_EQ(p.lease_account_id, std::optional<std::string>("acct-1"));
    EXPECT_EQ(p.controller_key, std::optional<std::string>("key-1"));
    EXPECT_FALSE(p.trust);
    EXPECT_EQ(p.deadline, SteadyTime{} + std::chrono::seconds(42));
  };
  {
    PendingHandshakeAuth source = filled("appr-1");
    PendingHandshakeAuth moved(std::move(source));
    expect_filled(moved, "appr-1");
    EXPECT_TRUE(source.approval.id().empty());  // NOLINT(bugprone-use-after-move): what stays behind
    PendingHandshakeAuth target = filled("appr-2");
    target = std::move(moved);
    expect_filled(target, "appr-1");
    std::optional<PendingHandshakeAuth> slot;
    slot.emplace(std::move(target));
    expect_filled(*slot, "appr-1");
    EXPECT_EQ(backend->cancelled_approvals, std::vector<std::string>{"appr-2"});
  }
  EXPECT_EQ(backend->cancelled_approvals, (std::vector<std::string>{"appr-2", "appr-1"}));
}

// Sources of the caps on unadmitted peers: an IPv4 address, an IPv6 /64 (one host holds
// a whole /64), every relay leg together; the host-wide cap over all of them.
TEST(SourceLimiter, CountsPerSourceAndHostWideAndReturnsPermitsOnDrop) {
  namespace ip = boost::asio::ip;
  auto addr = [](const char* a) { return PeerAddress(ip::make_address(a)); };
  struct Case {
    const char* what;
    PeerAddress first, second;
    bool same_source;
  } cases[] = {
      {"one IPv4 address", addr("192.168.1.5"), addr("192.168.1.5"), true},
      {"IPv4 neighbours", addr("192.168.1.5"), addr("192.168.1.6"), false},
      {"one IPv6 /64", addr("2001:db8:1:2::1"), addr("2001:db8:1:2:ffff::9"), true},
      {"IPv6 next /64", addr("2001:db8:1:2::1"), addr("2001:db8:1:3::1"), false},
      {"relay legs", std::nullopt, std::nullopt, true},
      {"relay and loopback", std::nullopt, addr("127.0.0.1"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto limiter = SourceLimiter::create(3, 1);
    auto a = limiter->try_acquire(c.first);
    ASSERT_TRUE(a);
    auto b = limiter->try_acquire(c.second);
    EXPECT_EQ(!b, c.same_source);
    a.reset();
    EXPECT_TRUE(limiter->try_acquire(c.first)) << "the dropped permit came back";
  }
  auto limiter = SourceLimiter::create(2, 0);
  auto a = limiter->try_acquire(addr("10.0.0.1"));
  auto b = limiter->try_acquire(addr("10.0.0.2"));
  EXPECT_TRUE(a && b);
  EXPECT_FALSE(limiter->try_acquire(addr("10.0.0.3"))) << "the host-wide cap";
  EXPECT_EQ(limiter->in_use(), 2u);
}

}  // namespace
}  // namespace tavo::remote::server
