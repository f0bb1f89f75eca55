#pragma once
// Signed offers of a client update (a new user-interface bundle or a patch of the native
// core) and the update manifest that carries them. The artifact's `enabled` and `id` are
// outside its signature: `enabled` can only withdraw an offer, never grant anything.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "json/fields.hpp"
#include "json/raw_json.hpp"
#include "proto/cloud/feedback_records.hpp"

namespace tavo::proto::cloud {

enum class OtaArtifactKind : std::uint8_t { ui_bundle, core_patch };

struct SignedClientOtaArtifact {
  std::string id;
  std::string product;
  OtaArtifactKind kind{};
  std::string platform;
  std::string channel;
  std::string version;
  std::string baseline_semver;
  std::uint32_t required_ipc_abi = 0;
  std::string min_native_version;  // empty: no lower bound
  std::string download_url;
  std::string sha256_hex;
  std::uint64_t file_size_bytes = 0;
  bool enabled = true;
  std::uint64_t issued_at_ms = 0;
  std::uint64_t expires_at_ms = 0;  // exclusive
  std::string signature_hex;

  /// The signed text: the client update label, then product, kind, platform, channel
  /// (trimmed, lower case), version, baseline_semver (trimmed), required_ipc_abi,
  /// min_native_version, download_url (trimmed), sha256_hex (trimmed, lower case),
  /// file_size_bytes, issued_at_ms and expires_at_ms, joined by ":".
  static std::string canonical_payload(const SignedClientOtaArtifact& a);

  /// Signs in place with the Ed25519 seed `secret_hex`; a bad seed fails with the texts
  /// of `hex_decode_32` and changes nothing. The stored fields are not normalised.
  static Result<void> sign_with_secret_hex(SignedClientOtaArtifact& a, std::string_view secret_hex);

  /// Checks with the key the caller trusts (never the manifest's `authority_pubkey_hex`).
  /// In order: "OTA artifact is disabled"; the window, which opens 300,000 ms before
  /// `issued_at_ms` (now + 300,000 saturating) and closes at `expires_at_ms` ("OTA
  /// artifact manifest expired or not yet valid"); the download URL, "https://" with a
  /// host, or with `allow_loopback_http` "http://" to exactly 127.0.0.1 or localhost
  /// ("OTA artifact download_url must use HTTPS"); the size, 128 bytes up to 24 MiB for a
  /// bundle and 128 MiB for a patch ("OTA artifact file_size_bytes out of allowed
  /// bounds"); 64 hex digits of digest ("OTA artifact sha256_hex must be 64 hex chars");
  /// the key's and signature's hex texts; "bad authority pubkey: <reason>"; "invalid
  /// client OTA Ed25519 signature: <reason>". Changes nothing.
  static Result<void> verify_with_authority_pubkey(const SignedClientOtaArtifact& a,
                                                   std::string_view authority_pubkey_hex,
                                                   std::uint64_t now_ms, bool allow_loopback_http);

  /// Whether a user-interface bundle fits a client of `client_version` and IPC ABI
  /// `client_ipc_abi`: enabled, same ABI, same major.minor.patch, and the client at or
  /// above `min_native_version` when that is a version. Checks neither window nor
  /// signature.
  static bool is_ui_compatible_with_client(const SignedClientOtaArtifact& a, std::string_view client_version,
                                           std::uint32_t client_ipc_abi);

  friend bool operator==(const SignedClientOtaArtifact&, const SignedClientOtaArtifact&) = default;
};

/// The reply of GET "/v1/releases/ota-manifest" (read only). `authority_pubkey_hex` is
/// for display and comparison: artifacts are checked with the caller's key.
struct ClientOtaManifestResponse {
  std::string product;
  std::string platform_slot;
  std::string authority_pubkey_hex;
  std::string recommended_action;
  bool is_major_baseline_update = false;
  std::optional<SignedClientOtaArtifact> ui_bundle;
  std::optional<SignedClientOtaArtifact> core_patch;
  std::optional<std::string> latest_full_version;
  std::optional<std::string> latest_full_url;
  std::optional<std::string> latest_full_sha256;
  std::uint64_t latest_full_size_bytes = 0;
  std::string latest_full_file_name;
  std::optional<PublicChangelogEntry> target_changelog;

