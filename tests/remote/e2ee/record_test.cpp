/*
 * Exercises the cipher that turns messages into numbered, authenticated records for one direction
 * of a session. A sealer and an opener hold the same key but count separately, and both must move
 * in step: a record opens only when its number is the one expected next. Sealing uses up a number
 * on success only, and so does opening. The variants that write into a caller's buffer, join parts
 * or decrypt in place are held to the same bytes as the plain calls.
 */
#include "remote/e2ee/record.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "base/crypto_test_support.hpp"

namespace tavo::remote::e2ee {
namespace {

using crypto_test::ascii;
using crypto_test::repeat;
using Bytes = std::vector<std::uint8_t>;

// As a counter value this means exhausted; no record is sealed or opened under it.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// The two halves share no state, so a test can drop, alter or repeat records between them.
struct Pair {
  TrpE2eeHalfCipher sealer;
  TrpE2eeHalfCipher opener;
};

// Starting both halves at a chosen number lets a test reach the end of the counter without sealing
// 2^64 records.
Pair pair_at(std::uint64_t seq = 0) {
  const auto key = repeat(0x33, 32);
  return {TrpE2eeHalfCipher::from_raw_key_at(key, seq).value(),
          TrpE2eeHalfCipher::from_raw_key_at(key, seq).value()};
}

std::string text_of(std::span<const std::uint8_t> b) { return {b.begin(), b.end()}; }

TEST(E2eeRecord, LayoutAndRoundTrip) {
  auto p = pair_at();
  auto first = p.sealer.seal(kRecordKindJson, ascii(R"({"method":"hello"})"));
  ASSERT_TRUE(first);
  // The text is 18 bytes and the overhead 26: one marker byte, eight for the number, one for the
  // kind and a 16-byte tag, 44 in all.
  ASSERT_EQ(first->size(), 18u + kRecordOverhead);
  EXPECT_EQ((*first)[0], 0x7F);
  EXPECT_EQ(Bytes(first->begin() + 1, first->begin() + 9), Bytes(8, 0));  // seq 0
  EXPECT_EQ((*first)[9], kRecordKindJson);

  auto empty = p.sealer.seal(kRecordKindBinary, {});
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->size(), 26u);
  // The number is little-endian, so its low byte comes right after the marker.
  EXPECT_EQ((*empty)[1], 1);  // seq 1

  auto opened = p.opener.open(*first);
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ(opened->kind, kRecordKindJson);
  EXPECT_EQ(text_of(opened->payload), R"({"method":"hello"})");
  // A 26-byte record with a valid tag opens to an empty payload.
  auto opened_empty = p.opener.open(*empty);
  ASSERT_TRUE(opened_empty) << opened_empty.error();
  EXPECT_TRUE(opened_empty->payload.empty());
  // seq() is the number expected next, not the last one used: records 0 and 1 are open, so it
  // reads 2.
  EXPECT_EQ(p.opener.seq(), 2u);

  // A kind the session does not know still opens and is returned as is.
  auto three = p.sealer.seal(3, ascii("x"));
  ASSERT_TRUE(three);
  EXPECT_EQ(p.opener.open(*three).value().kind, 3);
}

// Size and marker are checked first, then the number, then the tag. The error text tells which
// check refused, so changing the order would change what a caller sees.
TEST(E2eeRecord, OpenRefusesInOrderOfTheChecks) {
  auto p = pair_at();
  const Bytes r0 = p.sealer.seal(kRecordKindJson, ascii("zero")).value();
  // Takes its argument by value, so r0 stays intact for the next case. Flipping the lowest bit of
  // byte 1 turns number 0 into 1, which is the "got 1" in the table.
  auto flip = [](Bytes b, std::size_t at) {
    b[at] ^= 1;
    return b;
  };
  Bytes r0_bad_marker = r0;
  r0_bad_marker[0] = 0x7E;
  struct Case {
    const char* name;
    Bytes record;
    std::string_view error;
  };
  // 25 bytes is one short of the smallest record, an empty payload with its 26 bytes of overhead.
  // The kind at byte 9 is not encrypted but is covered by the tag, so changing it fails like a
  // changed payload.
  const Case cases[] = {
      {"25 bytes", Bytes(r0.begin(), r0.begin() + 25), "malformed E2EE frame envelope"},
      {"empty", {}, "malformed E2EE frame envelope"},
      {"wrong marker", r0_bad_marker, "malformed E2EE frame envelope"},
      {"sequence bit flipped", flip(r0, 1), "E2EE sequence mismatch (expected 0, got 1)"},
      {"kind flipped", flip(r0, 9), "E2EE authentication tag mismatch (tampered relay packet)"},
      {"payload flipped", flip(r0, 10),
       "E2EE authentication tag mismatch (tampered relay packet)"},
      {"tag flipped", flip(r0, r0.size() - 1),
       "E2EE authentication tag mismatch (tampered relay packet)"},
  };
  // One opener serves the whole table on purpose: if a refusal advanced it, the later cases and
  // the authentic record would fail too.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = p.opener.open(c.record);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
    EXPECT_EQ(p.opener.seq(), 0u);  // a failure never advances
  }
  // The authentic record still opens after all that; a replay then fails.
  ASSERT_TRUE(p.opener.open(r0));
  auto replay = p.opener.open(r0);
  ASSERT_FALSE(replay);
  EXPECT_EQ(replay.error(), "E2EE sequence mismatch (expected 1, got 0)");
}

