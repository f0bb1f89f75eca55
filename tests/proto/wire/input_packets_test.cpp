/*
 * Checks the binary input packets and their acknowledgements in both directions: values against
 * exact bytes, and malformed bytes or values against exact error texts. The encode helper demands
 * success and a full buffer, while encode_error hands back the refusal, so tests choose between
 * them by the outcome they expect. Long text, optional fields and length limits get tests of their
 * own, as do the action names and the JSON form of a touch slot.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "json/read_record.hpp"
#include "proto/wire/input.hpp"
#include "proto/wire/wire_test_support.hpp"

namespace tavo::proto::wire {
namespace {

using wire_test::compact;
using wire_test::error_text;
using wire_test::hex_bytes;
using wire_test::hex_of;
using wire_test::packet_of;
using wire_test::with;
using P = TrpInputPacket;

// The buffer is exactly encoded_size long and encode must report filling it, so the two cannot
// drift apart. The checks are EXPECT because a gtest ASSERT cannot be used in a function that
// returns a value; value_or(0) keeps a failed encode from throwing.
std::vector<std::uint8_t> encode(const P& p) {
  std::vector<std::uint8_t> out(P::encoded_size(p));
  const auto n = P::encode(p, out);
  EXPECT_TRUE(n) << (n ? "" : n.error().text());
  EXPECT_EQ(n.value_or(0), out.size());
  return out;
}

// The 16 spare bytes rule out a lack of room, so the error is about the packet's content. Note
// that encoded_size runs on the invalid packet first.
std::string encode_error(const P& p) {
  std::vector<std::uint8_t> out(P::encoded_size(p) + 16, 0xAA);
  return error_text(P::encode(p, out));
}

std::vector<TouchSlotCommand> slots(std::size_t n) {
  std::vector<TouchSlotCommand> v;
  for (std::size_t i = 0; i < n; ++i) {
    v.push_back({.slot = static_cast<std::uint32_t>(i), .tracking_id = 101, .x = 10, .y = 20,
                 .pressure = 1000});
  }
  return v;
}

// Each input kind's wire layout, and the decoder gives the same value back.
TEST(InputPackets, EncodeToTheDocumentedLayoutsAndBack) {
  struct Case {
    P packet;
    const char* hex;
  };
  // Numbers go low byte first, so 0x01020304 becomes 04030201. A touch slot takes 16 bytes, and
  // its pressure comes before tracking_id, unlike the order of the initializers. A HID key with
  // lock_flags 0 ends after 5 bytes, and lock_flags 4 adds a sixth. A touch packet without slots
  // has no flag byte to carry normalized, so it comes back as false.
  const Case cases[] = {
      {P{P::Multitouch{{{.slot = 2, .tracking_id = -1, .x = 0x01020304, .y = 7, .pressure = 0x0506}},
                       true}},
       "01 02 01 0605 ffffffff 04030201 07000000"},
      {P{P::Multitouch{{}, false}}, "01"},
      {P{P::HidKey{.usb_hid_usage = 0x0104, .modifiers = 0x11, .lock_flags = 0, .pressed = true}},
       "02 0401 01 11"},
      {P{P::HidKey{.usb_hid_usage = 0x04, .modifiers = 0, .lock_flags = 4, .pressed = false}},
       "02 0400 00 00 04"},
      {P{P::Nav{NavActionCode::Lock}}, "03 08"},
      {P{P::Text{"h\xC3\xA9"}}, "04 0300 68c3a9"},
      {P{P::Text{""}}, "04 0000"},
      {P{P::Gamepad{.buttons = 0x80000001, .lx = -1, .ly = 2, .rx = -32768, .ry = 32767, .lt = 255,
                    .rt = 65535}},
       "05 01000080 ffff 0200 0080 ff7f ff00 ffff"},
      {P{P::Pointer{.x_or_dx = -5, .y_or_dy = 65535, .buttons = 1, .relative = true}},
       "06 01 01 fbffffff ffff0000"},
      {P{P::Wheel{.dx = 1.5f, .dy = -120.0f, .line_units = true}}, "07 01 0000c03f 0000f0c2"},
      {P{P::ReleaseHeld{}}, "0a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hex);
    const auto bytes = encode(c.packet);
    // Comparing with fixed bytes before decoding catches a mistake that encoder and decoder share,
    // which a round trip alone would let through.
    EXPECT_EQ(hex_of(bytes), compact(c.hex));
    EXPECT_EQ(P::decode(bytes).value(), c.packet);
  }
}

TEST(InputPackets, DecoderRefusesEachMalformedKind) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> packet;
    const char* detail;
  };
  // The announced length is independent of the body, so a case can claim 5 bytes and carry 4.
  const auto text = [](std::uint16_t announced, std::vector<std::uint8_t> body) {
    std::vector<std::uint8_t> p = {0x04, static_cast<std::uint8_t>(announced),
                                   static_cast<std::uint8_t>(announced >> 8)};
    p.insert(p.end(), body.begin(), body.end());
    return p;
  };
  // The truncated HID, gamepad, pointer and wheel packets are one byte below their smallest full
  // size; a pointer, for example, needs 1 + 1 + 1 + 4 + 4 = 11. The 33-slot packet is a whole
  // number of slots, so the limit alone refuses it. In the cut character the length is right, but
  // 0xC3 starts a two-byte sequence that never ends.
  const Case cases[] = {
      {"empty", {}, "empty input packet"},
      {"cursor type", {0x08}, "unsupported input opcode 0x08"},
      {"type 0xff", {0xFF, 1, 2}, "unsupported input opcode 0xff"},
      {"type 0x00", {0x00}, "unsupported input opcode 0x00"},
      {"touch: 18 bytes", packet_of(0x01, 18),
       "multitouch payload length must be a multiple of 16 bytes (<= 32 slots)"},
      {"touch: 33 slots", packet_of(0x01, 1 + 33 * 16),
       "multitouch payload length must be a multiple of 16 bytes (<= 32 slots)"},
      {"hid: 4 bytes", packet_of(0x02, 4), "truncated HID key packet"},
      {"nav: type alone", {0x03}, "missing nav action code"},
      {"nav: code 0", {0x03, 0}, "unknown nav action code 0"},
      {"nav: code 9", {0x03, 9}, "unknown nav action code 9"},
      {"text: 2 bytes", {0x04, 0}, "truncated text commit header"},
      {"text: 4 of 5", text(5, {'a', 'b', 'c', 'd'}), "truncated text commit body"},
      {"text: cut inside a character", text(2, {'a', 0xC3}), "invalid UTF-8 in text commit"},
      {"text: surrogate", text(3, {0xED, 0xA0, 0x80}), "invalid UTF-8 in text commit"},
      {"gamepad: 16 bytes", packet_of(0x05, 16), "truncated gamepad packet"},
      {"pointer: 10 bytes", packet_of(0x06, 10), "truncated pointer packet"},
      {"wheel: 9 bytes", packet_of(0x07, 9), "truncated wheel packet"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(error_text(P::decode(c.packet)), std::string("invalid TRP wire packet: ") + c.detail);
  }
}

TEST(InputPackets, MultitouchSlotCountAndNormalizedFlag) {
  // 0 and 32 slots decode; the flag is bit 0 of the OR of every slot's flag byte.
  const auto none = P::decode(packet_of(0x01, 1)).value();
  EXPECT_EQ(none, (P{P::Multitouch{{}, false}}));
  // 513 is the type byte plus 32 * 16, the largest touch packet accepted.
  EXPECT_EQ(std::get<P::Multitouch>(P::decode(packet_of(0x01, 513))->value).slots.size(), 32u);

  std::vector<std::uint8_t> three(1 + 3 * 16, 0);
  three[0] = 0x01;
  // Index 18 is the second slot's flag byte: one type byte, 16 for the first slot, one for the
  // slot number. The value 0x02 leaves bit 0 clear, so a test for any non-zero flag would be
  // wrong.
  three[1 + 16 + 1] = 0x02;
  EXPECT_FALSE(std::get<P::Multitouch>(P::decode(three)->value).normalized);
  // The flags now combine to 0x03. The first slot's byte is still 0, so looking at that slot alone
  // would miss the bit.
  three[1 + 32 + 1] = 0x01;
  EXPECT_TRUE(std::get<P::Multitouch>(P::decode(three)->value).normalized);
}

TEST(InputPackets, EncoderRefusesWhatItsDecoderRefuses) {
  auto slot300 = slots(1);
  // A slot number has one byte on the wire, where 300 would silently turn into 44.
  slot300[0].slot = 300;
  // These values do not fit the wire format or would be refused on arrival. A 16-bit length would
  // wrap 70000 to 4464, for instance, and the cast builds an action code just past the last valid
  // one.
  const struct {
    const char* name;
    P packet;
    const char* detail;
  } cases[] = {
      {"40 slots", P{P::Multitouch{slots(40), true}}, "multitouch packet with 40 slots exceeds 32"},
      {"slot 300", P{P::Multitouch{slot300, true}}, "multitouch slot 300 exceeds 255"},
      {"70,000 bytes of text", P{P::Text{std::string(70000, 'a')}},
       "text commit of 70000 bytes exceeds 65535; send it in several packets"},
      {"broken UTF-8", P{P::Text{"a\xC3"}}, "invalid UTF-8 in text commit"},
      {"nav code 9", P{P::Nav{static_cast<NavActionCode>(9)}}, "unknown nav action code 9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(encode_error(c.packet), std::string("invalid TRP wire packet: ") + c.detail);
  }
  // 32 slots still fit, and a buffer one byte short is refused.
  const P full{P::Multitouch{slots(32), true}};
  EXPECT_EQ(encode(full).size(), 513u);
  // One byte less than the 513 that the full packet needs.
  std::vector<std::uint8_t> small(512);
  EXPECT_FALSE(P::encode(full, small));
}

TEST(InputPackets, LongTextGoesInChunksCutBetweenCharacters) {
  // 65,534 ASCII bytes then a 3-byte character: the first chunk stops before it.
  std::string text(65534, 'x');
  text += "\xE2\x82\xAC";  // U+20AC
  text += std::string(10, 'y');
  std::string joined;
  // This view points into text, which must stay unchanged until the loop ends.
  std::string_view rest = text;
  int packets = 0;
  while (!rest.empty()) {
    const std::string_view chunk = text_commit_chunk(rest);
    // An empty chunk would never shorten rest, so the loop would not end; the assertion stops the
    // test instead.
    ASSERT_FALSE(chunk.empty());
    const auto bytes = encode(P{P::Text{std::string(chunk)}});
    joined += std::get<P::Text>(P::decode(bytes)->value).text;
    rest.remove_prefix(chunk.size());
    ++packets;
  }
  EXPECT_EQ(joined, text);
  // A cut at the 65535 limit would take one byte of the character. The first packet therefore
  // carries 65534 bytes and the second the remaining 3 + 10 = 13.
  EXPECT_EQ(packets, 2);
  EXPECT_EQ(text_commit_chunk(text).size(), 65534u);
  // The limit is inclusive: 65535 bytes still go out as one chunk.
  EXPECT_EQ(text_commit_chunk(std::string(65535, 'z')).size(), 65535u);
}

TEST(InputPackets, OptionalBytesAndTrailingBytes) {
  // HID: byte 5 is read only when present; byte 6 and later are ignored.
  EXPECT_EQ(std::get<P::HidKey>(P::decode(packet_of(0x02, 5))->value).lock_flags, 0);
  // Byte 5 from packet_of holds 5, so the expected value shows which byte was read.
  EXPECT_EQ(std::get<P::HidKey>(P::decode(packet_of(0x02, 7))->value).lock_flags, 5);
  // Navigation reads byte 1 only.
  EXPECT_EQ(P::decode(std::vector<std::uint8_t>{0x03, 2, 99})->value, P::Value{P::Nav{NavActionCode::Home}});
  // Text: bytes after the announced length are ignored.
  EXPECT_EQ(P::decode(hex_bytes("04 0500 6162636465 66"))->value, P::Value{P::Text{"abcde"}});
  // Release held inputs takes any length.
  EXPECT_EQ(P::decode(packet_of(0x0A, 101))->value, P::Value{P::ReleaseHeld{}});
  // Wheel floats travel bit for bit, NaN included.
  const auto wheel = P::decode(hex_bytes("07 00 0000c07f 01000080"));
  // NaN compares unequal even to itself, so EXPECT_EQ could not check this.
  EXPECT_TRUE(std::isnan(std::get<P::Wheel>(wheel->value).dx));
  // The bytes form 0x80000001, the sign bit and the lowest mantissa bit. Any arithmetic that
  // flushes such tiny values to zero would lose it.
  EXPECT_EQ(std::get<P::Wheel>(wheel->value).dy, -std::numeric_limits<float>::denorm_min());
}

TEST(InputPackets, NavActionNames) {
  for (int code = 1; code <= 8; ++code) {
    const auto action = static_cast<NavActionCode>(code);
    EXPECT_EQ(nav_action_from_name(nav_action_name(action)), action);
  }
  // A fixed spelling is needed as well, since the round trip above would still pass if two names
  // were swapped in both directions.
  EXPECT_EQ(nav_action_name(NavActionCode::VolDown), "vol_down");
  EXPECT_EQ(nav_action_from_name("Back"), std::nullopt);
}

TEST(InputPackets, TouchSlotJsonNeedsEveryKey) {
  const auto slot = json::read_json<TouchSlotCommand>(
      R"({"slot":1,"tracking_id":-1,"x":5,"y":6,"pressure":0})");
  // The expected value leaves pressure at its default, which equals the 0 in the JSON.
  EXPECT_EQ(slot.value(), (TouchSlotCommand{.slot = 1, .tracking_id = -1, .x = 5, .y = 6}));
  // That default does not stand in for an absent key. Column 39 is the closing brace, where the
  // object ends without the field.
  EXPECT_EQ(json::read_json<TouchSlotCommand>(R"({"slot":1,"tracking_id":-1,"x":5,"y":6})").error(),
            "missing field `pressure` at line 1 column 39");
}

TEST(InputAckPackets, LayoutStatusesAndErrors) {
  const InputAckPacket ack{.input_seq = 0xFFFFFFFF, .status = InputAckStatus::Paused,
                           .handle_time = 300};
  // The sequence number takes four bytes and the status one, then 300, or 0x012C, follows as 2c
  // 01.
  EXPECT_EQ(hex_of(InputAckPacket::encode(ack)), compact("09 ffffffff 02 2c01"));
  EXPECT_EQ(InputAckPacket::decode(InputAckPacket::encode(ack)).value(), ack);

  // Byte 5 is the status, after the type byte and the four sequence bytes. Changing it alone ties
  // the result to the status check.
  const auto status = [](std::uint8_t s) {
    return error_text(InputAckPacket::decode(with(packet_of(0x09, 8), 5, s)));
  };
  EXPECT_EQ(status(0), "invalid TRP wire packet: unknown input ack status 0");
  EXPECT_EQ(status(5), "invalid TRP wire packet: unknown input ack status 5");
  EXPECT_EQ(status(4), "ok");
  EXPECT_EQ(error_text(InputAckPacket::decode(packet_of(0x09, 7))),
            "invalid TRP wire packet: invalid input ack packet");
  // Length and status are valid here, so the refusal must come from the type byte.
  EXPECT_EQ(error_text(InputAckPacket::decode(with(packet_of(0x08, 8), 5, 1))),
            "invalid TRP wire packet: invalid input ack packet");
}

}  // namespace
}  // namespace tavo::proto::wire
