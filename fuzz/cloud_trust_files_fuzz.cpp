// The trust configuration and the cloud session file are read from whatever the disk
// holds: neither reader crashes, an accepted configuration holds only https addresses and
// lower-case 64-digit keys, and an accepted session reads back the same once written.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "json/writer.hpp"
#include "remote/cloud/session_file.hpp"
#include "remote/cloud/trust_config.hpp"

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

bool is_key(const std::string& key) {
  if (key.size() != 64) return false;
  for (const char c : key) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  namespace cloud = tavo::remote::cloud;
  if (const auto trust = cloud::parse_cloud_trust_config(text)) {
    for (const std::string* url : {&trust->official_api_url, &trust->official_cloud_url,
                                   &trust->official_rc_centre_url, &trust->control_centre_origin}) {
      check(url->starts_with("https://"));
    }
    check(is_key(trust->authority_pubkey_hex));
    check(trust->offline_root_pubkey_hex.empty() || is_key(trust->offline_root_pubkey_hex));
    check(trust->clouds.size() <= cloud::kMaxTrustedClouds);
    for (const auto& c : trust->clouds) check(c.base_url.starts_with("https://") && is_key(c.authority_pubkey_hex));
  } else {
    check(trust.error().starts_with("CLOUD_CONFIG_INVALID: "));
  }
  if (const auto session = cloud::parse_cloud_session_text(text)) {
    std::string again;
    tavo::json::write_record_text(again, *session);
    check(cloud::parse_cloud_session_text(again) == session);
  }
  return 0;
}