// A damaged record must not cost the opener its place. With 0 to 4 open, the altered 5 is refused,
// 6 is refused as a gap, and then the intact 5 and 6 open in turn.
TEST(E2eeRecord, TagFailureKeepsTheExpectedNumber) {
  auto p = pair_at();
  std::vector<Bytes> records;
  for (int i = 0; i < 7; ++i) records.push_back(p.sealer.seal(kRecordKindBinary, ascii("r")).value());
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(p.opener.open(records[i]));
  Bytes tampered = records[5];
  // With a one-byte payload at byte 10 the tag starts at byte 11, so this changes the tag and
  // leaves number and kind alone.
  tampered[12] ^= 0x80;
  EXPECT_FALSE(p.opener.open(tampered));
  auto skipped = p.opener.open(records[6]);
  ASSERT_FALSE(skipped);
  EXPECT_EQ(skipped.error(), "E2EE sequence mismatch (expected 5, got 6)");
  EXPECT_TRUE(p.opener.open(records[5]));
  EXPECT_TRUE(p.opener.open(records[6]));
}

TEST(E2eeRecord, CounterEnd) {
  // The last number a sealer may use is 2^64 - 2; at 2^64 - 1 it refuses and stays.
  auto p = pair_at(kMax - 1);
  auto last = p.sealer.seal(kRecordKindBinary, ascii("last"));
  ASSERT_TRUE(last) << last.error();
  EXPECT_EQ(p.sealer.seq(), kMax);
  // Prefilled so that a refused seal_into can be seen to leave the caller's buffer as it was.
  Bytes out = {1, 2, 3};
  auto refused = p.sealer.seal_into(kRecordKindBinary, ascii("more"), out);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "E2EE sequence counter exhausted");
  EXPECT_EQ(p.sealer.seq(), kMax);
  EXPECT_EQ(out, (Bytes{1, 2, 3}));  // nothing written

  EXPECT_TRUE(p.opener.open(*last));
  // A record claiming number 2^64 - 1 to an opener expecting it: refused by the counter.
  Bytes forged = *last;
  for (int i = 1; i <= 8; ++i) forged[static_cast<std::size_t>(i)] = 0xff;
  auto r = p.opener.open(forged);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "E2EE sequence counter exhausted");
}

TEST(E2eeRecord, ReusedBuffersAndInPlaceOpening) {
  auto p = pair_at();
  Bytes out;
  Bytes payload;
  // The sizes shrink, reach zero and grow again, so both buffers hold leftovers of another length
  // when they are reused.
  for (std::size_t size : {1000u, 10u, 0u, 4000u}) {
    SCOPED_TRACE(size);
    const Bytes message(size, static_cast<std::uint8_t>(size));
    out.assign(5000, 0xEE);  // stale content of a larger earlier record
    ASSERT_TRUE(p.sealer.seal_into(kRecordKindBinary, message, out));
    ASSERT_EQ(out.size(), size + kRecordOverhead);
    // open_in_place overwrites the record it is given, so it gets its own copy.
    Bytes copy = out;
    auto kind = p.opener.open_into(out, payload);
    ASSERT_TRUE(kind) << kind.error();
    EXPECT_EQ(payload, message);
    EXPECT_EQ(*kind, kRecordKindBinary);

    // The same record through a second opener, decrypted inside its own buffer.
    auto second = TrpE2eeHalfCipher::from_raw_key_at(repeat(0x33, 32), p.opener.seq() - 1);
    ASSERT_TRUE(second);
    auto view = second->open_in_place(copy);
    ASSERT_TRUE(view) << view.error();
    EXPECT_EQ(Bytes(view->payload.begin(), view->payload.end()), message);
    // The view points into copy, just behind the header, so it is valid only as long as that
    // buffer is neither freed nor resized.
    EXPECT_EQ(view->payload.data(), copy.data() + kRecordHeaderSize);
  }
  // Marker and length pass, but the number bytes read 0x7F7F7F7F7F7F7F7F while 4 is expected. The
  // failure must also clear payload, which still holds 4000 bytes from the last round, so that old
  // content cannot pass for new.
  Bytes junk(30, 0x7F);
  EXPECT_FALSE(p.opener.open_into(junk, payload));
  EXPECT_TRUE(payload.empty());
}

