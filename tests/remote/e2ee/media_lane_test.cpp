/*
 * Pins the rules both ends of a media connection must share: how many lanes they open, which keys
 * and proofs belong to a lane, and which relay address it uses. Lane secrets come from the
 * session's transcript and a lane index from 0 to 15, so the two ends derive the same values
 * separately. Records sealed by one derivation are opened by another here to prove that. Lane 0 is
 * also what the calls without a lane index give, for keys and for addresses.
 */
#include "remote/e2ee/media_lane.hpp"

#include <gtest/gtest.h>

#include "remote/e2ee/e2ee_test_support.hpp"

#include "base/crypto_test_support.hpp"

namespace tavo::remote::e2ee {
namespace {

using e2ee_test::transcript;

// The result is the smaller of the relay's and the profile's number, after raising 0 to 1 and
// capping at 8. For example, version 3 with 40 lanes and profile 12 gives 8, while version 2 with
// 12 lanes and profile 4 gives 4. Missing capabilities or a version below 2 give 1 whatever the
// numbers say.
TEST(MediaLane, CountFollowsTheRelayAndTheProfile) {
  using Caps = proto::records::RelayTransportCapabilities;
  auto caps = [](std::uint32_t version, std::uint8_t lanes) {
    Caps c;
    c.protocol_version = version;
    c.max_parallel_lanes = lanes;
    return std::optional<Caps>(c);
  };
  struct Case {
    std::optional<Caps> caps;
    std::uint8_t profile;
    unsigned lanes;
  };
  // Controller and host open and accept this many lanes from the same facts.
  const Case cases[] = {
      {std::nullopt, 8, 1}, {caps(1, 16), 8, 1}, {caps(0, 8), 8, 1},    // no lanes before version 2
      {caps(2, 2), 4, 2},   {caps(2, 3), 8, 3},  {caps(2, 12), 4, 4},   // the smaller side wins
      {caps(2, 20), 4, 4},  {caps(2, 20), 20, 8}, {caps(3, 40), 12, 8},  // each side at most 8
      {caps(2, 0), 4, 1},   {caps(2, 40), 0, 1}, {caps(3, 6), 0, 1},    // 0 is read as 1
  };
  for (const auto& c : cases) {
    // The casts matter: a std::uint8_t would be streamed as a character. Absent capabilities show
    // as -1.
    SCOPED_TRACE(testing::Message() << (c.caps ? int(c.caps->protocol_version) : -1) << "/"
                                    << (c.caps ? int(c.caps->max_parallel_lanes) : -1) << "/" << int(c.profile));
    EXPECT_EQ(media_lane_count(c.caps, c.profile), c.lanes);
  }
}

TEST(MediaLane, KeysAndProofs) {
  const auto t = transcript(5);
  auto lane0 = derive_media_lane_ciphers(t, 0);
  auto lane0_again = derive_media_channel_ciphers(t);
  auto lane1 = derive_media_lane_ciphers(t, 1);
  ASSERT_TRUE(lane0 && lane0_again && lane1);
  EXPECT_EQ(lane0->controller_proof, lane0_again->controller_proof);
  EXPECT_EQ(lane0->host_proof, lane0_again->host_proof);
  EXPECT_NE(lane0->controller_proof, lane1->controller_proof);
  EXPECT_NE(lane0->host_proof, lane1->host_proof);
  // A proof shares its first byte, 0x7E, with the handshake frames, so the second byte must tell
  // them apart: 0x11 for the controller, 0x12 for the host.
  EXPECT_EQ(lane0->controller_proof[0], 0x7E);
  EXPECT_EQ(lane0->controller_proof[1], 0x11);
  EXPECT_EQ(lane0->host_proof[1], 0x12);
  EXPECT_FALSE(is_client_e2ee_init_frame(lane0->controller_proof));
  EXPECT_TRUE(constant_time_eq_34(lane0->host_proof, lane0_again->host_proof));

  // The first lane record carries number 0 and opens with controller_open of either end's
  // derivation, not with another lane's key.
  auto record = lane0->host_seal.seal(kRecordKindBinary, crypto_test::ascii("frame"));
  ASSERT_TRUE(record);
  EXPECT_EQ((*record)[1], 0);
  EXPECT_FALSE(lane1->controller_open.open(*record));
  EXPECT_TRUE(lane0_again->controller_open.open(*record));
}

TEST(MediaLane, RefusesBadLanesZeroTranscriptsAndASecondSealer) {
  auto high = derive_media_lane_ciphers(transcript(5), 16);
  ASSERT_FALSE(high);
  EXPECT_EQ(high.error(), "invalid E2EE media lane index 16 (max 15)");
  // These indexes are valid, so the refusal can only come from the transcript.
  for (unsigned lane : {0u, 7u, 15u}) {
    auto zero = derive_media_lane_ciphers(transcript(0), lane);
    ASSERT_FALSE(zero);
    EXPECT_EQ(zero.error(), "refusing to derive media lane keys from all-zero transcript_id");
  }

  // Derivation is deterministic, so a second sealer for a lane would start again at record number
  // 0 under the same key. The guard hands out a lane once and tracks lanes separately: 3 is
  // refused the second time, 4 is still free.
  MediaLaneSealGuard guard(transcript(5));
  auto first = guard.take(3);
  ASSERT_TRUE(first);
  auto second = guard.take(3);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), "E2EE media lane 3 key already used for sealing");
  EXPECT_TRUE(guard.take(4));
  EXPECT_EQ(guard.take(16).error(), "invalid E2EE media lane index 16 (max 15)");
}

