#include "app/commands/live_view.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <tuple>
#include <vector>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "app/commands/answers.hpp"
#include "app/state/nic_hash.hpp"
#include "app/state/remote_app_state.hpp"
#include "live_command_fixture.hpp"
#include "remote/client/trp_remote_client.hpp"

namespace tavo::app::commands {
namespace {

using proto::records::RemoteTargetSummary;

class LiveViewTest : public test::LiveCommandFixture {
 protected:
  // The frame server's port as the starter hands it out; how often it was asked.
  void serve_frames_on(std::uint16_t port) {
    handles_->set_frame_server_starter([this, port](const std::shared_ptr<RemoteAppState>&) {
      ++starts_;
      return port;
    });
  }

  boost::json::object ticket_for(std::string_view host_id_json) {
    const std::string payload = std::string(R"({"hostId":)") + std::string(host_id_json) + "}";
    return boost::json::parse(call("issue_remote_frame_ws_ticket", payload)).as_object();
  }

  std::vector<std::uint8_t> frame(std::string_view payload) {
    auto r = run("poll_remote_frame", payload);
    EXPECT_TRUE(r.has_value());
    if (!r) return {};
    auto* bytes = std::get_if<std::vector<std::uint8_t>>(&*r);
    EXPECT_NE(bytes, nullptr) << "a frame poll answers bytes, not JSON";
    return bytes ? *bytes : std::vector<std::uint8_t>{};
  }

  boost::json::object meta(std::string_view host_id, std::uint64_t since) {
    const std::string got = call("poll_remote_live_meta", R"({"hostId":")" + std::string(host_id) +
                                                              R"(","sinceClipboardSeq":)" + std::to_string(since) + "}");
    EXPECT_TRUE(got.starts_with("{")) << got;
    return got.starts_with("{") ? boost::json::parse(got).as_object() : boost::json::object{};
  }

  int starts_ = 0;
};

TEST_F(LiveViewTest, TicketsAreBoundToTheTrimmedHostAndAdmitOneConnectionEach) {
  serve_frames_on(4242);
  auto blank = ticket_for(R"(" \t ")");
  EXPECT_EQ(boost::json::serialize(blank), R"({"port":4242,"ticket":""})");

  // The host need not be connected: it is checked when the ticket is redeemed.
  auto first = ticket_for(R"("  h1 ")");
  auto second = ticket_for(R"("h1")");
  EXPECT_EQ(first.at("port"), 4242);
  const std::string a(first.at("ticket").as_string()), b(second.at("ticket").as_string());
  EXPECT_EQ(a.size(), 32u);
  EXPECT_NE(a, b);
  EXPECT_EQ(state().frame_ws_tickets->consume(b), "h1");
  EXPECT_EQ(state().frame_ws_tickets->consume(a), "h1");
  EXPECT_EQ(state().frame_ws_tickets->consume(a), std::nullopt);
  EXPECT_EQ(starts_, 1) << "a running server is not started again";
  EXPECT_EQ(state().frame_ws_port.load(), 4242);
}

TEST_F(LiveViewTest, ATicketWithoutAServerIsEmptyAndTheStartIsTriedAgain) {
  serve_frames_on(0);
  EXPECT_EQ(boost::json::serialize(ticket_for(R"("h1")")), R"({"port":0,"ticket":""})");
  EXPECT_EQ(boost::json::serialize(ticket_for(R"("h1")")), R"({"port":0,"ticket":""})");
  EXPECT_EQ(starts_, 2);
  EXPECT_EQ(state().frame_ws_port.load(), 0);
}

TEST_F(LiveViewTest, AFramePollAnswersThePictureOnlyWhenItIsNewToTheCaller) {
  EXPECT_TRUE(frame(R"({"hostId":"nobody","lastSeq":0})").empty());

  auto client = connect_as("h1");
  const std::vector<std::uint8_t> pixels = {1, 2, 3, 4, 5, 6, 7, 8};
  client->media().frame_store()->store(
      remote::frame_ws::RemoteRgbaFrame{std::make_shared<const std::vector<std::uint8_t>>(pixels), 2, 1, 7, 0});
  EXPECT_TRUE(frame(R"({"hostId":"h1","lastSeq":7})").empty());
  const auto packet = frame(R"({"hostId":"h1","lastSeq":6})");
  const std::vector<std::uint8_t> want = {2, 0, 0, 0, 1, 0, 0, 0, 7, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8};
  EXPECT_EQ(packet, want);

  client->disconnect();
  EXPECT_TRUE(frame(R"({"hostId":"h1","lastSeq":0})").empty()) << "a host that is gone has nothing new";
}

