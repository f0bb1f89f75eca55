#include "proto/cloud/endpoint_directive.hpp"

#include "base/crypto.hpp"
#include "base/hex.hpp"
#include "base/utf8.hpp"
#include "json/read_record.hpp"
#include "proto/url/cloud_base_url.hpp"

namespace tavo::json {
TAVO_DEFINE_RECORD_READER(proto::cloud::SignedCloudEndpointDirective)
}  // namespace tavo::json

namespace tavo::proto::cloud {
namespace {

constexpr std::string_view kPayloadLabel = "tavo-cloud-endpoint-v1:";
constexpr std::size_t kMaxUrlBytes = 256;

std::string_view trimmed_url(std::string_view url) {
  std::string_view s = trim_white_space(url);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

Result<std::vector<std::uint8_t>> hex_decode_vec(std::string_view text) {
  const std::string_view s = trim_white_space(text);
  if (s.size() % 2 != 0) return fail("odd hex length");
  std::vector<std::uint8_t> out;
  out.reserve(s.size() / 2);
  for (std::size_t i = 0; i < s.size(); i += 2) {
    const int hi = hex_digit_value(s[i]);
    const int lo = hex_digit_value(s[i + 1]);
    if (hi < 0) return fail("invalid hex char '" + std::string(1, s[i]) + "'");
    if (lo < 0) return fail("invalid hex char '" + std::string(1, s[i + 1]) + "'");
    out.push_back(static_cast<std::uint8_t>(hi * 16 + lo));
  }
  return out;
}

Result<std::vector<std::uint8_t>> hex_decode_exact(std::string_view text, std::size_t n,
                                                   std::string_view error) {
  auto bytes = hex_decode_vec(text);
  if (!bytes) return bytes;
  if (bytes->size() != n) return fail(std::string(error));
  return bytes;
}

}  // namespace

Result<std::vector<std::uint8_t>> hex_decode_32(std::string_view text) {
  return hex_decode_exact(text, 32, "expected 32-byte hex string");
}

Result<std::vector<std::uint8_t>> hex_decode_64(std::string_view text) {
  return hex_decode_exact(text, 64, "expected 64-byte hex string");
}

std::string SignedCloudEndpointDirective::canonical_payload(const SignedCloudEndpointDirective& d) {
  std::string out(kPayloadLabel);
  out += trimmed_url(d.primary_cloud_base_url);
  out += ':';
  bool first = true;
  for (const auto& u : d.fallback_cloud_base_urls) {
    const std::string_view t = trimmed_url(u);
    if (t.empty()) continue;
    if (!first) out += ',';
    out += t;
    first = false;
  }
  out += ':';
  out += std::to_string(d.issued_at_ms);
  out += ':';
  out += std::to_string(d.expires_at_ms);
  return out;
}

Result<void> SignedCloudEndpointDirective::verify_with_authority_pubkey(
    const SignedCloudEndpointDirective& d, std::string_view authority_pubkey_hex,
    std::uint64_t now_ms, bool allow_loopback_http) {
  if (now_ms < d.issued_at_ms || now_ms >= d.expires_at_ms) {
    return fail("cloud endpoint directive expired or not yet valid");
  }
  const auto loopback = allow_loopback_http ? url::LoopbackHttp::any : url::LoopbackHttp::refused;
  const auto check_url = [&](std::string_view raw) -> Result<void> {
    const std::string_view u = trim_white_space(raw);
    if (u.empty() || u.size() > kMaxUrlBytes) return fail("cloud endpoint URL must be 1..=256 chars");
    if (!url::is_allowed_cloud_base_url(u, loopback)) {
      return fail("cloud endpoint URL '" + std::string(u) + "' must use https://");
    }
    return {};
  };
  TRY_VOID(check_url(d.primary_cloud_base_url));
  for (const auto& u : d.fallback_cloud_base_urls) TRY_VOID(check_url(u));
  TRY(auto key, hex_decode_32(authority_pubkey_hex));
  TRY(auto sig, hex_decode_64(d.signature_hex));
  if (!ed25519_public_key_is_valid(key)) return fail("bad authority pubkey: not a valid Ed25519 point");
  const std::string payload = canonical_payload(d);
  const auto verified = ed25519_verify(key, byte_view(payload), sig);
  if (!verified) return fail("invalid cloud endpoint Ed25519 signature: " + verified.error());
  return {};
}

}  // namespace tavo::proto::cloud
