#include "proto/records/trust.hpp"

#include <limits>

#include "base/crypto.hpp"
#include "base/hex.hpp"
#include "base/utf8.hpp"

namespace tavo::proto::records {

bool TrustedControllerEntry::has_scope(std::string_view scope) const {
  for (const auto& allowed : allowed_scopes) {
    if (allowed == kScopeAll || allowed == scope) return true;
  }
  return false;
}

std::string controller_key_fingerprint(std::string_view pubkey_hex) {
  auto key = hex_decode(pubkey_hex);
  if (!key || key->size() != 32) return std::string(kInvalidKeyFingerprint);
  const Sha256Digest digest = sha256(*key);
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(14);
  for (std::size_t i = 0; i < 6; ++i) {
    if (i == 2 || i == 4) out.push_back('-');
    out.push_back(kDigits[digest[i] >> 4]);
    out.push_back(kDigits[digest[i] & 0x0F]);
  }
  return out;
}

std::string controller_display_name(std::string_view given) {
  const std::string valid = to_valid_utf8(given);
  const std::string_view name =
      first_chars(trim_white_space(valid), kMaxControllerNameChars);
  return name.empty() ? std::string(kDefaultControllerName) : std::string(name);
}

std::string controller_platform(std::string_view given) {
  const std::string valid = to_valid_utf8(given);
  std::string out(trim_white_space(valid));
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::uint64_t trust_expiry(std::uint64_t now_ms) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  return now_ms > kMax - kTrustLifetimeMs ? kMax : now_ms + kTrustLifetimeMs;
}

namespace {

constexpr std::string_view kRedacted = "[REDACTED]";
constexpr std::string_view kSecretNames[] = {"pin", "password", "token", "secret"};

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool starts_with_nocase(std::string_view text, std::size_t at, std::string_view word) {
  if (text.size() - at < word.size()) return false;
  for (std::size_t i = 0; i < word.size(); ++i) {
    if (lower(text[at + i]) != word[i]) return false;
  }
  return true;
}

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// Where the secret of a marker at `at` begins, or npos when no marker starts there:
// a secret name, an optional closing quote of a JSON key, blanks, then "=" or ":" (and
// the blanks after it); or "bearer ".
std::size_t secret_start(std::string_view text, std::size_t at) {
  if (starts_with_nocase(text, at, "bearer ")) return at + 7;
  for (std::string_view name : kSecretNames) {
    if (!starts_with_nocase(text, at, name)) continue;
    std::size_t p = at + name.size();
    if (p < text.size() && text[p] == '"') ++p;
    while (p < text.size() && is_blank(text[p])) ++p;
    if (p < text.size() && (text[p] == '=' || text[p] == ':')) {
      ++p;
      while (p < text.size() && is_blank(text[p])) ++p;
      return p;
    }
  }
  return std::string_view::npos;
}

}  // namespace

std::string redact_audit_detail(std::string_view detail) {
  std::string out = to_valid_utf8(detail);
  for (std::size_t at = 0; at < out.size(); ++at) {
    const std::size_t secret = secret_start(out, at);
    if (secret == std::string_view::npos) continue;
    out.resize(secret);
    out.append(kRedacted);
    break;
  }
  return out;
}

SecurityAuditRecord SecurityAuditRecord::make(std::uint64_t ts_ms, std::string_view event,
                                              std::string_view session_id,
                                              std::optional<std::string_view> detail) {
  SecurityAuditRecord record;
  record.ts_ms = ts_ms;
  record.event = std::string(trim_white_space(to_valid_utf8(event)));
  record.session_id = std::string(trim_white_space(to_valid_utf8(session_id)));
  if (detail) {
    const std::string valid = to_valid_utf8(*detail);
    record.detail = redact_audit_detail(first_chars(valid, kMaxAuditDetailChars));
  }
  return record;
}

}  // namespace tavo::proto::records
