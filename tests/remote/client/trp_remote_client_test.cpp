// A live session against the scripted host: keep-alive, the endings, how replies find their
// calls, what the reader keeps, and hosts that misbehave.

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/post.hpp>

#include <set>

#include "client_test_support.hpp"
#include "proto/messages/event_reader.hpp"
#include "proto/messages/request_reader.hpp"
#include "proto/wire/cursor.hpp"
#include "proto/wire/input.hpp"
#include "proto/wire/terminal.hpp"
#include "proto/wire/video.hpp"
#include "remote/client/session_tasks.hpp"
#include "remote/net_profile/profile_store.hpp"
#include "remote/ws/base64.hpp"

namespace tavo::remote::client {
namespace {

using namespace client_test;
namespace pm = proto::messages;
namespace wire = proto::wire;

ConnectRequest short_keepalive(ConnectRequest r) {
  r.timings.keepalive_interval = 50ms;
  r.timings.keepalive_gap = 300ms;
  r.timings.read_idle = 400ms;
  return r;
}

TEST(ControllerSession, KeepAliveHoldsWithAnAnsweringPeerAndEndsWithASilentOne) {
  for (const bool answering : {true, false}) {
    SCOPED_TRACE(answering ? "answering" : "silent");
    ClientHarness h;
    Signal pinged;
    auto host = [&]() -> asio::awaitable<Result<int>> {
      TRY_CO(auto conn, co_await welcomed(h.host(), "host-ka"));
      conn.set_answer_pings(false);
      int pings = 0;
      for (;;) {
        auto frame = co_await conn.recv_frame();
        if (!frame || frame->kind == ws::WsFrameKind::close) co_return pings;
        if (frame->kind != ws::WsFrameKind::ping) continue;
        if (frame->payload != "kp") co_return fail("keep-alive payload " + frame->payload);
        if (++pings == 20) pinged.raise();
        if (answering) TRY_CO_VOID(co_await conn.send_frame(ws::opcode::pong, frame->bytes()));
      }
    };
    auto [hf, s] = h.start_session(host(), short_keepalive(h.request()));
    ASSERT_TRUE(s);
    if (answering) {
      pinged.wait();  // twenty intervals, far beyond the gap
      EXPECT_TRUE(s->is_connected());
      s->disconnect();
    } else {
      h.run(s->subscribe_disconnect().wait());
      EXPECT_FALSE(s->is_connected());
      EXPECT_FALSE(s->was_kicked_by_host());
    }
    auto pings = ClientHarness::get(hf);
    ASSERT_TRUE(pings) << pings.error();
    EXPECT_GE(*pings, answering ? 20 : 1);
  }
}

// A holder may let go of its session after the runtime ended, in either state: the session
// keeps what its strand and wake-up return to as they go.
TEST(ControllerSession, ASessionLetGoAfterItsRuntimeEndedTouchesNothingFreed) {
  for (const bool connected : {true, false}) {
    SCOPED_TRACE(connected ? "connected" : "ended");
    ClientHarness h;
    auto host = [&]() -> asio::awaitable<Result<int>> {
      TRY_CO(auto conn, co_await welcomed(h.host(), "host-late"));
      for (;;) {
        auto frame = co_await conn.recv_frame();
        if (!frame || frame->kind == ws::WsFrameKind::close) co_return 0;
      }
    };
    auto [hf, s] = h.start_session(host(), h.request());
    ASSERT_TRUE(s);
    if (!connected) {
      s->disconnect();
      (void)ClientHarness::get(hf);
    }
    h.end_runtime();
    EXPECT_EQ(s->is_connected(), connected);
    s.reset();  // under the sanitizers, a touch of the ended runtime's memory fails here
  }
}

TEST(ControllerSession, TheHostsProfileTunesOnlyItsOwnSession) {
  ClientHarness h;
  const auto before = net_profile::active_network_profile();
  auto host = [&]() -> asio::awaitable<Result<bool>> {
    TRY_CO(auto accepted, co_await accept_hello(h.host()));
    auto w = accepted.first.welcome("host-profile", test::fresh_host_identity());
    proto::records::DynamicNetworkProfile theirs;
    theirs.relay_parallel_lanes = 2;
    theirs.stun_servers = {"stun.host-chosen.example:3478"};
    w.network_profile = theirs;
    const pm::TrpRpcMessage welcome = std::move(w);
    TRY_CO_VOID(co_await accepted.first.send_event(welcome));
    co_return co_await accepted.first.wait_end();
  };
  auto [hf, s] = h.start_session(host(), h.request());
  ASSERT_TRUE(s);
  EXPECT_EQ(s->network_profile().relay_parallel_lanes, 2);
  EXPECT_EQ(s->network_profile().stun_servers, before.stun_servers) << "a host picks no outside services";
  EXPECT_EQ(net_profile::active_network_profile(), before) << "nothing process-wide follows a host";
  s->disconnect();
  EXPECT_TRUE(ClientHarness::get(hf));
}

TEST(ControllerSession, EveryEndingFailsWaitingCallsAndStaysEnded) {
  enum class Ending { local_disconnect, kicked, transport_lost, host_close };
  struct Case {
    const char* name;
    Ending ending;
    bool close_frame;  // the host receives the controller's Close frame
  };
  const Case cases[] = {
      {"local disconnect", Ending::local_disconnect, true},
      {"kicked by the host", Ending::kicked, false},
      {"transport lost", Ending::transport_lost, false},
      {"host closes", Ending::host_close, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ClientHarness h;
    Signal got_request;
    auto host = [&]() -> asio::awaitable<Result<bool>> {
      TRY_CO(auto conn, co_await welcomed(h.host(), "host-end", "tkt-end"));
      TRY_CO_VOID(co_await conn.recv_request());
      got_request.raise();
      switch (c.ending) {
        case Ending::kicked: {
          const pm::TrpRpcMessage kick = pm::evt::SessionKicked{"kicked_by_owner", "被控端已断开本次远控"};
          TRY_CO_VOID(co_await conn.send_event(kick));
          break;
        }
        case Ending::transport_lost:
          conn.drop();
          co_return false;
        case Ending::host_close:
          TRY_CO_VOID(co_await conn.send_close());
          break;
        case Ending::local_disconnect:
          break;
      }
      co_return co_await conn.wait_end();
    };
    auto [hf, s] = h.start_session(host(), h.request());
    ASSERT_TRUE(s);
    auto& session = *s;
    auto ended = session.subscribe_disconnect();
    EXPECT_FALSE(ended.is_disconnected());
    EXPECT_TRUE(h.controller().tickets.lookup("hid:host-end"));

    const pm::TrpRpcRequest list = pm::req::ListTargets{};
    auto waiting = h.start(session.call_rpc(list, 30));
    got_request.wait();
    if (c.ending == Ending::local_disconnect) session.disconnect();

    auto r = ClientHarness::get(waiting);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "remote connection closed while awaiting RPC");
    h.run(ended.wait());
    EXPECT_FALSE(session.is_connected());
    EXPECT_EQ(h.run(session.call_rpc(list, 1)).error(), "remote peer disconnected");
    EXPECT_EQ(session.send_input_packet({0x0A}).error(), "remote peer disconnected");
    const bool kicked = c.ending == Ending::kicked;
    EXPECT_EQ(session.was_kicked_by_host(), kicked);
    EXPECT_EQ(session.kicked_by_host_reason(),
              kicked ? std::optional<std::string>("被控端已断开本次远控") : std::nullopt);
    EXPECT_EQ(h.controller().tickets.lookup("hid:host-end").has_value(), !kicked);

    auto closed = ClientHarness::get(hf);
    session.disconnect();  // a second ending changes nothing
    EXPECT_EQ(session.was_kicked_by_host(), kicked);
    EXPECT_FALSE(session.is_connected());
    ASSERT_TRUE(closed) << closed.error();
    if (c.close_frame) {
      EXPECT_TRUE(*closed);
    }
    if (c.ending == Ending::kicked) {
      EXPECT_FALSE(*closed) << "a kicked session sends no Close";
    }
  }
}

TEST(ControllerSession, RepliesFindTheirCalls) {
  ClientHarness h;
  std::vector<std::optional<std::uint64_t>> ids;
  auto apps = [](std::string target) -> pm::TrpRpcMessage { return pm::evt::AppsList{std::move(target), {}}; };
  auto progress = [](std::uint8_t pct) -> pm::TrpRpcMessage {
    return pm::evt::AppLaunchProgress{"", "", "booting_vm", pct};
  };
  auto host = [&]() -> asio::awaitable<Result<void>> {
    TRY_CO(auto conn, co_await welcomed(h.host(), "host-replies"));
    auto next = [&]() -> asio::awaitable<Result<std::uint64_t>> {
      TRY_CO(auto r, co_await conn.recv_request());
      ids.push_back(r.second);
      if (!r.second) co_return fail("request without req_id");
      co_return *r.second;
    };
    // A reply without an id completes the only call when it can answer it.
    TRY_CO_VOID(co_await next());
    TRY_CO_VOID(co_await conn.send_event(apps("no-id")));
    // An event that cannot answer the call is not taken for its reply.
    TRY_CO(auto b, co_await next());
    TRY_CO_VOID(co_await conn.send_event(action_ok_event("stray", "push")));
    TRY_CO_VOID(co_await conn.send_event(apps("with-id"), b));
    // With two calls waiting, a reply without an id completes neither.
    TRY_CO(auto c1, co_await next());
    TRY_CO(auto c2, co_await next());
    TRY_CO_VOID(co_await conn.send_event(apps("nobody")));
    TRY_CO_VOID(co_await conn.send_event(apps("id-" + std::to_string(c2)), c2));
    TRY_CO_VOID(co_await conn.send_event(apps("id-" + std::to_string(c1)), c1));
    // A target list without an id refreshes the cache and answers no call.
    TRY_CO(auto d, co_await next());
    pm::evt::TargetsSnapshot pushed;
    pushed.targets.resize(1);
    pushed.targets[0].id = "pushed-display";
    const pm::TrpRpcMessage pushed_event = pushed;
    TRY_CO_VOID(co_await conn.send_event(pushed_event));
    TRY_CO_VOID(co_await conn.send_event(error_event("E_T", "after the push"), d));
    // Progress below 100 % answers nothing; 100 % does.
    TRY_CO(auto e, co_await next());
    TRY_CO_VOID(co_await conn.send_event(progress(50), e));
    TRY_CO_VOID(co_await conn.send_event(progress(100), e));
    // Host errors.
    for (const auto& [code, message] : {std::pair{"", "plain message"}, std::pair{"E_X", "E_X: already coded"},
                                        std::pair{"E_Y", "needs its code"}}) {
      TRY_CO(auto id, co_await next());
      TRY_CO_VOID(co_await conn.send_event(error_event(code, message), id));
    }
    // An answer that cannot be read fails its call.
    TRY_CO(auto f, co_await next());
    TRY_CO_VOID(co_await conn.send_json(R"({"event":"apps_list","data":{"target_id":5},"req_id":)" +
                                        std::to_string(f) + "}"));
    (void)co_await conn.wait_end();
    co_return Result<void>{};
  };
  auto [hf, s] = h.start_session(host(), h.request());
  ASSERT_TRUE(s);
  auto& session = *s;
  const pm::TrpRpcRequest list_apps = pm::req::ListApps{"display-0"};
  auto call = [&](const pm::TrpRpcRequest& r) { return h.run(session.call_rpc(r, 10)); };
  auto target_of = [](const Result<pm::TrpRpcMessage>& r) {
    return r && std::holds_alternative<pm::evt::AppsList>(*r) ? std::get<pm::evt::AppsList>(*r).target_id
                                                               : std::string("?");
  };

  EXPECT_EQ(target_of(call(list_apps)), "no-id");
  EXPECT_EQ(target_of(call(list_apps)), "with-id");
  // Which of the two takes id 3 is up to the runtime; each gets the answer to its own id.
  auto first = h.start(session.call_rpc(list_apps, 10));
  auto second = h.start(session.call_rpc(list_apps, 10));
  std::set<std::string> answered{target_of(ClientHarness::get(first)), target_of(ClientHarness::get(second))};
  EXPECT_EQ(answered, (std::set<std::string>{"id-3", "id-4"}));

  const pm::TrpRpcRequest list_targets = pm::req::ListTargets{};
  EXPECT_EQ(call(list_targets).error(), "E_T: after the push") << "the push answered no call";
  ASSERT_EQ(session.cached_targets().size(), 1U);
  EXPECT_EQ(session.cached_targets()[0].id, "pushed-display");

  const pm::TrpRpcRequest ensure = pm::req::EnsureAppReady{"display-0", "com.example", std::nullopt};
  auto ready = call(ensure);
  ASSERT_TRUE(ready) << ready.error();
  EXPECT_EQ(std::get<pm::evt::AppLaunchProgress>(*ready).progress_pct, 100);

  EXPECT_EQ(call(list_apps).error(), "plain message");
  EXPECT_EQ(call(list_apps).error(), "E_X: already coded");
  EXPECT_EQ(call(list_apps).error(), "E_Y: needs its code");
  auto unreadable = call(list_apps);
  ASSERT_FALSE(unreadable);
  EXPECT_TRUE(unreadable.error().starts_with("unreadable reply from host: invalid type: integer `5`"))
      << unreadable.error();
  EXPECT_TRUE(session.is_connected()) << "an unreadable event does not end the session";

  session.disconnect();
  ASSERT_TRUE(ClientHarness::get(hf));
  std::vector<std::optional<std::uint64_t>> expected;
  for (std::uint64_t i = 1; i <= 10; ++i) expected.emplace_back(i);
  std::sort(ids.begin(), ids.end());  // the two concurrent calls may arrive either way round
  EXPECT_EQ(ids, expected) << "request ids count from 1";
}

// Chunks of the largest size cross the session whole both ways, between small calls: the
// records that carry them are sealed and opened off the session's strand.
TEST(ControllerSession, TheLargestChunksCrossWholeBothWays) {
  ClientHarness h;
  std::string bytes(2'097'152, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 13 + i / 1021);
  const std::string text = ws::base64_encode(bytes);
  std::vector<std::string> seen;  // what the host read, in order
  auto host = [&]() -> asio::awaitable<Result<void>> {
    TRY_CO(auto conn, co_await welcomed(h.host(), "host-large"));
    for (int i = 0; i < 4; ++i) {
      TRY_CO(auto r, co_await conn.recv_request());
      if (const auto* up = std::get_if<pm::req::UploadPackageChunk>(&r.first)) {
        seen.push_back(up->data_base64 == text ? "chunk" : "changed chunk");
        TRY_CO_VOID(co_await conn.send_event(pm::evt::DownloadChunk{"t", up->offset, true, text}, r.second));
      } else {
        seen.push_back("small");
        TRY_CO_VOID(co_await conn.send_event(pm::evt::AppsList{"display-0", {}}, r.second));
      }
    }
    (void)co_await conn.wait_end();
    co_return Result<void>{};
  };
  auto [hf, s] = h.start_session(host(), h.request());
  ASSERT_TRUE(s);
  auto& session = *s;
  const pm::TrpRpcRequest small = pm::req::ListApps{"display-0"};
  for (const std::uint64_t offset : {0u, 2'097'152u}) {
    ASSERT_TRUE(h.run(session.call_rpc(small, 10)));
    const pm::TrpRpcRequest big = pm::req::UploadPackageChunk{"up", offset, text};
    auto answer = h.run(session.call_rpc(big, 10));
    ASSERT_TRUE(answer) << answer.error();
    const auto* chunk = std::get_if<pm::evt::DownloadChunk>(&*answer);
    ASSERT_TRUE(chunk);
    EXPECT_EQ(chunk->offset, offset);
    EXPECT_TRUE(chunk->data_base64 == text) << "the answer's chunk arrives unchanged";
  }
  session.disconnect();
  ASSERT_TRUE(ClientHarness::get(hf));
  EXPECT_EQ(seen, (std::vector<std::string>{"small", "chunk", "small", "chunk"}));
}

TEST(ControllerSession, AnAbandonedCallLeavesNoWaiterBehind) {
  ClientHarness h;
  Signal first_seen;
  auto host = [&]() -> asio::awaitable<Result<void>> {
    TRY_CO(auto conn, co_await welcomed(h.host(), "host-abandon"));
    TRY_CO_VOID(co_await conn.recv_request());  // the call its caller gives up on
    first_seen.raise();
    TRY_CO_VOID(co_await conn.recv_request());
    // Without an id this reaches a call only when it is the only one waiting.
    const pm::TrpRpcMessage apps = pm::evt::AppsList{"display-0", {}};
    TRY_CO_VOID(co_await conn.send_event(apps));
    (void)co_await conn.wait_end();
    co_return Result<void>{};
  };
  auto [hf, s] = h.start_session(host(), h.request());
  ASSERT_TRUE(s);
  auto& session = *s;
  const pm::TrpRpcRequest list_apps = pm::req::ListApps{"display-0"};

  auto strand = h.strand();
  asio::cancellation_signal give_up;
  auto abandoned = asio::co_spawn(strand, session.call_rpc(list_apps, 30),
                                  asio::bind_cancellation_slot(give_up.slot(), asio::use_future));
  first_seen.wait();
  asio::post(strand, [&] { give_up.emit(asio::cancellation_type::terminal); });
  ASSERT_EQ(abandoned.wait_for(10s), std::future_status::ready);
  try {
    (void)abandoned.get();
  } catch (const std::exception&) {
    // How the abandoned call ends does not matter; only that it leaves nothing behind.
  }
  auto second = h.run(session.call_rpc(list_apps, 10));
  ASSERT_TRUE(second) << second.error();
  EXPECT_TRUE(std::holds_alternative<pm::evt::AppsList>(*second));
  session.disconnect();
  ASSERT_TRUE(ClientHarness::get(hf));
}

TEST(ControllerSession, PushesAndPacketsFillTheReadersCaches) {
  ClientHarness h;
  std::vector<std::string> later_requests;
  std::vector<test::RecordedFrame> frames;
  auto host = [&]() -> asio::awaitable<Result<void>> {
    TRY_CO(auto conn, co_await welcomed(h.host(), "host-cache"));
    TRY_CO(auto call, co_await conn.recv_request());
    // 1,030 chunks of terminal 7: the oldest six make room.
    for (std::uint64_t i = 0; i < 1030; ++i) {
      std::array<std::uint8_t, 16> out{};
      const std::uint8_t byte = static_cast<std::uint8_t>(i);
      auto n = wire::encode_term_data(7, i, std::span(&byte, 1), out);
      TRY_CO_VOID(co_await conn.send_packet(std::span(out).first(*n)));
    }
    for (std::uint32_t seq : {1U, 2U}) {
      const auto ack = wire::InputAckPacket::encode(wire::InputAckPacket{seq, wire::InputAckStatus::Applied, 3});
      TRY_CO_VOID(co_await conn.send_packet(ack));
    }
    const auto cursor = wire::CursorShapeSync::encode(wire::CursorShapeSync{wire::CursorShapeKind::Text, true, 9});
    TRY_CO_VOID(co_await conn.send_packet(cursor));
    for (const char* text : {"a", "a", "b"}) {
      const pm::TrpRpcMessage clip = pm::evt::ClipboardData{"display-0", text};
      TRY_CO_VOID(co_await conn.send_event(clip));
    }
    // Two pushes of 600 KiB on one loopback tunnel: more than the 1 MiB it may hold.
    const std::string chunk = ws::base64_encode(std::string(600 * 1024, 'x'));
    for (int i = 0; i < 2; ++i) {
      const pm::TrpRpcMessage data = pm::evt::LoopbackTunnelData{"tun-1", chunk, false};
      TRY_CO_VOID(co_await conn.send_event(data));
    }
    // The overflow closes the tunnel with the host.
    TRY_CO(auto close, co_await conn.recv_json());
    later_requests.push_back(close);
    const std::array<std::uint8_t, 2> hi{'h', 'i'};
    TRY_CO_VOID(co_await conn.send_frame(ws::opcode::ping, hi));
    // The answer to the ping is read before the call's reply goes: the test lets go of the
    // session once it has the reply, which may drop a pong still queued behind it.
    for (;;) {
      TRY_CO(auto f, co_await conn.recv_frame());
      if (f.kind == ws::WsFrameKind::pong) break;
    }
    TRY_CO_VOID(co_await conn.send_event(action_ok_event("list_apps", "synced"), call.second));
    (void)co_await conn.wait_end();
    frames = conn.received();
    co_return Result<void>{};
  };
  auto [hf, s] = h.start_session(host(), h.request());
  ASSERT_TRUE(s);
  auto& session = *s;
  const pm::TrpRpcRequest list_apps = pm::req::ListApps{"display-0"};
  ASSERT_TRUE(h.run(session.call_rpc(list_apps, 10)));  // every push before the reply is in

  auto output = session.take_terminal_output(7);
  ASSERT_EQ(output.size(), 1024U);
  EXPECT_EQ(output.front().first, 6U);
  EXPECT_EQ(output.back().first, 1029U);
  EXPECT_GT(session.terminal_events_seen(), 0U);
  EXPECT_TRUE(session.take_terminal_output(7).empty());
  EXPECT_EQ(session.latest_input_ack().first, 2U);
  EXPECT_EQ(session.latest_input_ack().second->input_seq, 2U);
  EXPECT_EQ(session.media().latest_cursor_shape().kind, wire::CursorShapeKind::Text);
  EXPECT_EQ(session.pushed_clipboard(), (std::pair<std::uint64_t, std::string>{2, "b"}));
  auto tunnel = session.take_loopback_tunnel_data("tun-1");
  ASSERT_FALSE(tunnel);
  EXPECT_EQ(error_code(tunnel.error()), "LOOPBACK_TUNNEL_OVERFLOW");
  session.disconnect();
  ASSERT_TRUE(ClientHarness::get(hf));

  ASSERT_EQ(later_requests.size(), 1U);
  auto close = pm::read_request(later_requests[0]);
  ASSERT_TRUE(close) << close.error();
  EXPECT_EQ(std::get<pm::req::CloseLoopbackTunnel>(*close).tunnel_id, "tun-1");
  EXPECT_TRUE(std::any_of(frames.begin(), frames.end(), [](const test::RecordedFrame& f) {
    return f.kind == ws::WsFrameKind::pong && f.payload == "hi";
  })) << "a host ping is answered with its payload";
}

TEST(ControllerSession, AMisbehavingHostEndsTheSession) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> raw;  // written as they are after the welcome
  };
  // A binary frame announcing 64 MiB: refused from its header, nothing is claimed.
  std::vector<std::uint8_t> huge{0x82, 127, 0, 0, 0, 0, 0x04, 0, 0, 0};
  const Case cases[] = {
      {"text frame on a sealed session", {0x81, 2, '{', '}'}},
      {"frame over the size limit", huge},
      {"record that does not open", {0x82, 30, 0x7F, 9, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                     0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"reserved bits", {0xF2, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ClientHarness h;
    auto host = [&]() -> asio::awaitable<Result<bool>> {
      TRY_CO(auto conn, co_await welcomed(h.host(), "host-bad"));
      TRY_CO_VOID(co_await conn.recv_request());
      TRY_CO_VOID(co_await conn.send_raw(c.raw));
      co_return co_await conn.wait_end();
    };
    auto [hf, s] = h.start_session(host(), h.request());
    ASSERT_TRUE(s);
    const pm::TrpRpcRequest list = pm::req::ListTargets{};
    auto r = h.run(s->call_rpc(list, 10));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "remote connection closed while awaiting RPC");
    h.run(s->subscribe_disconnect().wait());
    EXPECT_FALSE(s->is_connected());
    EXPECT_TRUE(ClientHarness::get(hf));
  }
}

TEST(ControllerSession, KeyframeWatchdogAsksFiveTimesPerSubscription) {
  ClientHarness h;
  Signal five, ten;
  std::vector<wire::VideoFrameAck> acks;
  auto host = [&]() -> asio::awaitable<Result<void>> {
    TRY_CO(auto conn, co_await welcomed(h.host(), "host-kf"));
    for (;;) {
      auto record = co_await conn.recv_record();
      if (!record) break;
      if (record->kind != 2) continue;
      auto ack = wire::VideoFrameAck::decode(
          std::span(reinterpret_cast<const std::uint8_t*>(record->plain.data()), record->plain.size()));
      if (!ack || record->plain[0] != 0x11) co_return fail("not a video acknowledgement");
      acks.push_back(*ack);
      if (acks.size() == 5) five.raise();
      if (acks.size() == 10) ten.raise();
    }
    co_return Result<void>{};
  };
  auto [hf, s] = h.start_session(host(), h.request());
  ASSERT_TRUE(s);
  auto& session = *s;
  detail::start_keyframe_watchdog(s, h.strand(), 10ms);
  session.set_stream_subscription("display-0");
  five.wait();
  session.set_stream_subscription("display-1");
  ten.wait();
  session.disconnect();
  ASSERT_TRUE(ClientHarness::get(hf));
  ASSERT_EQ(acks.size(), 10U) << "five requests per subscription, never more";
  for (const auto& a : acks) EXPECT_EQ(a.flags, 0x03);
}

// A host that resets the connection right after its last words, while we keep writing:
// our write may fail before our reader reaches the kick, which is still read and counted.
TEST(ControllerSession, AKickBeforeTheHostResetsIsAKickEvenWhenAWriteFailsFirst) {
  for (int i = 0; i < 20; ++i) {
    SCOPED_TRACE(i);
    ClientHarness h;
    auto host = [&]() -> asio::awaitable<Result<void>> {
      TRY_CO(auto conn, co_await welcomed(h.host(), "host-reset"));
      // A backlog for our reader, then the kick; all of it on our side before the reset.
      const std::vector<std::uint8_t> backlog(16 * 1024, 0xEE);
      for (int k = 0; k < 64; ++k) TRY_CO_VOID(co_await conn.send_packet(backlog));
      const pm::TrpRpcMessage kick = pm::evt::SessionKicked{"kicked_by_owner", "host user ended it"};
      TRY_CO_VOID(co_await conn.send_event(kick));
      if (!co_await conn.wait_sent()) co_return fail("the host's bytes were not sent");
      conn.drop();
      co_return Result<void>{};
    };
    auto [hf, s] = h.start_session(host(), h.request());
    ASSERT_TRUE(s);
    for (int k = 0; k < 20000 && s->is_connected(); ++k) (void)s->send_input_packet(std::vector<std::uint8_t>(64, 0x0A));
    h.run(s->subscribe_disconnect().wait());
    auto hosted = ClientHarness::get(hf);
    ASSERT_TRUE(hosted) << hosted.error();
    EXPECT_TRUE(s->was_kicked_by_host());
    EXPECT_EQ(s->kicked_by_host_reason(), std::optional<std::string>("host user ended it"));
    EXPECT_FALSE(s->is_connected());
  }
}

// The reader may still find the host's kick after the user ended the session (the host
// kicked everyone as the user's Close went out): the session was the user's to end.
TEST(ControllerSession, OnlyAKickBeforeTheUsersOwnDisconnectCounts) {
  struct Case {
    const char* name;
    bool user_first;
  };
  for (const Case c : {Case{"kick, then disconnect", false}, Case{"disconnect, then kick", true}}) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    detail::SessionCore core(asio::make_strand(io), 0, {});
    if (c.user_first) core.end_from_user();
    core.record_kick("host user ended it");
    if (!c.user_first) core.end_from_user();
    EXPECT_EQ(core.kicked(), !c.user_first);
    EXPECT_EQ(core.kick_reason(), c.user_first ? std::nullopt : std::optional<std::string>("host user ended it"));
    EXPECT_FALSE(core.connected());
  }
}

}  // namespace
}  // namespace tavo::remote::client