TEST(E2eeRecord, ARecordSealedInPartsIsTheRecordOfTheirConcatenation) {
  std::vector<std::uint8_t> whole(300'000);
  // Neighbouring bytes differ (7, 38, 69 and so on), so a part that is shifted or swapped shows up
  // in the comparison.
  for (std::size_t i = 0; i < whole.size(); ++i) whole[i] = static_cast<std::uint8_t>(i * 31 + 7);
  struct Case {
    std::size_t first;   // the first part's length; the rest is the second part
    bool empty_third;    // an empty third part changes nothing
  } cases[] = {{0, false}, {24, false}, {63, true}, {64, false}, {65, true}, {whole.size(), false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first);
    // Fresh ciphers with one key start at the same number; only then can the two records be equal
    // byte for byte.
    auto one = *TrpE2eeHalfCipher::from_raw_key(std::vector<std::uint8_t>(32, 9));
    auto parted = *TrpE2eeHalfCipher::from_raw_key(std::vector<std::uint8_t>(32, 9));
    std::vector<std::uint8_t> expected, got;
    ASSERT_TRUE(one.seal_into(kRecordKindBinary, whole, expected));
    const std::span<const std::uint8_t> all(whole);
    std::vector<std::span<const std::uint8_t>> parts = {all.first(c.first), all.subspan(c.first)};
    if (c.empty_third) parts.push_back({});
    ASSERT_TRUE(parted.seal_parts_into(kRecordKindBinary, parts, got));
    EXPECT_EQ(got, expected);
    auto opener = *TrpE2eeHalfCipher::from_raw_key(std::vector<std::uint8_t>(32, 9));
    auto opened = opener.open(got);
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->payload, whole);
  }
}

// A record sealed into a place inside a larger buffer is the record seal_into makes; a place
// of the wrong size is refused without using a number or touching a byte.
TEST(E2eeRecord, SealingIntoAPlaceOfABuffer) {
  auto p = pair_at();
  auto reference = pair_at();
  const Bytes message(5000, 0x5A);
  // Three bytes before the place and two after it act as guards. The place itself is 5026 bytes,
  // and the wrong size of 5027 still lies inside this buffer, so the test's own subspan stays in
  // range.
  Bytes frames(3 + message.size() + kRecordOverhead + 2, 0xEE);
  const std::span<std::uint8_t> place = std::span(frames).subspan(3, message.size() + kRecordOverhead);
  for (std::size_t wrong : {place.size() - 1, place.size() + 1}) {
    auto refused = p.sealer.seal_to(kRecordKindBinary, message, std::span(frames).subspan(3, wrong));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "E2EE record buffer has the wrong size");
    EXPECT_EQ(p.sealer.seq(), 0u);
    EXPECT_EQ(frames, Bytes(frames.size(), 0xEE));
  }
  // The two refusals used no number, so this record has number 0, like the one from the reference
  // sealer.
  ASSERT_TRUE(p.sealer.seal_to(kRecordKindBinary, message, place));
  Bytes expected;
  ASSERT_TRUE(reference.sealer.seal_into(kRecordKindBinary, message, expected));
  EXPECT_EQ(Bytes(place.begin(), place.end()), expected);
  EXPECT_EQ(Bytes(frames.begin(), frames.begin() + 3), Bytes(3, 0xEE));  // around it: untouched
  EXPECT_EQ(Bytes(frames.end() - 2, frames.end()), Bytes(2, 0xEE));
  auto opened = p.opener.open(place);
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ(opened->payload, message);
}

// ChaCha20-Poly1305 takes a 256-bit key. Lengths of zero, one below and one above are refused, not
// padded or cut.
TEST(E2eeRecord, KeysMustBe32Bytes) {
  for (std::size_t n : {0u, 31u, 33u}) {
    auto r = TrpE2eeHalfCipher::from_raw_key(repeat(1, n));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "failed to initialize ChaCha20-Poly1305 key");
  }
}

}  // namespace
}  // namespace tavo::remote::e2ee
