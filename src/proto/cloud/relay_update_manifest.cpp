/*
 * Turns a relay update manifest into one canonical text that both signing and verifying use, so
 * the two sides agree byte for byte. Verifying first tests the manifest's own claims about time,
 * size and digest form, and checks the signature over those same fields last.
 */
#include "proto/cloud/relay_update_manifest.hpp"

#include "json/read_record.hpp"
#include "proto/cloud/hex_digest.hpp"
#include "proto/cloud/labels.hpp"
#include "proto/cloud/signed_document.hpp"

namespace tavo::json {
TAVO_DEFINE_RECORD_READER(proto::cloud::SignedRelayUpdateManifest)
}  // namespace tavo::json

namespace tavo::proto::cloud {
namespace {

// Both limits are themselves accepted: 4 << 10 is 4,096 bytes and 64 << 20 is 67,108,864.
constexpr std::uint64_t kMinBinaryBytes = 4ull << 10;
constexpr std::uint64_t kMaxBinaryBytes = 64ull << 20;

}  // namespace

// Field order and trimming are part of the signed format: changing either makes signatures already
// issued fail.
std::string SignedRelayUpdateManifest::canonical_payload(const SignedRelayUpdateManifest& m) {
  return SignedText(labels::kRelayUpdateManifest,
                    m.product.size() + m.platform.size() + m.version.size() + m.sha256_hex.size())
      .trimmed(m.product)
      .trimmed(m.platform)
      .trimmed(m.version)
      .trimmed(m.sha256_hex, true)
      .number(m.binary_size_bytes)
      .number(m.issued_at_ms)
      .number(m.expires_at_ms)
      .take();
}

Result<void> SignedRelayUpdateManifest::sign_with_secret_hex(SignedRelayUpdateManifest& m,
                                                             std::string_view secret_hex) {
  // The payload leaves signature_hex out, so signing a manifest again simply replaces the old
  // signature.
  TRY(auto signature, sign_document(secret_hex, canonical_payload(m)));
  m.signature_hex = std::move(signature);
  return {};
}

Result<void> SignedRelayUpdateManifest::verify_with_authority_pubkey(const SignedRelayUpdateManifest& m,
                                                                     std::string_view authority_pubkey_hex,
                                                                     std::uint64_t now_ms) {
  if (!within_window(m.issued_at_ms, m.expires_at_ms, now_ms))
    return fail("relay update manifest expired or not yet valid");
  if (m.binary_size_bytes < kMinBinaryBytes || m.binary_size_bytes > kMaxBinaryBytes)
    return fail("relay update binary size out of allowed bounds (4 KiB ..= 64 MiB)");
  if (!is_sha256_hex(m.sha256_hex)) return fail("relay update sha256_hex must be 64 hex chars");
  // Until this call succeeds, no field is proven to come from the authority.
  return verify_document_signature(authority_pubkey_hex, m.signature_hex, canonical_payload(m),
                                   "invalid relay update Ed25519 signature: ");
}

}  // namespace tavo::proto::cloud
