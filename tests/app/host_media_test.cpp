// The host as a target: its one target entry, the refusals of a paused host, the queue of
// encoded units that viewers start from, the audio queue, and files in the shared folder.

#include "agent_host_fixture.hpp"
#include "platform/app_group.hpp"
#include "platform/frame_ring.hpp"
#include "platform/frame_ring_layout.hpp"
#include "platform/frame_ring_producer.hpp"
#include "platform/ring_words.hpp"
#include "support/temp_dir.hpp"

#include <fstream>

namespace tavo::test {
namespace {

remote::server::SharedBytes bytes(std::size_t n, std::uint8_t v = 1) {
  return std::make_shared<const std::vector<std::uint8_t>>(n, v);
}

// The broadcast producer's ring file in `group`, the app group's container from now on (the
// ring opened before let go).
std::filesystem::path ring_file_in(const TempDir& group) {
  platform::release_frame_ring();
  platform::set_app_group_container(group.path());
  auto file = *platform::frame_ring_path();
  std::filesystem::create_directories(file.parent_path());
  return file;
}

TEST_F(AgentHostTest, OneTargetThatFollowsThePause) {
  auto t = host().list_targets();
  ASSERT_EQ(t.size(), 1u);
  EXPECT_EQ(t[0].id, "primary");
  EXPECT_EQ(t[0].status, "stopped");
  EXPECT_EQ(t[0].resolution, (proto::records::PixelSize{360, 640}));
  EXPECT_EQ(t[0].refresh_rate, 90u);
  EXPECT_FALSE(t[0].battery_percent);
  EXPECT_EQ(host().start_target("primary").error(), "agent_shield_paused");
  EXPECT_FALSE(host().media().latest_frame_seq("primary"));
  EXPECT_FALSE(host().media().latest_rgba_frame("primary"));
  start_hosting();
  EXPECT_EQ(host().list_targets()[0].status, "online");
  EXPECT_TRUE(host().start_target("primary"));
  EXPECT_EQ(host().start_target("other").error(), "unknown agent target other");
  EXPECT_EQ(host().clone_target("primary", std::nullopt).error(), "physical_device_clone_unsupported");
  auto placeholder = host().media().latest_rgba_frame("primary");
  ASSERT_TRUE(placeholder);
  EXPECT_EQ(placeholder->seq, 1u);
  EXPECT_EQ((*placeholder->rgba)[0], 14);
  host().media().push_frame_rgba(4, 2, 0, bytes(32, 9));
  EXPECT_EQ(host().media().latest_frame_seq("primary"), 2u);
  EXPECT_EQ(host().list_targets()[0].resolution, (proto::records::PixelSize{4, 2}));
  auto modes = host().list_display_modes("nope");
  ASSERT_TRUE(modes);
  EXPECT_EQ(modes->current_width, 1080u);
  EXPECT_EQ(modes->current_height, 2400u);
}

// Every picture the broadcast producer publishes is announced as new and served once under
// a number of the host's own: the producer's first picture (which the bridge numbers as the
// placeholder is numbered) and the pictures of a producer that starts counting anew.
TEST_F(AgentHostTest, EachProducerPictureIsServedAsNew) {
  struct Case {
    const char* name;
    int taken_before;      // pictures published and taken first
    bool producer_restarts;  // then the producer starts again from number 1
  };
  const Case cases[] = {
      {"the producer's first picture", 0, false},
      {"the next pictures", 3, false},
      {"a producer that starts anew", 3, true},
  };
  constexpr std::uint32_t kW = 8, kH = 4;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (host_) host_->stop_lan_listener();
    host_.reset();  // a host of its own, whose placeholder is frame 1
    start_hosting();
    TempDir group("tavo-agent-ring");
    const auto file = ring_file_in(group);
    auto producer = std::move(*platform::FrameRingProducer::open(file));
    std::uint8_t shade = 40;
    auto publish = [&] {
      shade = static_cast<std::uint8_t>(shade + 40);
      const std::vector<std::uint8_t> px(std::size_t{kW} * kH * 4, shade);
      producer->beat();
      ASSERT_TRUE(producer->publish_raw_rgba(kW, kH, px));
    };
    auto expect_new_picture = [&] {
      const auto before = host().media().latest_rgba_frame("primary");
      ASSERT_TRUE(before);
      publish();
      const auto announced = host().media().latest_frame_seq("primary");
      ASSERT_TRUE(announced);
      EXPECT_NE(*announced, before->seq) << "a new picture is announced";
      const auto got = host().media().latest_rgba_frame("primary");
      ASSERT_TRUE(got);
      EXPECT_EQ(got->seq, *announced);
      EXPECT_EQ(got->width, kW);
      EXPECT_EQ(got->height, kH);
      EXPECT_NEAR((*got->rgba)[0], shade, 3);  // through NV12 and back
      EXPECT_EQ(host().media().latest_frame_seq("primary"), got->seq) << "and then no longer new";
      EXPECT_EQ(host().media().latest_rgba_frame("primary")->seq, got->seq);
    };
    for (int i = 0; i < c.taken_before; ++i) expect_new_picture();
    if (c.producer_restarts) {
      producer.reset();
      std::uint8_t* ring = platform::map_frame_ring();
      ASSERT_NE(ring, nullptr);
      platform::ring::store_release(ring, platform::ring::kCaptureSeqAt, 0);  // its count starts at 1 again
      producer = std::move(*platform::FrameRingProducer::open(file));
    }
    expect_new_picture();
    producer.reset();
    platform::release_frame_ring();
    platform::set_app_group_container(std::nullopt);
  }
}

// The sessions look at the target list at every pass: a producer's picture of the size
// taken last changes nothing there and is still a new picture for a viewer, and one of
// another size is told as a change of the list.
TEST_F(AgentHostTest, TheListLooksAtAPicturesSizeWithoutTakingIt) {
  start_hosting();
  TempDir group("tavo-agent-ring");
  const auto file = ring_file_in(group);
  auto producer = std::move(*platform::FrameRingProducer::open(file));
  const auto publish = [&](std::uint32_t w, std::uint32_t h) {
    producer->beat();
    ASSERT_TRUE(producer->publish_raw_rgba(w, h, std::vector<std::uint8_t>(std::size_t{w} * h * 4, 90)));
  };
  publish(8, 4);
  const auto first = host().media().latest_rgba_frame("primary");
  ASSERT_TRUE(first);
  ASSERT_EQ(first->width, 8u);
  const std::uint64_t epoch = host().media().targets_topology_epoch();

  publish(8, 4);
  EXPECT_EQ(host().media().targets_topology_epoch(), epoch);
  const auto next = host().media().latest_rgba_frame("primary");
  ASSERT_TRUE(next);
  EXPECT_NE(next->seq, first->seq) << "the viewer takes it as a new picture";

  publish(16, 8);
  EXPECT_EQ(host().media().targets_topology_epoch(), epoch + 1);
  const auto taken = host().media().latest_rgba_frame("primary");
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->width, 16u);
  EXPECT_EQ(host().media().latest_frame_seq("primary"), taken->seq) << "the list took it";
  producer.reset();
  platform::release_frame_ring();
  platform::set_app_group_container(std::nullopt);
}