TEST_F(LiveViewTest, LiveMetaReportsTheSessionInTheViewsKeyOrder) {
  auto client = connect_as("h1");
  client->media().set_cursor_shape({proto::wire::CursorShapeKind::Text, false, 9});
  proto::wire::QosPipelineTelemetry t;
  t.flags = proto::wire::QosPipelineTelemetry::kFlagFecActive;
  t.quality_tier = 3;
  t.fec_group = 2;
  t.capture_time = 123;
  t.encode_time = 45;
  t.pacer_time = 6;
  client->media().set_pipeline_telemetry(t);
  client->media().count_recovered_frame();

  // The fast path's probes and the host's target list go on beside the call: a live value
  // is the one read just before the call or just after it.
  const auto live = [&] {
    return std::tuple(client->live_rtt_ms(), client->is_udp_active(), targets_hash(client->cached_targets()));
  };
  const auto before = live();
  const auto m = meta("h1", 5);
  const auto after = live();
  const auto one_of = [](const auto& got, const auto& a, const auto& b) { return got == a || got == b; };
  std::vector<std::string> keys;
  for (const auto& kv : m) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"cursor_css", "cursor_visible", "clipboard_seq", "clipboard_text",
                                            "live_rtt_ms", "udp_active", "transport_kind", "addr", "local_nic_hash",
                                            "capture_ms", "encode_ms", "pacer_ms", "decode_ms", "fec_active",
                                            "fec_recovered", "quality_tier", "session_state", "targets_hash"}));
  EXPECT_EQ(m.at("cursor_css"), "text");
  EXPECT_EQ(m.at("cursor_visible"), false);
  // Nothing pushed after the caller's sequence number: the caller's number comes back.
  EXPECT_EQ(m.at("clipboard_seq"), 5);
  EXPECT_TRUE(m.at("clipboard_text").is_null());
  EXPECT_TRUE(one_of(m.at("live_rtt_ms").to_number<std::uint32_t>(), std::get<0>(before), std::get<0>(after)))
      << m.at("live_rtt_ms");
  EXPECT_TRUE(one_of(m.at("udp_active").as_bool(), std::get<1>(before), std::get<1>(after))) << m.at("udp_active");
  EXPECT_EQ(m.at("transport_kind"), "direct_p2p");
  EXPECT_EQ(m.at("addr"), boost::json::value(client->address()));
  EXPECT_EQ(m.at("local_nic_hash").to_number<std::uint64_t>(), compute_local_nic_hash_uncached());
  EXPECT_EQ(m.at("capture_ms").to_number<double>(), 12.3);
  EXPECT_EQ(m.at("encode_ms").to_number<double>(), 4.5);
  EXPECT_EQ(m.at("pacer_ms").to_number<double>(), 0.6);
  EXPECT_EQ(m.at("decode_ms").to_number<double>(), 0.0);
  EXPECT_EQ(m.at("fec_active"), true);
  EXPECT_EQ(m.at("fec_recovered"), 1);
  EXPECT_EQ(m.at("quality_tier"), 3);
  EXPECT_EQ(m.at("session_state"), "connected");
  EXPECT_TRUE(one_of(m.at("targets_hash").to_number<std::uint64_t>(), std::get<2>(before), std::get<2>(after)))
      << m.at("targets_hash");
}

TEST_F(LiveViewTest, LiveMetaNamesTheCursorAndTheSessionState) {
  auto client = connect_as("h1");
  using K = proto::wire::CursorShapeKind;
  using T = proto::wire::QosPipelineTelemetry;
  struct Case {
    K kind;
    std::uint8_t flags;
    const char* css;
    const char* state;
  };
  constexpr Case kCases[] = {
      {K::Hidden, 0, "none", "connected"},
      {K::Invisible, T::kFlagStill, "none", "still"},
      {K::NotAllowed, T::kFlagDegraded | T::kFlagStill, "not-allowed", "degraded"},
      {K::Default, T::kFlagDegraded, "default", "degraded"},
  };
  for (const auto& c : kCases) {
    client->media().set_cursor_shape({c.kind, true, 0});
    T t;
    t.flags = c.flags;
    client->media().set_pipeline_telemetry(t);
    const auto m = meta("h1", 0);
    EXPECT_EQ(m.at("cursor_css"), c.css) << c.css;
    EXPECT_EQ(m.at("session_state"), c.state) << c.state;
  }
}

