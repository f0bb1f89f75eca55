#include "remote/cloud/cloud_trust.hpp"

#include "base/utf8.hpp"
#include "diag/diag_log.hpp"
#include "remote/net/text_util.hpp"
#include "remote/net_profile/profile_store.hpp"

namespace tavo::remote::cloud {
namespace {

/// A base as messages show it: trimmed, no trailing "/", redacted.
std::string base_for_log(std::string_view base_url) { return url_for_log(trim_cloud_base(base_url)); }

}  // namespace

std::string normalize_cloud_base(std::string_view base_url) { return net::ascii_lower(trim_cloud_base(base_url)); }

bool is_official_cloud_base(std::string_view base_url, const CloudTrustSettings& trust,
                            const proto::records::DynamicNetworkProfile& profile) {
  const std::string base = normalize_cloud_base(base_url);
  if (base.empty()) return false;
  for (const std::string* official :
       {&trust.official_api_url, &trust.official_cloud_url, &trust.official_rc_centre_url}) {
    if (!official->empty() && normalize_cloud_base(*official) == base) return true;
  }
  // The profile's addresses come from an endpoint directive checked under the offline
  // root key; only https ones are ever used.
  const auto profile_names = [&](std::string_view url) {
    const std::string u = normalize_cloud_base(url);
    return u.starts_with("https://") && u == base;
  };
  if (profile.preferred_cloud_base_url && profile_names(*profile.preferred_cloud_base_url)) return true;
  for (const auto& fallback : profile.fallback_cloud_base_urls) {
    if (profile_names(fallback)) return true;
  }
  return false;
}

std::optional<std::string> configured_authority_key_for(std::string_view base_url, const CloudTrustSettings& trust,
                                                        const proto::records::DynamicNetworkProfile& profile) {
  const std::string base = normalize_cloud_base(base_url);
  if (base.empty()) return std::nullopt;
  if (is_official_cloud_base(base, trust, profile)) {
    if (trust.authority_pubkey_hex.empty()) return std::nullopt;
    return trust.authority_pubkey_hex;
  }
  for (const auto& cloud : trust.clouds) {
    if (normalize_cloud_base(cloud.base_url) == base && !cloud.authority_pubkey_hex.empty()) {
      return cloud.authority_pubkey_hex;
    }
  }
  return std::nullopt;
}

std::optional<std::string> configured_authority_key_for(std::string_view base_url) {
  return configured_authority_key_for(base_url, cloud_trust_settings(), net_profile::active_network_profile());
}

Result<void> check_cloud_sent_authority_key(std::string_view base_url, std::string_view sent_pubkey_hex) {
  return check_cloud_sent_authority_key(base_url, configured_authority_key_for(base_url), sent_pubkey_hex);
}

Result<void> check_cloud_sent_authority_key(std::string_view base_url, const std::optional<std::string>& configured,
                                            std::string_view sent_pubkey_hex) {
  if (configured && net::ascii_lower(*configured) == net::ascii_lower(trim_white_space(sent_pubkey_hex))) return {};
  std::string text = "cloud authority key mismatch for " + base_for_log(base_url);
  diag::record_diag(diag::DiagLevel::warn, "cloud.trust", text);
  return fail(std::move(text));
}

std::string cloud_authority_unknown_text(std::string_view base_url) {
  return "CLOUD_AUTHORITY_UNKNOWN: no authority key is configured for " + base_for_log(base_url);
}

}  // namespace tavo::remote::cloud