TEST_F(AgentHostTest, ViewersStartFromAKeyFrameAndTheQueueStaysBounded) {
  start_hosting();
  const std::uint64_t asks = host().media().keyframe_requests();
  EXPECT_FALSE(host().media().latest_video_frame("primary", 0)) << "no unit: a key frame is asked for";
  EXPECT_EQ(host().media().keyframe_requests(), asks + 1);
  host().media().push_frame_video(64, 32, 0, false, 0, bytes(10));  // a delta without a key frame: dropped
  EXPECT_FALSE(host().media().latest_video_frame("primary", 0));
  host().media().push_frame_video(64, 32, 7, true, 0, bytes(20));
  const std::uint32_t key_seq = host().media().latest_video_frame("primary", 0)->header.frame_seq;
  for (int i = 0; i < 140; ++i) host().media().push_frame_video(64, 32, 0, false, 0, bytes(5));
  auto start = host().media().latest_video_frame("primary", 0);
  ASSERT_TRUE(start);
  EXPECT_TRUE(start->header.keyframe);
  EXPECT_EQ(start->header.frame_seq, key_seq);
  EXPECT_EQ(start->header.frame_aux, 7u);
  EXPECT_EQ(start->header.codec, proto::records::VideoFrameCodec::H264AnnexB);
  auto next = host().media().latest_video_frame("primary", key_seq);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->header.frame_seq, key_seq + 1);
  // 128 units at most: the unit 128 places after the key frame is the last one kept.
  EXPECT_TRUE(host().media().latest_video_frame("primary", key_seq + 126));
  EXPECT_FALSE(host().media().latest_video_frame("primary", key_seq + 127));
  // A new size empties the queue; the next key frame of that size starts it again.
  host().media().push_frame_video(32, 16, 0, false, 0, bytes(5));
  EXPECT_FALSE(host().media().latest_video_frame("primary", key_seq));
  host().media().push_frame_video(32, 16, 0, true, 1, bytes(5));
  auto hevc = host().media().latest_video_frame("primary", 0);
  ASSERT_TRUE(hevc);
  EXPECT_EQ(hevc->header.codec, proto::records::VideoFrameCodec::HevcAnnexB);
}

