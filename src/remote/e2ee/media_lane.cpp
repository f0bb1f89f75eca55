/*
 * Turns a session's transcript id and a lane number into the lane's key, proof frames and cipher
 * halves, and works out how many lanes to use and where each one connects. Derivation is
 * deterministic, so two ends with the same transcript id agree without exchanging anything more.
 * The guard sits in front of derivation on the sealing side and remembers which lanes were handed
 * out.
 */
#include "remote/e2ee/media_lane.hpp"

#include <algorithm>

#include "base/crypto.hpp"
#include "proto/cloud/relay_substream.hpp"
#include "base/utf8.hpp"
#include "remote/e2ee/labels.hpp"

namespace tavo::remote::e2ee {
namespace {

std::string numbered(std::string_view prefix, unsigned lane) {
  return std::string(prefix) + std::to_string(lane);
}

}  // namespace

Result<MediaLaneCiphers> derive_media_lane_ciphers(const TranscriptId& transcript_id,
                                                   unsigned lane) {
  if (lane > kMaxMediaLane)
    return fail("invalid E2EE media lane index " + std::to_string(lane) + " (max 15)");
  if (is_all_zero(transcript_id))
    return fail("refusing to derive media lane keys from all-zero transcript_id");
  // Lane 0 has fixed labels with no number, while lane 3 expands with
  // "tavo-trp-e2ee-v1/mlane-key/3". Changing either form on one end gives the two ends different
  // keys.
  const bool first = lane == 0;
  const std::string key_info =
      first ? std::string(labels::kMediaKey) : numbered(labels::kMediaLaneKeyPrefix, lane);
  const std::string controller_info =
      first ? std::string(labels::kMediaControllerProof)
            : numbered(labels::kMediaLaneControllerProofPrefix, lane);
  const std::string host_info = first ? std::string(labels::kMediaHostProof)
                                      : numbered(labels::kMediaLaneHostProofPrefix, lane);

  // The extract step is the same for each lane of a session; lanes differ only through the info
  // strings expanded below.
  auto prk = hkdf_sha256_extract(byte_view(labels::kMediaSalt), transcript_id);
  if (!prk) return fail("HKDF media fill failed");
  SecretBytes<32> key;
  std::array<std::uint8_t, 32> controller_binding{}, host_binding{};
  if (!hkdf_sha256_expand(*prk, byte_view(key_info), key.bytes) ||
      !hkdf_sha256_expand(*prk, byte_view(controller_info), controller_binding) ||
      !hkdf_sha256_expand(*prk, byte_view(host_info), host_binding))
    return fail("HKDF media fill failed");
  TRY(auto host_seal, TrpE2eeHalfCipher::from_raw_key(key));
  TRY(auto controller_open, TrpE2eeHalfCipher::from_raw_key(key));
  // Positional: the two halves share a type, as do the two proofs, so a swapped pair would still
  // compile.
  return MediaLaneCiphers{std::move(host_seal),
                          make_handshake_frame(kControllerLaneProofType, controller_binding),
                          make_handshake_frame(kHostLaneProofType, host_binding),
                          std::move(controller_open)};
}

Result<MediaLaneCiphers> derive_media_channel_ciphers(const TranscriptId& transcript_id) {
  return derive_media_lane_ciphers(transcript_id, 0);
}

Result<MediaLaneCiphers> MediaLaneSealGuard::take(unsigned lane) {
  // An index above 15 skips the bitset, whose `test` would throw, and gets its error from the
  // derivation.
  if (lane <= kMaxMediaLane) {
    const std::lock_guard guard(lock_);
    if (taken_.test(lane))
      return fail("E2EE media lane " + std::to_string(lane) + " key already used for sealing");
    // Marked before deriving, so two concurrent calls can't both get the lane; a failed derivation
    // uses it up too.
    taken_.set(lane);
  }
  return derive_media_lane_ciphers(transcript_id_, lane);
}

unsigned media_lane_count(const std::optional<proto::records::RelayTransportCapabilities>& caps,
                          std::uint8_t profile_lanes) {
  if (!caps || caps->protocol_version < 2) return 1;
  auto clamp = [](unsigned v) { return std::clamp(v, 1U, 8U); };
  // Announcing 12 lanes with a profile of 4 gives min(8, 4) = 4; announcing 0 gives 1.
  return std::min(clamp(caps->max_parallel_lanes), clamp(profile_lanes));
}

std::optional<std::string> derive_media_relay_lane_ws_url(std::string_view relay_ws_url,
                                                          unsigned lane) {
  if (lane > kMaxMediaLane) return std::nullopt;
  const std::string_view u = trim_white_space(relay_ws_url);
  // The query is split off first, so slashes or a relay path inside it don't affect the search.
  // For lane 2, ".../v1/relay/abc/?t=1" becomes ".../v1/relay/abc__media_2?t=1".
  const std::size_t q = u.find('?');
  std::string_view base = u.substr(0, q);
  const std::string_view query = q == std::string_view::npos ? std::string_view() : u.substr(q + 1);
  while (base.ends_with('/')) base.remove_suffix(1);
  constexpr std::string_view kRelayPath = "/v1/relay/";
  const std::size_t at = base.rfind(kRelayPath);
  if (at == std::string_view::npos) return std::nullopt;
  const std::string_view tail = base.substr(at + kRelayPath.size());
  if (tail.empty() || tail.find('/') != std::string_view::npos ||
      proto::cloud::split_relay_substream_sid(tail).lane)
    return std::nullopt;
  std::string out(base);
  out.append(lane == 0 ? std::string("__media") : "__media_" + std::to_string(lane));
  if (!query.empty()) out.append("?").append(query);
  return out;
}

std::optional<std::string> derive_media_relay_ws_url(std::string_view relay_ws_url) {
  return derive_media_relay_lane_ws_url(relay_ws_url, 0);
}

}  // namespace tavo::remote::e2ee
