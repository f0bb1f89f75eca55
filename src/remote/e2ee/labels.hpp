#pragma once
// The fixed ASCII labels of the session key schedule, the transcript signatures, the
// secrets sealed at rest and the media lanes. Host and controller compile this one header,
// so both ends always use the same values. Their lengths are part of the protocol; the
// checks below keep every label at its length, printable ASCII, and apart from every
// other (no label is a prefix of another, so a numbered lane prefix followed by digits
// can never spell a fixed label either).

#include <array>
#include <cstddef>
#include <string_view>

#include "base/label_checks.hpp"

namespace tavo::remote::e2ee::labels {

// Session key schedule: HKDF salt prefix (followed by both public keys) and the three
// expand labels.
inline constexpr std::string_view kSessionSalt = "tavo-trp-e2ee-v1/salt/";
inline constexpr std::string_view kControllerToHostKey = "tavo-trp-e2ee-v1/c2h";
inline constexpr std::string_view kHostToControllerKey = "tavo-trp-e2ee-v1/h2c";
inline constexpr std::string_view kTranscriptId = "tavo-trp-e2ee-v1/transcript";

// Transcript signature domains: the host's, then the controller's.
inline constexpr std::string_view kHostSignature = "tavo-host-sig-v1";
inline constexpr std::string_view kControllerSignature = "tavo-ctrlr-sig-v1:";

// Associated data of the "enc:v1:" envelope of secrets sealed at rest.
inline constexpr std::string_view kSecretAtRest = "tavo-pin-vault-v1";

// Media lanes: the HKDF salt, lane 0's three expand labels, and the prefixes that lanes
// 1 to 15 follow with their number in decimal.
inline constexpr std::string_view kMediaSalt = "tavo-trp-e2ee-v1/media-salt";
inline constexpr std::string_view kMediaKey = "tavo-trp-e2ee-v1/media-key";
inline constexpr std::string_view kMediaControllerProof = "tavo-trp-e2ee-v1/media-c-prf";
inline constexpr std::string_view kMediaHostProof = "tavo-trp-e2ee-v1/media-h-prf";
inline constexpr std::string_view kMediaLaneKeyPrefix = "tavo-trp-e2ee-v1/mlane-key/";
inline constexpr std::string_view kMediaLaneControllerProofPrefix = "tavo-trp-e2ee-v1/mlane-c-prf/";
inline constexpr std::string_view kMediaLaneHostProofPrefix = "tavo-trp-e2ee-v1/mlane-h-prf/";

namespace detail {

inline constexpr std::array<label_checks::Sized, 14> kAll = {{
    {kSessionSalt, 22},
    {kControllerToHostKey, 20},
    {kHostToControllerKey, 20},
    {kTranscriptId, 27},
    {kHostSignature, 16},
    {kControllerSignature, 18},
    {kSecretAtRest, 17},
    {kMediaSalt, 27},
    {kMediaKey, 26},
    {kMediaControllerProof, 28},
    {kMediaHostProof, 28},
    {kMediaLaneKeyPrefix, 27},
    {kMediaLaneControllerProofPrefix, 29},
    {kMediaLaneHostProofPrefix, 29},
}};

}  // namespace detail

static_assert(label_checks::lengths_hold(detail::kAll), "a label has the wrong length");
static_assert(label_checks::printable_ascii(detail::kAll), "labels are printable ASCII without spaces");
static_assert(label_checks::none_prefixes_another(detail::kAll), "labels must differ, none a prefix of another");

}  // namespace tavo::remote::e2ee::labels