TEST_F(AgentHostTest, AudioQueueKeepsTheNewestAndSkipsStaleStarts) {
  start_hosting();
  std::vector<std::int16_t> loud(960);
  for (std::size_t i = 0; i < loud.size(); ++i) loud[i] = static_cast<std::int16_t>((i % 40) * 500 - 10000);
  for (int i = 0; i < 30; ++i) host().media().push_audio_pcm16_interleaved(loud);
  auto newest = host().media().next_audio_frame("primary", 0);
  ASSERT_TRUE(newest.packet);
  EXPECT_EQ(newest.seq, 30u);
  EXPECT_EQ((*newest.packet)[0], 0x13);
  auto oldest = host().media().next_audio_frame("primary", 1);
  EXPECT_EQ(oldest.seq, 3u) << "28 packets kept: 3 to 30";
  EXPECT_FALSE(host().media().next_audio_frame("primary", 30).packet);
  std::vector<std::uint8_t> odd(1922, 1);
  host().media().push_audio_pcm24k_le(odd);  // not whole stereo frames: ignored
  EXPECT_EQ(host().media().next_audio_frame("primary", 0).seq, 30u);
  for (std::size_t n : {1920u, 1924u}) {  // the fixed buffer exactly, and one frame more
    std::vector<std::uint8_t> le(n);
    for (std::size_t i = 0; i < n; i += 2) le[i + 1] = static_cast<std::uint8_t>((i / 2) % 7 * 20);
    host().media().push_audio_pcm24k_le(le);
  }
  auto last = host().media().next_audio_frame("primary", 0);
  EXPECT_EQ(last.seq, 32u);
  EXPECT_EQ(last.packet->size(), 24u + 1924 / 4) << "one code byte per stereo frame";
  advance(600);
  EXPECT_FALSE(host().media().next_audio_frame("primary", 0).packet) << "stale audio is not replayed";
  EXPECT_FALSE(host().media().next_audio_frame("primary", 3).packet) << "and was dropped";
}