  friend bool operator==(const ClientOtaManifestResponse&, const ClientOtaManifestResponse&) = default;
};

}  // namespace tavo::proto::cloud

namespace tavo::json {

template <>
inline constexpr auto enum_names<proto::cloud::OtaArtifactKind> = std::array{
    EnumName<proto::cloud::OtaArtifactKind>{proto::cloud::OtaArtifactKind::ui_bundle, "ui_bundle"},
    EnumName<proto::cloud::OtaArtifactKind>{proto::cloud::OtaArtifactKind::core_patch, "core_patch"},
};
template <>
inline constexpr std::string_view record_name<proto::cloud::OtaArtifactKind> = "OtaArtifactKind";

template <>
inline constexpr auto record_fields<proto::cloud::SignedClientOtaArtifact> = FieldTable{
    required("id", &proto::cloud::SignedClientOtaArtifact::id),
    required("product", &proto::cloud::SignedClientOtaArtifact::product),
    required("kind", &proto::cloud::SignedClientOtaArtifact::kind),
    required("platform", &proto::cloud::SignedClientOtaArtifact::platform),
    required("channel", &proto::cloud::SignedClientOtaArtifact::channel),
    required("version", &proto::cloud::SignedClientOtaArtifact::version),
    required("baseline_semver", &proto::cloud::SignedClientOtaArtifact::baseline_semver),
    required("required_ipc_abi", &proto::cloud::SignedClientOtaArtifact::required_ipc_abi),
    defaulted("min_native_version", &proto::cloud::SignedClientOtaArtifact::min_native_version),
    required("download_url", &proto::cloud::SignedClientOtaArtifact::download_url),
    required("sha256_hex", &proto::cloud::SignedClientOtaArtifact::sha256_hex),
    required("file_size_bytes", &proto::cloud::SignedClientOtaArtifact::file_size_bytes),
    defaulted("enabled", &proto::cloud::SignedClientOtaArtifact::enabled, true),
    required("issued_at_ms", &proto::cloud::SignedClientOtaArtifact::issued_at_ms),
    required("expires_at_ms", &proto::cloud::SignedClientOtaArtifact::expires_at_ms),
    required("signature_hex", &proto::cloud::SignedClientOtaArtifact::signature_hex),
};
template <>
inline constexpr std::string_view record_name<proto::cloud::SignedClientOtaArtifact> = "SignedClientOtaArtifact";
TAVO_DECLARE_RECORD_READER(proto::cloud::SignedClientOtaArtifact);

template <>
inline constexpr auto record_fields<proto::cloud::ClientOtaManifestResponse> = FieldTable{
    required("product", &proto::cloud::ClientOtaManifestResponse::product),
    required("platform_slot", &proto::cloud::ClientOtaManifestResponse::platform_slot),
    required("authority_pubkey_hex", &proto::cloud::ClientOtaManifestResponse::authority_pubkey_hex),
    required("recommended_action", &proto::cloud::ClientOtaManifestResponse::recommended_action),
    defaulted("is_major_baseline_update", &proto::cloud::ClientOtaManifestResponse::is_major_baseline_update),
    defaulted("ui_bundle", &proto::cloud::ClientOtaManifestResponse::ui_bundle),
    defaulted("core_patch", &proto::cloud::ClientOtaManifestResponse::core_patch),
    defaulted("latest_full_version", &proto::cloud::ClientOtaManifestResponse::latest_full_version),
    defaulted("latest_full_url", &proto::cloud::ClientOtaManifestResponse::latest_full_url),
    defaulted("latest_full_sha256", &proto::cloud::ClientOtaManifestResponse::latest_full_sha256),
    defaulted("latest_full_size_bytes", &proto::cloud::ClientOtaManifestResponse::latest_full_size_bytes),
    defaulted("latest_full_file_name", &proto::cloud::ClientOtaManifestResponse::latest_full_file_name),
    defaulted("target_changelog", &proto::cloud::ClientOtaManifestResponse::target_changelog),
};
template <>
inline constexpr std::string_view record_name<proto::cloud::ClientOtaManifestResponse> = "ClientOtaManifestResponse";
TAVO_DECLARE_RECORD_READER(proto::cloud::ClientOtaManifestResponse);

}  // namespace tavo::json
