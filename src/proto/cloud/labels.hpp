#pragma once
// The domain labels that prefix the signed text of each document the cloud issues, and the
// HMAC key of the private-node scope id. Signer and verifier compile this one header, so
// both always agree. Their lengths are part of the documents' formats; the checks below
// keep every label at its length, printable ASCII, ending in ":" and apart from every
// other (none a prefix of another), so the bytes signed for one kind of document can
// never be taken for another kind.

#include <array>
#include <cstddef>
#include <string_view>

#include "base/label_checks.hpp"

namespace tavo::proto::cloud::labels {

inline constexpr std::string_view kDeviceMeshLease = "TAVO_LEASE_V1:";
inline constexpr std::string_view kOfficialRelayCert = "tavo-official-relay-v1:";
inline constexpr std::string_view kCloudEndpointDirective = "tavo-cloud-endpoint-v1:";
inline constexpr std::string_view kClientUpdateArtifact = "tavo-client-ota-v1:";
inline constexpr std::string_view kRelayUpdateManifest = "tavo-relay-update-v1:";

// HMAC-SHA-256 key of `private_node_scope_id`: every device holding the same access key
// must derive the same id, so this never changes.
inline constexpr std::string_view kPrivateNodeScope = "tavo-private-node-scope-v1:";

namespace detail {

inline constexpr std::array<label_checks::Sized, 6> kAll = {{
    {kDeviceMeshLease, 14},
    {kOfficialRelayCert, 23},
    {kCloudEndpointDirective, 23},
    {kClientUpdateArtifact, 19},
    {kRelayUpdateManifest, 21},
    {kPrivateNodeScope, 27},
}};

consteval bool all_end_in_colon() {
  for (const auto& s : kAll)
    if (!s.label.ends_with(':')) return false;
  return true;
}

}  // namespace detail

static_assert(label_checks::lengths_hold(detail::kAll), "a label has the wrong length");
static_assert(label_checks::printable_ascii(detail::kAll), "labels are printable ASCII without spaces");
static_assert(detail::all_end_in_colon(), "labels end in ':'");
static_assert(label_checks::none_prefixes_another(detail::kAll), "labels must differ, none a prefix of another");

}  // namespace tavo::proto::cloud::labels