TEST_F(AgentHostTest, FilesStayInTheSharedFolderUnderItsRules) {
  const auto staged = data_dir() / "staging" / "up.bin";
  EXPECT_EQ(host().list_remote_files("primary", std::nullopt).error(), "agent_shield_paused");
  start_hosting();
  std::ofstream(staged) << "payload";
  struct Case {
    const char* name;
    std::optional<std::string> dest;
    std::string file_name;
    std::string want;
  };
  const Case cases[] = {
      {"default folder", std::nullopt, "report.pdf", "/Download/TaVoShare/report.pdf"},
      {"blank folder", "  ", "report.pdf", "/Download/TaVoShare/report.pdf"},
      {"traversal in the name", "/inbox", "../x", "/inbox/x"},
      {"dot dot", "/inbox", "..", "/inbox/shared-file.bin"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<std::string_view> dest;
    if (c.dest) dest = *c.dest;
    auto placed = host().push_staged_file_to("primary", staged, c.file_name, dest);
    ASSERT_TRUE(placed) << placed.error();
    EXPECT_EQ(*placed, c.want);
    EXPECT_TRUE(std::filesystem::exists(home() / "Documents" / c.want.substr(1)));
  }
  EXPECT_TRUE(std::filesystem::exists(staged)) << "the staged upload stays";
  auto listing = host().list_remote_files("primary", std::nullopt);
  ASSERT_TRUE(listing);
  EXPECT_EQ(listing->current_path, "/");
  EXPECT_FALSE(listing->parent_path);
  EXPECT_EQ(host().list_remote_files("primary", " /@drives ").error(),
            "FILESYSTEM_SCOPE_DENIED: @drives requires full_filesystem scope");
  EXPECT_EQ(host().create_remote_dir("primary", "/").error(), "cannot recreate root directory");
  EXPECT_EQ(host().delete_remote_file("primary", "/").error(), "DELETE_PROTECTED_PATH: cannot delete root directory");
  EXPECT_EQ(host().stage_remote_file_for_download("primary", "/inbox").error(),
            "target path is not a downloadable file");
  auto down = host().stage_remote_file_for_download("primary", "/inbox/x");
  ASSERT_TRUE(down) << down.error();
  EXPECT_FALSE(down->remove_after);
  EXPECT_FALSE(host().stat_remote_file("primary", "/missing").value());
  EXPECT_FALSE(host().list_remote_files("primary", "/../../etc")) << "no way out of the shared folder";
}

proto::wire::TrpInputPacket key_down() {
  return proto::wire::TrpInputPacket{proto::wire::TrpInputPacket::HidKey{4, 0, 0, true}};
}

TEST_F(AgentHostTest, WhatAPhoneHostCannotDoIsRefusedNotFaked) {
  start_hosting();
  // Input is counted and said to have been performed nowhere.
  EXPECT_EQ(host().dispatch_input("primary", key_down()), remote::server::InputDelivery::not_performed);
  EXPECT_EQ(host().input_events_received(), 1u);
  struct Case {
    const char* name;
    Result<std::string> got;
    std::string want_error;  // empty: success wanted
  };
  const Case cases[] = {
      {"release all", host().send_key_combo("primary", "  Release_All "), ""},
      {"a chord", host().send_key_combo("primary", "ctrl+c"),
       "CAPABILITY_UNSUPPORTED: key combo 'ctrl+c' is unavailable on this mobile host"},
      {"launch", host().launch_app("primary", "com.android.settings", false, std::nullopt),
       "CAPABILITY_UNSUPPORTED: launching com.android.settings is unavailable on this mobile host"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.want_error.empty()) {
      EXPECT_TRUE(c.got) << c.got.error();
    } else {
      EXPECT_EQ(c.got ? std::string("succeeded") : c.got.error(), c.want_error);
    }
  }
  EXPECT_TRUE(host().send_key_combo("primary", "").error().starts_with("INVALID_ARGUMENT: "));
  EXPECT_TRUE(host().status_view().launched_packages.empty()) << "nothing was launched";
  EXPECT_TRUE(host().install_staged_package("primary", data_dir() / "staging" / "a.apk", true)
                  .error()
                  .starts_with("CAPABILITY_UNSUPPORTED: "));
  EXPECT_FALSE(host().set_clipboard("primary", std::string("a\0b", 3))) << "a text the device cannot hold";
  ASSERT_TRUE(host().set_clipboard("primary", "copied text"));
  EXPECT_EQ(host().get_clipboard("primary").value(), "copied text");
  EXPECT_TRUE(host().set_display_resolution("primary", 1, 1).error().size() > 0);
  EXPECT_TRUE(host().remove_virtual_display("x").error().starts_with("VIRTUAL_DISPLAY_NOT_FOUND"));
  EXPECT_TRUE(host().inspect_ui_tree("primary", 4, 100, false).error().starts_with("CAPABILITY_UNSUPPORTED"));
  host().emergency_stop("stop");
  EXPECT_EQ(host().dispatch_input("primary", key_down()).error(), "agent_shield_paused");
  EXPECT_EQ(host().get_clipboard("primary").error(), "agent_shield_paused");
}

}  // namespace
}  // namespace tavo::test
