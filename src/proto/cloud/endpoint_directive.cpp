#include "proto/cloud/endpoint_directive.hpp"

#include "base/utf8.hpp"
#include "json/read_record.hpp"
#include "proto/cloud/labels.hpp"
#include "proto/cloud/signed_document.hpp"
#include "proto/url/cloud_base_url.hpp"

namespace tavo::json {
TAVO_DEFINE_RECORD_READER(proto::cloud::SignedCloudEndpointDirective)
}  // namespace tavo::json

namespace tavo::proto::cloud {
namespace {

constexpr std::size_t kMaxUrlBytes = 256;
constexpr std::size_t kMaxSignedFallbacks = 6;
constexpr char kHeartbeatPath[] = "/v1/relay/heartbeat";

std::string_view trimmed_url(std::string_view url) {
  std::string_view s = trim_white_space(url);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

}  // namespace

std::string SignedCloudEndpointDirective::canonical_payload(const SignedCloudEndpointDirective& d) {
  std::string out(labels::kCloudEndpointDirective);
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
  return verify_document_signature(authority_pubkey_hex, d.signature_hex, canonical_payload(d),
                                   "invalid cloud endpoint Ed25519 signature: ");
}

Result<void> SignedCloudEndpointDirective::sign_with_secret_hex(SignedCloudEndpointDirective& d,
                                                               std::string_view secret_hex) {
  d.primary_cloud_base_url = std::string(trimmed_url(d.primary_cloud_base_url));
  std::vector<std::string> fallbacks;
  for (const auto& u : d.fallback_cloud_base_urls) {
    const std::string_view t = trimmed_url(u);
    if (t.empty()) continue;
    if (fallbacks.size() == kMaxSignedFallbacks) break;
    fallbacks.emplace_back(t);
  }
  d.fallback_cloud_base_urls = std::move(fallbacks);
  TRY(auto signature, sign_document(secret_hex, canonical_payload(d)));
  d.signature_hex = std::move(signature);
  return {};
}

std::string SignedCloudEndpointDirective::primary_heartbeat_url(const SignedCloudEndpointDirective& d) {
  return std::string(trimmed_url(d.primary_cloud_base_url)) + kHeartbeatPath;
}

std::vector<std::string> SignedCloudEndpointDirective::fallback_heartbeat_urls(
    const SignedCloudEndpointDirective& d) {
  std::vector<std::string> out;
  for (const auto& u : d.fallback_cloud_base_urls) {
    const std::string_view t = trimmed_url(u);
    if (!t.empty()) out.push_back(std::string(t) + kHeartbeatPath);
  }
  return out;
}

}  // namespace tavo::proto::cloud
