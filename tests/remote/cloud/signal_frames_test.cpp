// The signalling reader over bytes as the socket delivers them: whole, split anywhere, or
// several frames in one read; and what ends a session.
#include "remote/cloud/signal_frames.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "remote/ws/frame.hpp"

namespace tavo::remote::cloud {
namespace {

// Builds one encoded frame. With `fin` false it clears the top bit of the first byte, so a final
// text frame's 0x81 becomes 0x01, the opening fragment of a longer message.
std::vector<std::uint8_t> frame(std::uint8_t opcode, std::string_view payload, bool fin = true) {
  const std::string f = ws::encode_ws_frame(
      opcode, std::span(reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size()), std::nullopt);
  std::vector<std::uint8_t> out(f.begin(), f.end());
  if (!fin) out[0] &= 0x7f;
  return out;
}

std::vector<std::uint8_t> cat(std::initializer_list<std::vector<std::uint8_t>> parts) {
  std::vector<std::uint8_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

/// What the reader makes of `bytes` fed in pieces of `step` bytes, as short texts.
std::vector<std::string> events(const std::vector<std::uint8_t>& bytes, std::size_t step) {
  SignalFrameReader reader;
  std::vector<std::string> out;
  // `step` must be above zero or `at` would stand still. The last piece may be shorter, and a step
  // larger than the input feeds it whole.
  for (std::size_t at = 0; at < bytes.size(); at += step) {
    const auto n = std::min(step, bytes.size() - at);
    if (!reader.feed(std::span(bytes).subspan(at, n))) {
      out.push_back("over");
      return out;
    }
    // Drains the reader before the next feed, since one read may complete several frames. `next()`
    // has three outcomes: an error, which ends the run, an empty optional, which asks for more
    // bytes, or an event.
    for (;;) {
      auto event = reader.next();
      if (!event) {
        out.push_back("error");
        return out;
      }
      if (!*event) break;
      std::visit(
          [&](const auto& e) {
            using E = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<E, proto::cloud::SignalEnvelope>) out.push_back(std::string(e.tag()));
            else if constexpr (std::is_same_v<E, SignalUndecodable>) out.push_back("undecodable");
            else if constexpr (std::is_same_v<E, SignalPing>) out.push_back("ping:" + e.payload);
            else out.push_back("close");
          },
          **event);
    }
  }
  return out;
}

const std::string kAck = R"({"type":"heartbeat_ack","payload":{"server_time_ms":1}})";

TEST(SignalFrameReader, SplitReadsGiveWhatWholeReadsGive) {
  // Nine frames give six events: the binary and pong frames yield none, and the first fragment
  // yields nothing until its continuation comes. The empty ping between them is therefore reported
  // ahead of the second heartbeat_ack.
  const auto bytes = cat({frame(ws::opcode::text, kAck), frame(ws::opcode::ping, "abc"),
                          frame(ws::opcode::binary, "skipped"), frame(ws::opcode::pong, "x"),
                          frame(ws::opcode::text, "{not json"),
                          // a message in two fragments with a ping between them
                          frame(ws::opcode::text, kAck.substr(0, 10), false), frame(ws::opcode::ping, ""),
                          frame(ws::opcode::continuation, kAck.substr(10)), frame(ws::opcode::close, "")});
  const std::vector<std::string> expected{"heartbeat_ack", "ping:abc", "undecodable", "ping:", "heartbeat_ack", "close"};
  for (const std::size_t step : {bytes.size(), std::size_t{1}, std::size_t{2}, std::size_t{7}, std::size_t{8192}}) {
    EXPECT_EQ(events(bytes, step), expected) << step;
  }
}

TEST(SignalFrameReader, WhatEndsASession) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
  };
  std::vector<std::uint8_t> reserved = frame(ws::opcode::text, "a");
  // Sets the first reserved bit: 0x81 becomes 0xc1.
  reserved[0] |= 0x40;
  std::vector<std::uint8_t> long_ping = frame(ws::opcode::ping, std::string(126, 'p'));
  // A header alone: 127 says that eight length bytes follow, here 0x400001 = 4194305. The payload
  // is not there, so the error has to come from the announced length.
  std::vector<std::uint8_t> oversized{0x81, 127, 0, 0, 0, 0, 0, 0x40, 0, 1};  // 4 MiB + 1 announced
  std::vector<std::uint8_t> bad_utf8 = frame(ws::opcode::text, "\xff\xfe");
  std::vector<std::uint8_t> orphan = frame(ws::opcode::continuation, "x");
  const std::vector<Case> cases{
      {"reserved bits", reserved}, {"control frame over 125 bytes", long_ping}, {"frame over 4 MiB", oversized},
      {"text that is not UTF-8", bad_utf8}, {"continuation without a message", orphan}};
  for (const auto& c : cases) {
    // The good frame before shows the reader was working; the one after would add a second
    // heartbeat_ack if the bad frame were merely skipped. Pieces of 3 bytes also split the
    // headers.
    const auto got = events(cat({frame(ws::opcode::text, kAck), c.bytes, frame(ws::opcode::text, kAck)}), 3);
    EXPECT_EQ(got, (std::vector<std::string>{"heartbeat_ack", "error"})) << c.name;
  }
}

TEST(SignalFrameReader, AFrameOfExactlyFourMiBIsReadAndPendingBytesAreBounded) {
  const std::string head = R"({"type":"policy_updated","payload":{"policy":{"x":")";
  const std::string tail = R"("}}})";
  // The filler takes what head and tail leave, so the JSON stays valid at exactly the limit.
  const std::string payload = head + std::string(kMaxSignalFrame - head.size() - tail.size(), 'm') + tail;
  ASSERT_EQ(payload.size(), kMaxSignalFrame);
  EXPECT_EQ(events(frame(ws::opcode::text, payload), 8192), (std::vector<std::string>{"policy_updated"}));

  SignalFrameReader reader;
  const std::vector<std::uint8_t> half(kMaxSignalPending / 2, 0x89);  // not a whole frame yet
  // `next()` is not called between these feeds, so nothing is drained: the two halves reach the
  // pending limit and are accepted, and one byte more is refused.
  ASSERT_TRUE(reader.feed(half));
  ASSERT_TRUE(reader.feed(half));
  EXPECT_FALSE(reader.feed(std::vector<std::uint8_t>(1, 0)));
}

}  // namespace
}  // namespace tavo::remote::cloud
