// The loopback frame socket against real clients: python3-websockets and headless
// Chromium decoding the H.264 stream with WebCodecs.

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "remote/frame_ws/frame_server_fixture.hpp"
#include "remote/video/encoder.hpp"
#include "support/child_process.hpp"
#include "support/peer_program.hpp"

namespace tavo::remote::frame_ws {
namespace {

using namespace std::chrono_literals;
using testing::ServerFixture;

std::string script(std::string_view name) { return test::source_dir() + "/tests/remote/frame_ws/" + std::string(name); }

boost::json::object run_peer(std::vector<std::string> argv, std::chrono::milliseconds limit = 90s) {
  auto out = test::run_program(std::move(argv), limit);
  if (!out || out->exit_code != 0) return {};
  boost::system::error_code ec;
  auto v = boost::json::parse(out->out, ec);
  return ec || !v.is_object() ? boost::json::object{} : v.get_object();
}

// `count` units of a moving 320 x 180 picture from the real encoder, the first a keyframe.
void put_encoded_stream(LatestRemoteFrameStore& store, std::uint32_t count) {
  auto enc = video::new_with_codec(320, 180, 30, 1'000'000, false);
  ASSERT_TRUE(enc);
  std::vector<std::uint8_t> px(320 * 180 * 4);
  for (std::uint32_t i = 0; i < count; ++i) {
    for (std::size_t p = 0; p < px.size(); ++p) px[p] = static_cast<std::uint8_t>((p / 4 + i * 7) % 251);
    auto unit = (*enc)->encode_rgba(px, 320, 180, false);
    ASSERT_TRUE(unit);
    store.store_h264({std::make_shared<const std::vector<std::uint8_t>>(std::move(unit->bytes)), 320, 180, i + 1, 0,
                      unit->keyframe, false});
  }
}

std::size_t acks_in(const std::vector<std::vector<std::uint8_t>>& queued) {
  std::size_t n = 0;
  for (const auto& q : queued) n += !q.empty() && q[0] == 0x11;
  return n;
}

TEST(FrameSocketPeers, PythonWebsocketsStreamsAndRelays) {
  TAVO_REQUIRE_PROGRAM(python, "python3");
  ServerFixture f;
  auto client = f.add("h");
  put_encoded_stream(*client->media().frame_store(), 5);
  auto r = run_peer({python, script("ws_peer.py"), "stream", std::to_string(f.port), f.tickets->issue("h"), "5"});
  ASSERT_FALSE(r.empty());
  const auto& seqs = r.at("h264").as_array();
  ASSERT_EQ(seqs.size(), 5u);
  for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(seqs[i].as_int64(), static_cast<std::int64_t>(i + 1));
  EXPECT_GE(r.at("cursor").as_int64(), 1);
  const auto queued = client->queued();
  ASSERT_FALSE(queued.empty());
  EXPECT_EQ(queued.front(), (std::vector<std::uint8_t>{0x03, 0x02}));  // the input came first
  EXPECT_TRUE(client->media().front_end_acks());
}

TEST(FrameSocketPeers, PythonWebsocketsTicketsAndOrigins) {
  TAVO_REQUIRE_PROGRAM(python, "python3");
  ServerFixture f;
  f.add("h");
  const std::string port = std::to_string(f.port);
  auto attempt = [&](const std::string& ticket, std::optional<std::string> origin = std::nullopt) {
    std::vector<std::string> argv = {python, script("ws_peer.py"), "try", port, ticket};
    if (origin) argv.push_back(*origin);
    return run_peer(argv);
  };
  const std::string once = f.tickets->issue("h");
  EXPECT_TRUE(attempt(once).at("admitted").as_bool());
  EXPECT_FALSE(attempt(once).at("admitted").as_bool());  // reused

  const std::string expiring = f.tickets->issue("h");
  f.advance(15s);
  EXPECT_FALSE(attempt(expiring).at("admitted").as_bool());

  std::vector<std::string> many;
  for (int i = 0; i < 65; ++i) many.push_back(f.tickets->issue("h"));
  EXPECT_FALSE(attempt(many[0]).at("admitted").as_bool());  // the 65th dropped it
  EXPECT_TRUE(attempt(many[64]).at("admitted").as_bool());

  auto foreign = attempt(f.tickets->issue("h"), "https://evil.example");
  EXPECT_FALSE(foreign.at("admitted").as_bool());
  EXPECT_EQ(foreign.at("status").as_int64(), 403);
  EXPECT_TRUE(attempt(f.tickets->issue("h"), "http://localhost:5173").at("admitted").as_bool());
}

TEST(FrameSocketPeers, HeadlessChromiumDecodesTheStreamWithWebCodecs) {
  TAVO_REQUIRE_PROGRAM(python, "python3");
  TAVO_REQUIRE_PROGRAM(chromium, "chromium");
  ServerFixture f;
  auto client = f.add("h");
  put_encoded_stream(*client->media().frame_store(), 6);
  auto r = run_peer({python, script("browser_peer.py"), chromium, std::to_string(f.port), f.tickets->issue("h"), "6"});
  ASSERT_FALSE(r.empty());
  ASSERT_FALSE(r.contains("timeout")) << "the page reported nothing";
  if (r.contains("supported") && !r.at("supported").as_bool()) GTEST_SKIP() << "this Chromium build has no H.264 decoder";
  EXPECT_TRUE(r.at("errors").as_array().empty()) << boost::json::serialize(r);
  const auto& decoded = r.at("decoded").as_array();
  ASSERT_EQ(decoded.size(), 6u);
  EXPECT_EQ(decoded[0].as_array()[0].as_int64(), 320);
  EXPECT_EQ(decoded[0].as_array()[1].as_int64(), 180);
  EXPECT_GE(acks_in(client->queued()), 6u);  // each decoded unit acknowledged by the page
}

}  // namespace
}  // namespace tavo::remote::frame_ws
