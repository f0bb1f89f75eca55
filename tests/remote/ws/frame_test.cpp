#include "remote/ws/frame.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "remote/net/text_util.hpp"

namespace tavo::remote::ws {
namespace {

using namespace net;

using Key = std::optional<std::array<std::uint8_t, 4>>;
constexpr std::array<std::uint8_t, 4> kKey{0x37, 0xfa, 0x21, 0x3d};

std::string frame(std::uint8_t first_byte, std::string_view payload, Key key = std::nullopt) {
  std::string f = encode_ws_frame(first_byte & 0x0F, net::as_bytes_span(payload), key);
  f[0] = static_cast<char>(first_byte);  // FIN and RSV bits as given
  return f;
}

WsReadBuffer buffer_of(std::string_view bytes) {
  WsReadBuffer b;
  b.append(net::as_bytes_span(bytes));
  return b;
}

std::string describe(const WsParse& p) {
  if (!p) return "error: " + p.error().message;
  if (!*p) return "more";
  static constexpr const char* kNames[] = {"text", "binary", "ping", "pong", "close"};
  return std::string(kNames[static_cast<int>((*p)->kind)]) + ":" + (*p)->payload;
}

/// Pops frames until the parser asks for more or fails.
std::vector<std::string> drain(WsReadBuffer& b, WsFragmentState& st, const WsLimits& lim = {}) {
  std::vector<std::string> out;
  for (;;) {
    auto p = try_pop_ws_frame_stateful(b, st, lim);
    if (p && !*p) return out;
    out.push_back(describe(p));
    if (!p) return out;
  }
}

TEST(WsFrameWrite, UsesTheShortestLengthForm) {
  struct Case {
    std::size_t len;
    std::size_t header;
    std::uint8_t second_byte;
  };
  constexpr Case kCases[] = {
      {0, 2, 0}, {125, 2, 125}, {126, 4, 126}, {65'535, 4, 126}, {65'536, 10, 127},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.len);
    const std::string payload(c.len, 'x');
    const std::string plain = encode_ws_frame(opcode::binary, net::as_bytes_span(payload), std::nullopt);
    ASSERT_EQ(plain.size(), c.header + c.len);
    EXPECT_EQ(static_cast<std::uint8_t>(plain[0]), 0x82);
    EXPECT_EQ(static_cast<std::uint8_t>(plain[1]), c.second_byte);
    const std::string masked = encode_ws_frame(opcode::binary, net::as_bytes_span(payload), kKey);
    ASSERT_EQ(masked.size(), c.header + 4 + c.len);
    EXPECT_EQ(static_cast<std::uint8_t>(masked[1]), c.second_byte | 0x80);
    EXPECT_EQ(masked.substr(c.header, 4), std::string(kKey.begin(), kKey.end()));
    auto b = buffer_of(masked);
    EXPECT_EQ(describe(try_pop_ws_frame(b)), "binary:" + payload);
  }
  EXPECT_EQ(encode_ws_frame(opcode::ping, {}, std::nullopt), std::string("\x89\x00", 2));
}

// Frames appended behind each other are the frames one by one, and read back in order.
TEST(WsFrameWrite, AppendedFramesAreTheSingleFramesInARow) {
  const std::string big(70'000, 'b');
  std::vector<std::uint8_t> out{0xEE};  // what was there stays
  std::string expected("\xEE");
  for (const std::string_view payload : {std::string_view("one"), std::string_view(big), std::string_view()}) {
    append_ws_frame(out, opcode::binary, net::as_bytes_span(payload), kKey);
    expected += encode_ws_frame(opcode::binary, net::as_bytes_span(payload), kKey);
  }
  append_ws_frame(out, opcode::pong, net::as_bytes_span("p"), std::nullopt);
  expected += encode_ws_frame(opcode::pong, net::as_bytes_span("p"), std::nullopt);
  ASSERT_EQ(std::string(out.begin(), out.end()), expected);
}

// A batch holds the same bytes as the frames encoded one by one, whether a payload was
// copied in or produced in its place and masked there; a cleared batch starts afresh, and
// a truncated one loses only what came after the cut.
TEST(WsFrameWrite, ABatchHoldsTheFramesInARow) {
  const std::string big(70'000, 'b');
  WsFrameBatch batch;
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    std::string expected;
    for (const std::string_view payload : {std::string_view("one"), std::string_view(big), std::string_view()}) {
      batch.add_frame(opcode::binary, net::as_bytes_span(payload), kKey);
      expected += encode_ws_frame(opcode::binary, net::as_bytes_span(payload), kKey);
      const auto room = batch.add_frame(opcode::binary, payload.size(), kKey);
      if (!payload.empty()) std::memcpy(room.data(), payload.data(), payload.size());
      ws_mask_copy(room.data(), room.data(), room.size(), kKey);
      expected += encode_ws_frame(opcode::binary, net::as_bytes_span(payload), kKey);
    }
    batch.add_frame(opcode::pong, net::as_bytes_span("p"), std::nullopt);
    expected += encode_ws_frame(opcode::pong, net::as_bytes_span("p"), std::nullopt);
    const std::size_t cut = batch.size();
    (void)batch.add_frame(opcode::binary, 40, kKey);
    batch.truncate(cut);
    const auto bytes = batch.bytes();
    ASSERT_EQ(std::string(bytes.begin(), bytes.end()), expected);
    batch.clear(round == 0 ? 0 : 1 << 20);
    EXPECT_TRUE(batch.empty());
  }
}

// Only a whole final binary frame, outside an open message and within the limits, is
// found in place; its payload, unmasked there, is the frame's.
// A frame's whole size is known from its header alone, for every length form, masked or
// not; a partial header, or one over the limit, tells nothing.
TEST(WsFrameRead, TellsAFramesSizeFromItsHeader) {
  const std::string big(70'000, 'b');
  struct Case {
    std::string bytes;
    std::size_t max_frame;
    std::optional<std::size_t> span;
  };
  const std::string masked_big = frame(0x82, big, kKey);
  const Case cases[] = {
      {frame(0x82, "abc"), 1000, 5},
      {frame(0x82, std::string(300, 'x')).substr(0, 4), 1000, 304},     // the payload not in yet
      {masked_big.substr(0, 14), 100'000, masked_big.size()},            // 64-bit length, masked
      {masked_big.substr(0, 9), 100'000, std::nullopt},                  // the header not whole
      {masked_big.substr(0, 14), 1000, std::nullopt},                    // over the limit
      {"\x82", 1000, std::nullopt},
      {frame(0xC2, "abc"), 1000, std::nullopt},                          // reserved bit set
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes.size());
    EXPECT_EQ(ws_frame_span_at_front(net::as_bytes_span(c.bytes), WsLimits{c.max_frame, c.max_frame}), c.span);
  }
}

TEST(WsFrameRead, FindsAWholeBinaryFrameInPlace) {
  const std::string payload(300, 'q');
  const std::string masked = frame(0x82, payload, kKey);
  const std::string plain = frame(0x82, payload);
  struct Case {
    std::string bytes;
    bool open_message;
    std::size_t max_frame;
    bool found;
  };
  const Case cases[] = {
      {masked + "tail", false, 1000, true},
      {plain, false, 1000, true},
      {masked.substr(0, masked.size() - 1), false, 1000, false},  // not whole yet
      {frame(0x81, "text"), false, 1000, false},
      {frame(0x02, "first fragment"), false, 1000, false},
      {frame(0x89, "ping"), false, 1000, false},
      {masked, true, 1000, false},  // a continuation is due, not a new message
      {masked, false, 299, false},  // over the limit: the parser refuses it
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes.size());
    WsFragmentState state;
    if (c.open_message) state.pending.emplace("open");
    std::vector<std::uint8_t> bytes(c.bytes.begin(), c.bytes.end());
    const auto at = find_whole_binary_frame(bytes, state, WsLimits{c.max_frame, c.max_frame});
    ASSERT_EQ(at.has_value(), c.found);
    if (!at) continue;
    EXPECT_EQ(at->total, c.bytes.size() - (c.bytes.ends_with("tail") ? 4 : 0));
    EXPECT_EQ(at->length, payload.size());
    auto* p = bytes.data() + at->offset;
    if (at->mask_key) ws_mask_copy(p, p, at->length, *at->mask_key);
    EXPECT_EQ(std::string(p, p + at->length), payload);
  }
}

TEST(WsFrameWrite, MaskingMatchesTheBytewiseDefinition) {
  std::vector<std::uint8_t> src(300);  // past the vector paths (128 bytes and up)
  for (std::size_t i = 0; i < src.size(); ++i) src[i] = static_cast<std::uint8_t>(i * 13 + 1);
  for (std::size_t n = 0; n <= src.size(); ++n) {
    for (std::size_t phase = 0; phase < 4; ++phase) {
      std::vector<std::uint8_t> out(n);
      ws_mask_copy(out.data(), src.data(), n, kKey, phase);
      for (std::size_t i = 0; i < n; ++i) {
        ASSERT_EQ(out[i], src[i] ^ kKey[(i + phase) % 4]) << n << " " << phase << " " << i;
      }
    }
  }
}

TEST(WsFrameRead, RefusesMalformedFrames) {
  struct Case {
    std::string bytes;
    std::string error;
    bool consumed;  // whether the offending frame is gone from the buffer afterwards
  };
  const std::string big127 = std::string("\x82\x7f\x00\x00\x00\x00\x02\x00\x00\x01", 10);
  const Case kCases[] = {
      {frame(0xC2, "x"), "WebSocket non-zero RSV bits without negotiated extension", false},
      {frame(0x92, "x"), "WebSocket non-zero RSV bits without negotiated extension", false},
      {frame(0x09, ""), "invalid fragmented or oversized WebSocket control frame", false},
      {std::string("\x89\x7e\x00\x7e", 4), "invalid fragmented or oversized WebSocket control frame", false},
      {std::string("\x88\x7f", 2), "invalid fragmented or oversized WebSocket control frame", false},
      {big127, "WebSocket frame too large", false},
      {frame(0x83, "x"), "unsupported WebSocket opcode 0x3", true},
      {frame(0x8B, "x"), "unsupported WebSocket opcode 0xb", true},
      {frame(0x80, "x"), "unexpected continuation frame without initial fragment", true},
      {frame(0x01, "a") + frame(0x02, "b"), "interleaved non-control fragmented frame", true},
      {frame(0x81, "\xff"), "invalid UTF-8 in WebSocket text frame", true},
      {frame(0x81, "\xed\xa0\x80"), "invalid UTF-8 in WebSocket text frame", true},  // surrogate
      {frame(0x01, "\xc3") + frame(0x80, "("), "invalid UTF-8 in WebSocket text frame", true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.error);
    auto b = buffer_of(c.bytes);
    WsFragmentState st;
    auto p = try_pop_ws_frame_stateful(b, st);
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().kind, net::IoErrorKind::invalid_data);
    EXPECT_EQ(p.error().message, c.error);
    EXPECT_EQ(b.empty(), c.consumed);
  }
}

TEST(WsFrameRead, WaitsForWholeFramesWithoutConsuming) {
  const std::string exact127("\x82\x7f\x00\x00\x00\x00\x02\x00\x00\x00", 10);  // 32 MiB: allowed
  const std::string cases[] = {
      "\x81",
      std::string("\x82\x7f\x00\x00\x00", 5),  // 127 form, fewer than 10 bytes
      std::string("\x82\x7e\x01", 3),          // 126 form, fewer than 4 bytes
      exact127,
      frame(0x82, "abcdef", kKey).substr(0, 9),  // masked, payload incomplete
  };
  for (const auto& bytes : cases) {
    auto b = buffer_of(bytes);
    WsFragmentState st;
    EXPECT_EQ(describe(try_pop_ws_frame_stateful(b, st)), "more");
    EXPECT_EQ(b.size(), bytes.size());
  }
}

TEST(WsFrameRead, ReassemblesFragmentsAroundControlFrames) {
  struct Case {
    std::string bytes;
    std::vector<std::string> frames;
  };
  const Case kCases[] = {
      {frame(0x01, "Hel") + frame(0x89, "p") + frame(0x80, "lo"), {"ping:p", "text:Hello"}},
      {frame(0x81, "one") + frame(0x82, "two"), {"text:one", "binary:two"}},
      // A multi-byte character split between fragments is checked on the whole message.
      {frame(0x01, "\xc3") + frame(0x80, "\xa9"), {"text:\xc3\xa9"}},
      {frame(0x02, "a", kKey) + frame(0x00, "b") + frame(0x80, "c", kKey), {"binary:abc"}},
      // A whole data frame inside an open message is returned; the message stays open.
      {frame(0x01, "x") + frame(0x82, "y") + frame(0x80, "z"), {"binary:y", "text:xz"}},
      {frame(0x88, "\x03\xe8" "bye") + frame(0x8A, "pong"), {"close:", "pong:pong"}},
      {frame(0x88, "\x03"), {"close:"}},  // a one-byte close body is dropped like any other
  };
  for (const auto& c : kCases) {
    auto b = buffer_of(c.bytes);
    WsFragmentState st;
    EXPECT_EQ(drain(b, st), c.frames);
    EXPECT_FALSE(st.pending);
    EXPECT_TRUE(b.empty());
  }
}

TEST(WsFrameRead, SameFramesWhateverTheSplitPoint) {
  const std::string stream = frame(0x81, "") + frame(0x01, "fr", kKey) + frame(0x89, "ping") +
                             frame(0x00, std::string(130, 'a')) + frame(0x80, "end", kKey) +
                             frame(0x82, std::string(125, 'b'), kKey) +
                             frame(0x82, std::string(126, 'c')) + frame(0x8A, "") +
                             frame(0x81, "\xe2\x82\xac") + frame(0x88, "");
  WsReadBuffer whole_buffer = buffer_of(stream);
  WsFragmentState whole_state;
  const auto expected = drain(whole_buffer, whole_state);
  ASSERT_EQ(expected.size(), 8u) << ::testing::PrintToString(expected);
  for (std::size_t cut = 0; cut <= stream.size(); ++cut) {
    WsReadBuffer b;
    WsFragmentState st;
    b.append(net::as_bytes_span(std::string_view(stream).substr(0, cut)));
    auto got = drain(b, st);
    b.append(net::as_bytes_span(std::string_view(stream).substr(cut)));
    for (auto& f : drain(b, st)) got.push_back(std::move(f));
    ASSERT_EQ(got, expected) << "cut at " << cut;
  }
  // One byte at a time.
  WsReadBuffer b;
  WsFragmentState st;
  std::vector<std::string> got;
  for (char ch : stream) {
    b.append(net::as_bytes_span(std::string_view(&ch, 1)));
    for (auto& f : drain(b, st)) got.push_back(std::move(f));
  }
  EXPECT_EQ(got, expected);
}

TEST(WsFrameRead, StatelessReaderKeepsFragmentsUntilTheMessageIsWhole) {
  const std::string first = frame(0x01, "Hel");
  auto b = buffer_of(first);
  EXPECT_EQ(describe(try_pop_ws_frame(b)), "more");
  EXPECT_EQ(b.size(), first.size());  // nothing lost
  const std::string last = frame(0x80, "lo");
  b.append(net::as_bytes_span(last));
  EXPECT_EQ(describe(try_pop_ws_frame(b)), "text:Hello");
  EXPECT_TRUE(b.empty());
}

TEST(WsFrameRead, CallerLimitsRefuseBeforeBuffering) {
  const WsLimits small{.max_frame = 1024, .max_message = 2048};
  // The header alone is enough to refuse: nothing past the limit needs to be held.
  for (const std::string& header :
       {std::string("\x82\x7e\x04\x01", 4), std::string("\x82\x7f\x00\x00\x00\x00\x00\x00\x04\x01", 10)}) {
    auto b = buffer_of(header);
    WsFragmentState st;
    EXPECT_EQ(describe(try_pop_ws_frame_stateful(b, st, small)), "error: WebSocket frame too large");
  }
  const std::string kb(1024, 'k');
  auto ok = buffer_of(frame(0x82, kb));
  WsFragmentState st;
  EXPECT_EQ(describe(try_pop_ws_frame_stateful(ok, st, small)), "binary:" + kb);
  auto frag = buffer_of(frame(0x02, kb) + frame(0x00, kb) + frame(0x80, "!"));
  EXPECT_EQ(describe(try_pop_ws_frame_stateful(frag, st, small)),
            "error: fragmented WebSocket frame too large");
  EXPECT_FALSE(st.pending);  // the oversized message is dropped
}

// A server's reader refuses any unmasked client frame, control frames and continuations
// inside a masked message included, before it is consumed.
TEST(WsFrameRead, AServerReaderTakesMaskedClientFramesOnly) {
  const WsLimits server{.masked_only = true};
  struct Case {
    std::string bytes;
    std::vector<std::string> frames;
  };
  const std::string unmasked = "error: " + std::string(kUnmaskedFrame);
  const Case kCases[] = {
      {frame(0x81, "hi", kKey) + frame(0x89, "p", kKey), {"text:hi", "ping:p"}},
      {frame(0x81, "hi"), {unmasked}},
      {frame(0x89, "p"), {unmasked}},
      {frame(0x88, ""), {unmasked}},
      {frame(0x81, "a", kKey) + frame(0x82, "b"), {"text:a", unmasked}},
      {frame(0x01, "a", kKey) + frame(0x80, "b"), {unmasked}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(::testing::PrintToString(c.frames));
    auto b = buffer_of(c.bytes);
    WsFragmentState st;
    EXPECT_EQ(drain(b, st, server), c.frames);
    // An unmasked frame stays where it was: nothing of it was taken as data.
    if (c.frames.back() == unmasked) EXPECT_FALSE(b.empty());
  }
  // Without the rule both forms read alike.
  auto plain = buffer_of(frame(0x81, "hi") + frame(0x81, "hi", kKey));
  WsFragmentState st;
  EXPECT_EQ(drain(plain, st), (std::vector<std::string>{"text:hi", "text:hi"}));
}

TEST(WsReadBuffer, ShrinksWhenAnIdleBufferWasLarge) {
  const std::string big(1 << 20, 'm');
  // A large frame leaves its storage for the next one of its run; the first small frame
  // that empties the buffer gives it back.
  struct Case {
    std::string bytes;
    std::size_t frames;
    std::size_t left;
    bool shrunk;
  };
  const Case kCases[] = {
      {frame(0x82, big), 1, 0, false},
      {frame(0x82, big) + frame(0x82, big), 2, 0, false},
      {frame(0x82, big) + frame(0x82, "s"), 2, 0, true},
      {frame(0x82, big) + frame(0x89, "p") + frame(0x82, big), 3, 0, false},
      // Still holding bytes: not shrunk.
      {frame(0x82, big) + frame(0x82, "s") + "\x82", 2, 1, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(::testing::Message() << c.frames << " frames, " << c.left << " left");
    auto b = buffer_of(c.bytes);
    WsFragmentState st;
    for (std::size_t i = 0; i < c.frames; ++i) {
      const auto p = try_pop_ws_frame_stateful(b, st);
      ASSERT_TRUE(p && *p) << describe(p);
    }
    EXPECT_EQ(b.size(), c.left);
    if (c.shrunk) {
      EXPECT_EQ(b.capacity(), WsReadBuffer::kIdleCapacity);
    } else {
      EXPECT_GT(b.capacity(), WsReadBuffer::kShrinkAbove);
    }
  }
}

TEST(WsFrameParse, LargeBinaryFrameTakesOverTheSpareStorage) {
  const std::string big(kWsSpareMin, 'b');
  const std::string small(100, 's');
  const Key key = std::array<std::uint8_t, 4>{1, 2, 3, 4};
  struct Case {
    const char* name;
    std::string bytes;
    std::string payload;
    std::size_t spare;  // capacity of the spare
    bool taken;
    bool kept;  // the spare is still there afterwards
  };
  const Case kCases[] = {
      {"large binary, spare fits", frame(0x82, big, key), big, big.size() + 10, true, false},
      {"large binary, unmasked", frame(0x82, big), big, big.size(), true, false},
      {"large binary, spare too small", frame(0x82, big, key), big, big.size() - 1, false, true},
      {"small binary", frame(0x82, small, key), small, big.size(), false, false},
      {"ping", frame(0x89, "p", key), "p", big.size(), false, true},
      {"large text", frame(0x81, big, key), big, big.size(), false, true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto b = buffer_of(c.bytes);
    WsFragmentState st;
    st.spare.reserve(c.spare);
    st.spare = "old";
    const char* storage = st.spare.data();
    auto p = try_pop_ws_frame_stateful(b, st);
    ASSERT_TRUE(p && *p) << describe(p);
    EXPECT_EQ((*p)->payload, c.payload);
    EXPECT_EQ((*p)->payload.data() == storage, c.taken);
    EXPECT_EQ(st.spare.capacity() >= c.spare, c.kept);
  }
}

TEST(WsReadBuffer, KeepsUnreadBytesAcrossGrowthAndCompaction) {
  WsReadBuffer b;
  std::string expected;
  std::size_t next = 0;
  for (int round = 0; round < 200; ++round) {
    std::string chunk;
    for (int i = 0; i < 97; ++i) chunk.push_back(static_cast<char>(next++ % 251));
    b.append(net::as_bytes_span(chunk));
    expected += chunk;
    const std::size_t take = (round * 37) % (b.size() + 1);
    ASSERT_EQ(net::as_text(b.data()), expected);
    b.consume(take);
    expected.erase(0, take);
  }
  EXPECT_EQ(net::as_text(b.data()), expected);
}

}  // namespace
}  // namespace tavo::remote::ws
