#pragma once
// Media lanes: on a relayed session the host may send media over up to 16 extra
// WebSocket connections. Each lane is sealed with its own key derived from the session's
// transcript id and the lane number, so a lane needs no handshake, only two 34-byte proof
// frames that show both ends hold the same session:
//
//   controller proof: 0x7E 0x11 | controller binding (32 bytes)
//   host proof:       0x7E 0x12 | host binding (32 bytes)
//
// Lane records have the session record format and count from 0 on each lane. Media flows
// only from host to controller.

#include <bitset>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "proto/records/relay_transport_caps.hpp"
#include "remote/e2ee/handshake.hpp"
#include "remote/e2ee/record.hpp"

namespace tavo::remote::e2ee {

inline constexpr unsigned kMaxMediaLane = 15;
inline constexpr std::uint8_t kControllerLaneProofType = 0x11;
inline constexpr std::uint8_t kHostLaneProofType = 0x12;

struct MediaLaneCiphers {
  TrpE2eeHalfCipher host_seal;        // the host seals lane records with it (seq 0)
  HandshakeFrame controller_proof{};  // 0x7E 0x11 | controller binding
  HandshakeFrame host_proof{};        // 0x7E 0x12 | host binding
  TrpE2eeHalfCipher controller_open;  // the controller opens lane records with it (seq 0)
};

/// The keys and proof frames of lane `lane` of the session `transcript_id`; both ends get
/// identical results. Errors: "invalid E2EE media lane index {} (max 15)", "refusing to
/// derive media lane keys from all-zero transcript_id", "HKDF media fill failed",
/// "failed to initialize ChaCha20-Poly1305 key".
///
/// A host must not seal with `host_seal` of a lane it derived before: the same key from
/// sequence number 0 again would repeat nonces. Hosts take their sealing halves from a
/// `MediaLaneSealGuard`, which hands each lane's out once.
Result<MediaLaneCiphers> derive_media_lane_ciphers(const TranscriptId& transcript_id,
                                                   unsigned lane);

/// Lane 0.
Result<MediaLaneCiphers> derive_media_channel_ciphers(const TranscriptId& transcript_id);

/// The host's gate to its lane keys for one session: each lane's ciphers are derived for
/// sealing at most once, so a lane that reconnects can never seal under a key and nonce
/// already used; a later lane connection of the same number is refused. Thread-safe (lanes
/// attach from their own connection tasks).
class MediaLaneSealGuard {
 public:
  explicit MediaLaneSealGuard(const TranscriptId& transcript_id) noexcept
      : transcript_id_(transcript_id) {}

  /// The lane's ciphers, the first time only. Errors: those of `derive_media_lane_ciphers`,
  /// "E2EE media lane {} key already used for sealing".
  Result<MediaLaneCiphers> take(unsigned lane);

 private:
  std::mutex lock_;
  TranscriptId transcript_id_;
  std::bitset<kMaxMediaLane + 1> taken_;
};

/// The media lanes of a session through a relay, as both ends count them: 1 without relay
/// capabilities or below protocol version 2; otherwise min(announced lanes, lanes the
/// profile allows), each read as 1 when 0 and as 8 when above 8.
unsigned media_lane_count(const std::optional<proto::records::RelayTransportCapabilities>& caps,
                          std::uint8_t profile_lanes);

/// The relay WebSocket address of lane `lane`: the relay session id in the path after the
/// last "/v1/relay/" gets "__media" (lane 0) or "__media_" and the lane number, trailing
/// "/" removed and the query kept. Nothing when the lane is above 15, the address has no
/// session id after "/v1/relay/", more path follows it, or it already names a sub-stream.
std::optional<std::string> derive_media_relay_lane_ws_url(std::string_view relay_ws_url,
                                                          unsigned lane);

/// Lane 0.
std::optional<std::string> derive_media_relay_ws_url(std::string_view relay_ws_url);

}  // namespace tavo::remote::e2ee