TEST_F(LiveViewTest, LiveMetaOfAHostThatIsGoneFailsWithTheLookupText) {
  EXPECT_EQ(call("poll_remote_live_meta", R"({"hostId":"h1","sinceClipboardSeq":0})"), "ERR host 'h1' is not connected");
  auto client = connect_as("h1");
  client->disconnect();
  EXPECT_EQ(call("poll_remote_live_meta", R"({"hostId":"h1","sinceClipboardSeq":0})"), "ERR host 'h1' disconnected");
  EXPECT_EQ(call("poll_remote_live_meta", R"({"hostId":"h1","sinceClipboardSeq":0})"), "ERR host 'h1' is not connected");
  EXPECT_EQ(call("poll_remote_live_meta", R"({"hostId":"h1","sinceClipboardSeq":1.5})"),
            "ERR invalid args `sinceClipboardSeq` for command `poll_remote_live_meta`: invalid type: floating point "
            "`1.5`, expected u64");
}

TEST(LiveMetaRecord, TimesThatAreNotFiniteAnswerNull) {
  RemoteSessionLiveMeta m;
  m.capture_ms = std::numeric_limits<float>::quiet_NaN();
  m.encode_ms = std::numeric_limits<float>::infinity();
  m.pacer_ms = -std::numeric_limits<float>::infinity();
  m.decode_ms = 2.5F;
  m.clipboard_text = "copied";
  const auto v = record_value(m).as_object();
  EXPECT_TRUE(v.at("capture_ms").is_null());
  EXPECT_TRUE(v.at("encode_ms").is_null());
  EXPECT_TRUE(v.at("pacer_ms").is_null());
  EXPECT_EQ(v.at("decode_ms").to_number<double>(), 2.5);
  EXPECT_EQ(v.at("clipboard_text"), "copied");
}

TEST(TargetsHash, MatchesTheFnvVariantAndMovesWithEveryListedField) {
  EXPECT_EQ(targets_hash({}), 5239054864098085u);
  const std::vector<RemoteTargetSummary> base = {
      {.id = "display:0", .status = "online", .resolution = {1920, 1080}, .refresh_rate = 60},
      {.id = "vm-1", .status = "busy", .resolution = {720, 1600}, .refresh_rate = 120},
  };
  // Worked out independently (python, the same definition).
  EXPECT_EQ(targets_hash(base), 4836777381578036u);

  auto changed = [&](auto change) {
    auto v = base;
    change(v);
    return targets_hash(v);
  };
  std::vector<std::uint64_t> seen = {
      targets_hash(base),
      changed([](auto& v) { v[1].id = "vm-2"; }),
      changed([](auto& v) { v[0].status = "offline"; }),
      changed([](auto& v) { v[0].resolution.first = 1280; }),
      changed([](auto& v) { v[1].resolution.second = 1601; }),
      changed([](auto& v) { v[1].refresh_rate = 90; }),
      changed([](auto& v) { std::swap(v[0], v[1]); }),
      changed([](auto& v) { v.pop_back(); }),
      // Fields outside the fingerprint leave it alone.
  };
  for (std::size_t i = 0; i < seen.size(); ++i) {
    EXPECT_LT(seen[i], std::uint64_t{1} << 53);
    for (std::size_t j = i + 1; j < seen.size(); ++j) EXPECT_NE(seen[i], seen[j]) << i << " vs " << j;
  }
  EXPECT_EQ(changed([](auto& v) { v[0].name = "Other"; }), targets_hash(base));
}

TEST(FrontEndVideoAck, CarriesTheReceiveRateInKilobytesSaturated) {
  struct Case {
    std::uint32_t rx_kbps;
    std::uint16_t sent;
  };
  constexpr Case kCases[] = {{0, 0}, {15, 1}, {8000, 1000}, {524279, 65534}, {524280, 65535}, {4294967295u, 65535}};
  for (const auto& c : kCases) {
    const auto ack = front_end_video_ack(77, 16, c.rx_kbps, 3);
    EXPECT_EQ(ack, (proto::wire::VideoFrameAck{77, 0, 16, c.sent, 3})) << c.rx_kbps;
  }
}

TEST_F(LiveViewTest, AcknowledgementsAndKeyframeRequestsGoOutUntilTheSessionEnds) {
  auto client = connect_as("h1");
  const std::string ack = R"({"hostId":"h1","ackedSeq":4,"renderDelayMs":12,"rxKbps":524280,"jitterMs":2})";
  EXPECT_EQ(call("send_remote_video_ack", ack), "null");
  EXPECT_TRUE(client->media().front_end_acks()) << "the page now acknowledges for the session";
  EXPECT_EQ(call("request_remote_keyframe", R"({"hostId":"h1"})"), "null");

  client->disconnect();
  EXPECT_EQ(call("request_remote_keyframe", R"({"hostId":"h1"})"), "ERR host 'h1' disconnected");
  EXPECT_EQ(call("send_remote_video_ack", ack), "ERR host 'h1' is not connected");
}

}  // namespace
}  // namespace tavo::app::commands
