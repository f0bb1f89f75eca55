/*
 * Builds the signed text of an update artifact, signs and verifies it, and decides whether a
 * user-interface bundle fits a client. Signing and verifying share `canonical_payload`, so a
 * change to its order, trimming or folding invalidates signatures made before. Verification tests
 * the plain fields first and the signature last, so only success of the whole call vouches for the
 * signed fields.
 */
#include "proto/cloud/update_artifact.hpp"

#include "base/utf8.hpp"
#include "json/read_record.hpp"
#include "proto/cloud/hex_digest.hpp"
#include "proto/cloud/labels.hpp"
#include "proto/cloud/signed_document.hpp"
#include "proto/url/cloud_base_url.hpp"

namespace tavo::json {
TAVO_DEFINE_RECORD_READER(proto::cloud::SignedClientOtaArtifact)
TAVO_DEFINE_RECORD_READER(proto::cloud::ClientOtaManifestResponse)
}  // namespace tavo::json

namespace tavo::proto::cloud {
namespace {

constexpr std::uint64_t kIssueTolerance_ms = 300'000;
constexpr std::uint64_t kMinFileBytes = 128;
// Both size limits are inclusive: a bundle of 25,165,824 bytes passes and one of 25,165,825 is
// refused.
constexpr std::uint64_t kMaxUiBundleBytes = 24ull << 20;
constexpr std::uint64_t kMaxCorePatchBytes = 128ull << 20;

// These words go into the signed text, so changing one breaks the existing signatures of that
// kind.
std::string_view kind_text(OtaArtifactKind kind) {
  return kind == OtaArtifactKind::core_patch ? "core_patch" : "ui_bundle";
}

}  // namespace

// The sizes only guide the reservation. The kind, the numbers and the colons draw on the 64 spare
// bytes that `SignedText` adds; if those run out, the string simply grows.
std::string SignedClientOtaArtifact::canonical_payload(const SignedClientOtaArtifact& a) {
  return SignedText(labels::kClientUpdateArtifact,
                    a.product.size() + a.platform.size() + a.channel.size() + a.version.size() +
                        a.baseline_semver.size() + a.min_native_version.size() + a.download_url.size() +
                        a.sha256_hex.size())
      .trimmed(a.product, true)
      .text(kind_text(a.kind))
      .trimmed(a.platform, true)
      .trimmed(a.channel, true)
      .trimmed(a.version)
      .trimmed(a.baseline_semver)
      .number(a.required_ipc_abi)
      .trimmed(a.min_native_version)
      .trimmed(a.download_url)
      .trimmed(a.sha256_hex, true)
      .number(a.file_size_bytes)
      .number(a.issued_at_ms)
      .number(a.expires_at_ms)
      .take();
}

// The old signature is not part of the signed text, so an edited artifact can be signed again
// without clearing it.
Result<void> SignedClientOtaArtifact::sign_with_secret_hex(SignedClientOtaArtifact& a,
                                                           std::string_view secret_hex) {
  TRY(auto signature, sign_document(secret_hex, canonical_payload(a)));
  a.signature_hex = std::move(signature);
  return {};
}

Result<void> SignedClientOtaArtifact::verify_with_authority_pubkey(const SignedClientOtaArtifact& a,
                                                                   std::string_view authority_pubkey_hex,
                                                                   std::uint64_t now_ms,
                                                                   bool allow_loopback_http) {
  if (!a.enabled) return fail("OTA artifact is disabled");
  // With `issued_at_ms` at 1,000,000 the window opens at a `now_ms` of 700,000. Near UINT64_MAX an
  // unclamped sum would wrap to a small number and refuse an artifact issued long ago.
  const std::uint64_t opened = now_ms > UINT64_MAX - kIssueTolerance_ms ? UINT64_MAX : now_ms + kIssueTolerance_ms;
  if (a.issued_at_ms > opened || now_ms >= a.expires_at_ms)
    return fail("OTA artifact manifest expired or not yet valid");
  // The host is compared exactly: "http://localhost.example.net" is no loopback URL.
  const auto loopback = allow_loopback_http ? url::LoopbackHttp::v4_and_name : url::LoopbackHttp::refused;
  // Trimmed as in the signed text, so the address judged here is the one that was signed.
  if (!url::is_allowed_cloud_base_url(trim_white_space(a.download_url), loopback))
    return fail("OTA artifact download_url must use HTTPS");
  const std::uint64_t max_bytes = a.kind == OtaArtifactKind::core_patch ? kMaxCorePatchBytes : kMaxUiBundleBytes;
  if (a.file_size_bytes < kMinFileBytes || a.file_size_bytes > max_bytes)
    return fail("OTA artifact file_size_bytes out of allowed bounds");
  if (!is_sha256_hex(a.sha256_hex)) return fail("OTA artifact sha256_hex must be 64 hex chars");
  return verify_document_signature(authority_pubkey_hex, a.signature_hex, canonical_payload(a),
                                   "invalid client OTA Ed25519 signature: ");
}

bool SignedClientOtaArtifact::is_ui_compatible_with_client(const SignedClientOtaArtifact& a,
                                                           std::string_view client_version,
                                                           std::uint32_t client_ipc_abi) {
  // The ABI must be equal; a client with a higher one does not fit either.
  if (a.kind == OtaArtifactKind::core_patch || !a.enabled || a.required_ipc_abi != client_ipc_abi) return false;
  // The client's own version must parse even when the artifact sets no minimum.
  const auto client = parse_version_quad(client_version);
  if (!client || !is_same_major_minor_patch(a.version, client_version)) return false;
  // A minimum of white space alone counts as empty and sets no bound.
  if (trim_white_space(a.min_native_version).empty()) return true;
  const auto minimum = parse_version_quad(a.min_native_version);
  return !minimum || *client >= *minimum;
}

}  // namespace tavo::proto::cloud
