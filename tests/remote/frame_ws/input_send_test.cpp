#include "remote/frame_ws/input_send.hpp"

#include <gtest/gtest.h>

#include "remote/frame_ws/fake_link.hpp"

namespace tavo::remote::frame_ws {
namespace {

using proto::wire::TouchSlotCommand;
using testing::FakeLink;

std::vector<TrpInputPacket> decoded(const std::vector<std::vector<std::uint8_t>>& items) {
  std::vector<TrpInputPacket> out;
  for (const auto& b : items) out.push_back(*TrpInputPacket::decode(b));
  return out;
}

TEST(InputSend, PathsAndErrors) {
  FakeLink link;
  HeldInputs held;
  link.udp_takes = true;
  ASSERT_TRUE(send_nav_action(link, proto::wire::NavActionCode::Home));
  ASSERT_TRUE(send_hid_key_with_locks(link, held, 0x04, true, 0, 0));
  EXPECT_EQ(link.datagrams.size(), 1u);  // keys always queue
  EXPECT_EQ(link.queued.size(), 1u);

  link.connected = false;
  EXPECT_EQ(send_wheel_scroll(link, true, 1, 2).error(), "remote peer disconnected");
  EXPECT_EQ(send_pointer_mouse(link, held, false, 0, 1, 1).error(), "remote peer disconnected");
  EXPECT_TRUE(send_hid_key_with_locks(link, held, 0x05, true, 0, 0));
  EXPECT_TRUE(send_text_commit(link, "hi"));
  EXPECT_TRUE(send_text_commit(link, ""));
  EXPECT_EQ(link.queued.size(), 3u);
  link.queue_open = false;
  EXPECT_EQ(send_text_commit(link, "x").error(), "remote connection closed");
  link.connected = true;
  link.udp_takes = false;
  EXPECT_EQ(send_nav_action(link, proto::wire::NavActionCode::Back).error(), "remote send channel closed");
}

TEST(InputSend, LongTextLeavesInRecordsCutAtCharacters) {
  FakeLink link;
  std::string text(65534, 'a');
  text += "\xC3\xA9tail";  // a two-byte character across the 65,535-byte bound
  ASSERT_TRUE(send_text_commit(link, text));
  auto packets = decoded(link.queued);
  ASSERT_EQ(packets.size(), 2u);
  const auto& first = std::get<TrpInputPacket::Text>(packets[0].value).text;
  const auto& second = std::get<TrpInputPacket::Text>(packets[1].value).text;
  EXPECT_EQ(first.size(), 65534u);
  EXPECT_EQ(first + second, text);
}

TEST(InputSend, ReleasesOnlyWhatIsHeldOnce) {
  FakeLink link;
  HeldInputs held;
  ASSERT_TRUE(send_hid_key_with_locks(link, held, 0xE1, true, 0, 0));      // left shift down
  ASSERT_TRUE(send_pointer_mouse(link, held, false, 1, 10, 10));            // press
  ASSERT_TRUE(send_pointer_mouse(link, held, false, 0, 12, 10));            // move, released
  ASSERT_TRUE(send_multitouch(link, held, {{0, 3, 5, 5, 0}}, true));        // pressure 0
  EXPECT_FALSE(held.touch.load());
  ASSERT_TRUE(send_multitouch(link, held, {{0, 3, 5, 5, 9}}, true));
  link.queued.clear();
  release_held_inputs_now(link, held);
  auto packets = decoded(link.queued);
  ASSERT_EQ(packets.size(), 9u);  // eight modifiers, one touch lift; no pointer record
  for (int i = 0; i < 8; ++i) {
    auto key = std::get<TrpInputPacket::HidKey>(packets[i].value);
    EXPECT_EQ(key.usb_hid_usage, 0xE0 + i);
    EXPECT_FALSE(key.pressed);
  }
  auto lift = std::get<TrpInputPacket::Multitouch>(packets[8].value);
  ASSERT_EQ(lift.slots.size(), 10u);
  EXPECT_EQ(lift.slots[9], (TouchSlotCommand{9, -1, 0, 0, 0}));
  EXPECT_TRUE(lift.normalized);
  link.queued.clear();
  release_held_inputs_now(link, held);
  EXPECT_TRUE(link.queued.empty());
}

TEST(InputSend, RecordedPressesAreReleasedExactlyAndKeptWhenTheReleaseFails) {
  FakeLink link;
  HeldInputs held;
  const std::vector<TrpInputPacket> pressed = {
      {TrpInputPacket::Multitouch{{{0, 1, 50, 60, 512}, {1, 101, 5, 6, 1000}}, true}},
      {TrpInputPacket::Multitouch{{{2, 102, 7, 8, 1000}}, true}},
      {TrpInputPacket::Multitouch{{{1, -1, 5, 6, 0}}, true}},  // 101 lifted
      {TrpInputPacket::Pointer{3, 4, 2, false}},
      {TrpInputPacket::HidKey{0xE0, 0x01, 0, true}},
      {TrpInputPacket::HidKey{0x13, 0x01, 0, true}},
      {TrpInputPacket::HidKey{0x04, 0, 0, true}},
      {TrpInputPacket::HidKey{0x04, 0, 0, false}},
  };
  for (const auto& p : pressed) ASSERT_TRUE(send_recorded_input(link, held, p));
  EXPECT_FALSE(held.touch.load()) << "the record is apart from the user's flags";

  link.queue_open = false;
  EXPECT_FALSE(release_held_inputs_now(link, held));
  link.queue_open = true;
  link.queued.clear();
  EXPECT_TRUE(release_held_inputs_now(link, held)) << "what could not be released stays recorded";
  EXPECT_EQ(decoded(link.queued), (std::vector<TrpInputPacket>{
                                      {TrpInputPacket::Pointer{0, 0, 0, true}},
                                      {TrpInputPacket::HidKey{0x13, 0, 0, false}},
                                      {TrpInputPacket::HidKey{0xE0, 0, 0, false}},
                                      {TrpInputPacket::Multitouch{{{0, -1, 50, 60, 0}, {2, -1, 7, 8, 0}}, true}},
                                  }));
  EXPECT_TRUE(held.record().empty());
  link.queued.clear();
  EXPECT_TRUE(release_held_inputs_now(link, held));
  EXPECT_TRUE(link.queued.empty());

  link.connected = false;
  EXPECT_FALSE(send_recorded_input(link, held, {TrpInputPacket::Pointer{1, 1, 1, false}}));
  EXPECT_TRUE(held.record().empty()) << "a press that did not leave is not held";
}

}  // namespace
}  // namespace tavo::remote::frame_ws
