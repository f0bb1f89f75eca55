#pragma once
// The host's trust records: controllers it trusts (with the scopes each may use) and the
// lines of its security audit log. The trust store and the audit log own the files;
// this is the records and the rules that fill their fields.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/fields.hpp"

namespace tavo::proto::records {

/// Scope texts of `allowed_scopes`; "*" grants every scope.
inline constexpr std::string_view kScopeDesktopView = "desktop_view";
inline constexpr std::string_view kScopeDesktopControl = "desktop_control";
inline constexpr std::string_view kScopeFileTransfer = "file_transfer";
inline constexpr std::string_view kScopeTerminalExec = "terminal_exec";
inline constexpr std::string_view kScopeAll = "*";

/// What a controller enrolled without explicit scopes receives, in this order.
inline constexpr std::array<std::string_view, 4> kDefaultControllerScopes = {
    kScopeDesktopView, kScopeDesktopControl, kScopeTerminalExec, kScopeFileTransfer};

/// How long an enrolment or a successful verification keeps a controller trusted (90 days).
inline constexpr std::uint64_t kTrustLifetimeMs = 7'776'000'000;

/// The longest display name kept, in characters, and the name used when none is left.
inline constexpr std::size_t kMaxControllerNameChars = 64;
inline constexpr std::string_view kDefaultControllerName = "TaVo Controller";

/// The fingerprint of a key text that does not decode to 32 bytes.
inline constexpr std::string_view kInvalidKeyFingerprint = "INVALID-KEY";

/// One controller that a host trusts.
struct TrustedControllerEntry {
  std::string controller_id;
  std::string pubkey_hex;          // Ed25519 public key, 64 lower-case hex digits
  std::string pubkey_fingerprint;  // see `controller_key_fingerprint`
  std::string display_name;
  std::string platform;
  std::vector<std::string> allowed_scopes;
  std::uint64_t created_at_ms = 0;
  std::uint64_t last_used_at_ms = 0;
  std::uint64_t expires_at_ms = 0;

  /// Whether an element of `allowed_scopes` is exactly "*" or exactly `scope` (byte for
  /// byte: no trimming, no case folding); an empty list grants nothing.
  bool has_scope(std::string_view scope) const;

  friend bool operator==(const TrustedControllerEntry&, const TrustedControllerEntry&) = default;
};

/// The first 6 bytes of SHA-256 over the 32 key bytes of `pubkey_hex`, as 12 upper-case hex
/// digits in three groups of four joined by "-"; "INVALID-KEY" when the text does not
/// decode to exactly 32 bytes.
std::string controller_key_fingerprint(std::string_view pubkey_hex);

/// A name given at enrolment as it is kept: trimmed, cut to 64 characters, and
/// "TaVo Controller" when that leaves nothing.
std::string controller_display_name(std::string_view given);

/// A platform as announced, trimmed and in ASCII lower case.
std::string controller_platform(std::string_view given);

/// When trust given at `now_ms` ends: 90 days later, saturating at the largest value.
std::uint64_t trust_expiry(std::uint64_t now_ms);

/// One line of the host's security audit log.
struct SecurityAuditRecord {
  std::uint64_t ts_ms = 0;
  std::string event;       // lower_snake event name
  std::string session_id;  // the session, the controller's id, or "local_ui"
  std::optional<std::string> detail;

  /// A record as the audit writer stores it: `event` and `session_id` trimmed, `detail`
  /// cut to 260 characters and then redacted (`redact_audit_detail`).
  static SecurityAuditRecord make(std::uint64_t ts_ms, std::string_view event,
                                  std::string_view session_id,
                                  std::optional<std::string_view> detail);

  friend bool operator==(const SecurityAuditRecord&, const SecurityAuditRecord&) = default;
};

/// The longest detail kept, in characters.
inline constexpr std::size_t kMaxAuditDetailChars = 260;

/// `detail` with everything after the first secret marker replaced by "[REDACTED]". The
/// markers are "pin", "password", "token" and "secret" followed by "=" or ":" (also as a
/// quoted JSON key, blanks allowed before the separator), and "Bearer " - all matched
/// without regard to ASCII case. Invalid UTF-8 is made valid first.
std::string redact_audit_detail(std::string_view detail);

}  // namespace tavo::proto::records

namespace tavo::json {

template <>
inline constexpr auto record_fields<proto::records::TrustedControllerEntry> = FieldTable{
    required("controller_id", &proto::records::TrustedControllerEntry::controller_id),
    required("pubkey_hex", &proto::records::TrustedControllerEntry::pubkey_hex),
    required("pubkey_fingerprint", &proto::records::TrustedControllerEntry::pubkey_fingerprint),
    required("display_name", &proto::records::TrustedControllerEntry::display_name),
    required("platform", &proto::records::TrustedControllerEntry::platform),
    defaulted("allowed_scopes", &proto::records::TrustedControllerEntry::allowed_scopes),
    required("created_at_ms", &proto::records::TrustedControllerEntry::created_at_ms),
    required("last_used_at_ms", &proto::records::TrustedControllerEntry::last_used_at_ms),
    required("expires_at_ms", &proto::records::TrustedControllerEntry::expires_at_ms),
};
template <>
inline constexpr std::string_view record_name<proto::records::TrustedControllerEntry> =
    "TrustedControllerEntry";

template <>
inline constexpr auto record_fields<proto::records::SecurityAuditRecord> = FieldTable{
    required("ts_ms", &proto::records::SecurityAuditRecord::ts_ms),
    required("event", &proto::records::SecurityAuditRecord::event),
    required("session_id", &proto::records::SecurityAuditRecord::session_id),
    defaulted("detail", &proto::records::SecurityAuditRecord::detail),
};
template <>
inline constexpr std::string_view record_name<proto::records::SecurityAuditRecord> =
    "SecurityAuditRecord";

TAVO_DECLARE_RECORD_READER(proto::records::TrustedControllerEntry);
TAVO_DECLARE_RECORD_READER(proto::records::SecurityAuditRecord);

}  // namespace tavo::json
