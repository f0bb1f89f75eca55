// The small rules of the connect road and the session, each a table.

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include "proto/messages/event.hpp"
#include "proto/messages/request.hpp"
#include "proto/wire/le.hpp"
#include "remote/client/connect.hpp"
#include "remote/client/handshake_error.hpp"
#include "remote/client/pointer_merge.hpp"
#include "remote/client/reply_kinds.hpp"
#include "remote/client/rpc_waiters.hpp"
#include "remote/client/session_tasks.hpp"

namespace tavo::remote::client {
namespace {

namespace pm = proto::messages;
using namespace std::chrono_literals;

TEST(ClientRules, HandshakeReplyBoundFollowsTheAddress) {
  struct Case {
    const char* address;
    bool relay;
    std::chrono::milliseconds bound;
  };
  const Case cases[] = {
      {"192.168.1.20:17582", false, 4s},
      {"10.0.0.5:17582", false, 4s},
      {"127.0.0.1:17582", false, 4s},
      {"[::1]:17582", false, 4s},
      {" ws://ws://192.168.1.20:17582/trp ", false, 4s},
      {"8.8.8.8:17582", false, 8s},
      {"[2001:db8::1]:17582", false, 8s},
      {"[fd00::1]:17582", false, 8s},
      {"host.example:17582", false, 8s},
      {"192.168.1.20", false, 8s},
      {"192.168.1.20:17582", true, 15s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    EXPECT_EQ(e2ee_reply_bound(c.address, c.relay, ClientTimings{}), c.bound);
  }
}

TEST(ClientRules, HostErrorsOnTheConnectRoad) {
  struct Case {
    const char* code;
    const char* message;
    const char* text;
  };
  const Case cases[] = {
      {"unauthorized", "authenticate via Hello", "authenticate via Hello"},
      {"rate_limited", "locked for 30 s", "rate_limited: locked for 30 s"},
      {"  ", " a message ", "a message"},
      {"pin_or_token_required", "pin_or_token_required: 请输入被控端安全码或连接密码",
       "pin_or_token_required: 请输入被控端安全码或连接密码"},
      {" manual_rejected ", " 被控端已拒绝 ", "manual_rejected: 被控端已拒绝"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(format_handshake_rpc_error(c.code, c.message), c.text);
  }
}

TEST(ClientRules, RepliesWithoutIdMatchTheirRequest) {
  auto req = [](pm::TrpRpcRequest r) { return r.index(); };
  auto ev = [](pm::TrpRpcMessage m) { return m.index(); };
  struct Case {
    std::size_t request;
    std::size_t event;
    bool possible;
  };
  const Case cases[] = {
      {req(pm::req::ListTargets{}), ev(pm::evt::TargetsSnapshot{}), true},
      {req(pm::req::ListTargets{}), ev(pm::evt::ActionOk{}), false},
      {req(pm::req::GetClipboard{}), ev(pm::evt::ClipboardData{}), true},
      {req(pm::req::GetClipboard{}), ev(pm::evt::Error{}), true},
      {req(pm::req::StatFile{}), ev(pm::evt::ActionOk{}), false},
      {req(pm::req::SetDisplayResolution{}), ev(pm::evt::ActionOk{}), true},
      {req(pm::req::OpenTcpTunnel{}), ev(pm::evt::TcpTunnelOpened{}), true},
      {req(pm::req::OpenTcpTunnel{}), ev(pm::evt::SessionKicked{}), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(pm::kRequestMethods[c.request]) + " <- " +
                 std::string(pm::kEventTags[c.event]));
    EXPECT_EQ(is_possible_reply(c.request, c.event), c.possible);
  }
}

// A resolution change is answered twice under one id: the new target list, then the
// acknowledgement the call waits for.
TEST(ClientRules, AResolutionChangeWaitsPastItsTargetListForTheAcknowledgement) {
  boost::asio::io_context io;
  RpcWaiters waiters;
  const auto set = pm::TrpRpcRequest(pm::req::SetDisplayResolution{}).index();
  const auto list = pm::TrpRpcRequest(pm::req::ListTargets{}).index();
  auto resize = waiters.add(7, set, io.get_executor());
  auto listing = waiters.add(8, list, io.get_executor());
  const auto snapshot = pm::TrpRpcMessage(pm::evt::TargetsSnapshot{});
  waiters.deliver(7, snapshot.index(), snapshot);
  EXPECT_FALSE(resize.try_receive());
  waiters.deliver(8, snapshot.index(), snapshot);  // the list is the answer of a listing
  ASSERT_TRUE(listing.try_receive());
  const auto ok = pm::TrpRpcMessage(pm::evt::ActionOk{});
  waiters.deliver(7, ok.index(), ok);
  const auto got = resize.try_receive();
  ASSERT_TRUE(got && *got);
  EXPECT_TRUE(std::holds_alternative<pm::evt::ActionOk>(**got));
  // A failure still ends the call at once.
  auto failing = waiters.add(9, set, io.get_executor());
  waiters.deliver(9, snapshot.index(), std::unexpected(std::string("unreadable")));
  ASSERT_TRUE(failing.try_receive());
}

std::vector<std::uint8_t> pointer(std::uint8_t mode, std::uint8_t buttons, std::int32_t a, std::int32_t b) {
  std::vector<std::uint8_t> p(11);
  p[0] = 6;
  p[1] = mode;
  p[2] = buttons;
  proto::wire::le::put32(p.data() + 3, static_cast<std::uint32_t>(a));
  proto::wire::le::put32(p.data() + 7, static_cast<std::uint32_t>(b));
  return p;
}

TEST(ClientRules, QueuedPointerMovesMerge) {
  struct Case {
    const char* name;
    std::vector<std::vector<std::uint8_t>> queue;
    std::vector<std::uint8_t> sent;  // the held packet after merging
    std::size_t merged;               // packets merged into it
  };
  const std::int32_t max = 2'147'483'647;
  const std::vector<std::uint8_t> key{2, 4, 0, 1};
  const Case cases[] = {
      {"relative moves add", {pointer(1, 0, 10, 0), pointer(1, 0, 5, -3), pointer(1, 0, -2, 0)},
       pointer(1, 0, 13, -3), 2},
      {"absolute moves take the last position", {pointer(0, 1, 10, 10), pointer(0, 1, 50, 60)},
       pointer(0, 1, 50, 60), 1},
      {"sums saturate", {pointer(1, 0, max - 1, -max), pointer(1, 0, 5, -5)}, pointer(1, 0, max, -max - 1), 1},
      {"a click stops the merge", {pointer(1, 0, 1, 1), pointer(1, 1, 1, 1)}, pointer(1, 0, 1, 1), 0},
      {"a key stops the merge", {pointer(1, 0, 1, 1), key, pointer(1, 0, 1, 1)}, pointer(1, 0, 1, 1), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto held = c.queue[0];
    std::size_t merged = 0;
    for (std::size_t i = 1; i < c.queue.size() && try_coalesce_pointer_mouse(held, c.queue[i]); ++i) ++merged;
    EXPECT_EQ(held, c.sent);
    EXPECT_EQ(merged, c.merged);
  }
  EXPECT_FALSE(is_pointer_packet(std::vector<std::uint8_t>(12, 6)));
}

TEST(ClientRules, KeyframeWatchAsksFiveTimesPerSubscription) {
  detail::KeyframeWatch w;
  const std::optional<std::string> a = "display-a", b = "display-b", none;
  EXPECT_FALSE(w.tick(none, false, false));
  EXPECT_FALSE(w.tick(a, false, false)) << "the first sight of a subscription only remembers it";
  int asked = 0;
  for (int i = 0; i < 8; ++i) asked += w.tick(a, false, false);
  EXPECT_EQ(asked, 5);
  EXPECT_FALSE(w.tick(b, false, false));
  asked = 0;
  for (int i = 0; i < 8; ++i) asked += w.tick(b, false, false);
  EXPECT_EQ(asked, 5);
  detail::KeyframeWatch quiet;
  quiet.tick(a, false, false);
  EXPECT_FALSE(quiet.tick(a, true, false)) << "the fast path is up";
  EXPECT_FALSE(quiet.tick(a, false, true)) << "video has arrived";
}

#ifndef NDEBUG
// The connection's state belongs to the session's strand: touching it anywhere else stops
// a debug or sanitizer build at once instead of racing.
TEST(ClientRulesDeathTest, ConnectionStateIsTouchedOnlyOnItsStrand) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  boost::asio::io_context io;
  const boost::asio::any_io_executor strand = boost::asio::make_strand(boost::asio::any_io_executor(io.get_executor()));
  detail::ConnectionState state(strand);
  bool touched = false;
  boost::asio::post(strand, [&] {
    state.mark_received();
    touched = state.since_received() >= std::chrono::steady_clock::duration::zero();
  });
  io.run();
  EXPECT_TRUE(touched);
  EXPECT_DEATH(state.mark_received(), "touched off its strand");
  EXPECT_DEATH((void)state.since_received(), "touched off its strand");
}
#endif

TEST(ClientRules, PinnedHostKeyComparison) {
  boost::asio::io_context io;
  detail::HandshakeState hs;
  hs.strand = boost::asio::make_strand(io);
  pm::evt::Welcome with_key;
  with_key.host_id = "h";
  with_key.host_identity_pubkey_hex = std::string(64, 'a');
  pm::evt::Welcome without_key = with_key;
  without_key.host_identity_pubkey_hex.reset();
  detail::SessionInit keyed{&hs, &with_key}, keyless{&hs, &without_key};
  auto s = detail::build_session(keyed)->session;
  auto bare = detail::build_session(keyless)->session;
  struct Case {
    const TrpRemoteClient* session;
    std::string pinned;
    std::string error;  // empty: success
  };
  const Case cases[] = {
      {s.get(), " " + std::string(64, 'A') + " ", ""},
      {s.get(), "   ", ""},
      {bare.get(), "  ", ""},
      {bare.get(), std::string(64, 'a'), "HOST_IDENTITY_MISMATCH: host did not present an Ed25519 identity signature"},
      {s.get(), std::string(64, 'B'),
       "HOST_IDENTITY_MISMATCH: expected pinned host key " + std::string(64, 'b') + ", got " + std::string(64, 'a')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pinned);
    auto r = c.session->verify_pinned_host_identity(c.pinned);
    EXPECT_EQ(r ? std::string() : r.error(), c.error);
  }
}

}  // namespace
}  // namespace tavo::remote::client