TEST(MediaLane, RelayAddresses) {
  struct Case {
    std::string_view url;
    unsigned lane;
    std::optional<std::string_view> expected;
  };
  // The suffix goes after the session name and before the query. Outer spaces, trailing slashes
  // and an empty query disappear, and the last /v1/relay/ in the path counts. A name that already
  // ends in a media or raw suffix is refused, so suffixes never stack.
  const Case cases[] = {
      {"wss://r.example/v1/relay/S", 0, "wss://r.example/v1/relay/S__media"},
      {"wss://r.example/v1/relay/S/", 0, "wss://r.example/v1/relay/S__media"},
      {"  wss://r.example/v1/relay/S//  ", 3, "wss://r.example/v1/relay/S__media_3"},
      {"wss://r.example/v1/relay/S?role=controller&token=t", 15,
       "wss://r.example/v1/relay/S__media_15?role=controller&token=t"},
      {"wss://r.example/v1/relay/S?", 1, "wss://r.example/v1/relay/S__media_1"},
      {"wss://r.example/x/v1/relay/a/v1/relay/S", 2, "wss://r.example/x/v1/relay/a/v1/relay/S__media_2"},
      {"wss://r.example/v1/relay/S", 16, std::nullopt},
      {"wss://r.example/v1/relay/S__media", 0, std::nullopt},
      {"wss://r.example/v1/relay/S__media_3", 1, std::nullopt},
      {"wss://r.example/v1/relay/S__raw", 1, std::nullopt},
      {"wss://r.example/v1/relay/S/more", 0, std::nullopt},
      {"wss://r.example/v1/relay/", 0, std::nullopt},
      {"wss://r.example/v2/relay/S", 0, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.url) + " lane " + std::to_string(c.lane));
    const auto got = derive_media_relay_lane_ws_url(c.url, c.lane);
    EXPECT_EQ(got.has_value(), c.expected.has_value());
    // EXPECT_EQ above does not stop the loop, so both optionals are tested before they are read.
    if (got && c.expected) {
      EXPECT_EQ(*got, *c.expected);
    }
  }
  EXPECT_EQ(derive_media_relay_ws_url("wss://r/v1/relay/S?x=1"),
            derive_media_relay_lane_ws_url("wss://r/v1/relay/S?x=1", 0));
}

}  // namespace
}  // namespace tavo::remote::e2ee
