// Our x264 encoder's stream decoded by the page's live view in Debian's chromium (WebCodecs):
// from a scripted socket, and end to end through our frame socket.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "remote/frame_ws/frame_server_fixture.hpp"
#include "remote/video/encoder.hpp"
#include "remote/video/units_file.hpp"
#include "support/child_process.hpp"
#include "support/peer_program.hpp"
#include "support/temp_dir.hpp"

namespace tavo::remote::video {
namespace {

using namespace std::chrono_literals;

constexpr std::uint32_t kWidth = 320, kHeight = 240;

/// 60 access units of a solid 0x3366cc picture (the colour the scripts check for), a key
/// frame every 30.
std::vector<EncodedUnit> encoded_stream() {
  auto encoder = new_with_codec(kWidth, kHeight, 30, 2'000'000, false);
  EXPECT_TRUE(encoder) << encoder.error();
  if (!encoder) return {};
  std::vector<std::uint8_t> rgba(static_cast<std::size_t>(kWidth) * kHeight * 4);
  for (std::size_t i = 0; i < rgba.size(); i += 4) {
    rgba[i] = 0x33;
    rgba[i + 1] = 0x66;
    rgba[i + 2] = 0xcc;
    rgba[i + 3] = 0xff;
  }
  std::vector<EncodedUnit> units;
  for (int i = 0; i < 60; ++i) {
    auto unit = (*encoder)->encode_rgba(rgba, kWidth, kHeight, i % 30 == 0);
    EXPECT_TRUE(unit) << unit.error();
    if (!unit) return {};
    units.push_back(std::move(*unit));
  }
  return units;
}

/// Runs a script of frontend/test/browser with node; its stdout, or a failure with stderr.
std::optional<std::string> run_script(const tavo::test::TempDir& dir, const std::string& script,
                                      const std::vector<std::string>& args) {
  std::vector<std::string> argv = {::tavo::test::find_program("node"),
                                   tavo::test::source_dir() + "/frontend/test/browser/" + script};
  argv.insert(argv.end(), args.begin(), args.end());
  auto out = tavo::test::run_program(argv, 120s, (dir.path() / "node.err").string());
  std::ifstream err(dir.path() / "node.err");
  const std::string err_text{std::istreambuf_iterator<char>(err), std::istreambuf_iterator<char>()};
  EXPECT_TRUE(out);
  if (!out) return std::nullopt;
  EXPECT_EQ(out->exit_code, 0) << out->out << err_text;
  if (out->exit_code != 0) return std::nullopt;
  return out->out;
}

TEST(EncoderInTheBrowser, TheLiveViewDecodesAcknowledgesAndPaintsOurStream) {
  TAVO_REQUIRE_PROGRAM(chromium, "chromium");
  TAVO_REQUIRE_PROGRAM(node, "node");
  const auto units = encoded_stream();
  ASSERT_EQ(units.size(), 60u);
  tavo::test::TempDir dir("tavo-x264-browser");
  const auto file = dir.path() / "units";
  tavo::remote::video::testing::write_units_file(file, units);
  const auto out = run_script(dir, "live_decode.mjs", {chromium, file.string()});
  ASSERT_TRUE(out);
  EXPECT_NE(out->find("\"frames\":60"), std::string::npos) << *out;
}

TEST(EncoderInTheBrowser, TheLiveViewPlaysOurFrameSocketEndToEnd) {
  TAVO_REQUIRE_PROGRAM(chromium, "chromium");
  TAVO_REQUIRE_PROGRAM(node, "node");
  const auto units = encoded_stream();
  ASSERT_EQ(units.size(), 60u);
  frame_ws::testing::ServerFixture server;
  ASSERT_NE(server.port, 0);
  auto client = server.add("h");
  client->subscribed = true;
  // A ticket for each connection the view may make; the browser may come up long after.
  server.hold_ticket_clock();
  std::string tickets;
  for (int i = 0; i < 8; ++i) tickets += (i ? "," : "") + server.tickets->issue("h");
  tavo::test::TempDir dir("tavo-frame-socket-browser");

  // The host's side: the stream's units into the session's store, 16 ms apart, the group
  // of pictures repeated, until the page is done.
  std::atomic<bool> done{false};
  std::thread host([&] {
    auto& store = *client->media().frame_store();
    for (std::uint32_t seq = 1; !done.load() && seq < 100'000; ++seq) {
      const auto& unit = units[(seq - 1) % units.size()];
      store.store_h264({std::make_shared<const std::vector<std::uint8_t>>(unit.bytes), kWidth, kHeight, seq, 0,
                        unit.keyframe, false});
      std::this_thread::sleep_for(16ms);
    }
  });
  const auto out = run_script(dir, "live_frame_socket.mjs", {chromium, std::to_string(server.port), tickets});
  done = true;
  host.join();
  ASSERT_TRUE(out);
  EXPECT_NE(out->find("\"painted\":"), std::string::npos) << *out;
  // The page's acknowledgements reached the host's session.
  EXPECT_FALSE(client->queued().empty());
}

}  // namespace
}  // namespace tavo::remote::video
