#include "proto/records/network_profile.hpp"

#include <algorithm>

#include "base/utf8.hpp"
#include "json/read_record.hpp"
#include "proto/url/cloud_base_url.hpp"

namespace tavo::proto::records {
namespace {

constexpr std::size_t kMaxStunServers = 6;
constexpr std::size_t kMaxStunServerBytes = 128;
constexpr std::size_t kMaxCloudUrls = 6;
constexpr std::size_t kMaxCloudUrlBytes = 256;

std::uint32_t clamp(std::uint32_t v, std::uint32_t lo, std::uint32_t hi) {
  return std::clamp(v, lo, hi);
}

std::uint32_t height_cap(std::uint32_t v) { return v == 0 ? 0 : clamp(v, 720, 2160); }

std::vector<std::string> sanitized_stun_servers(const std::vector<std::string>& in) {
  std::vector<std::string> out;
  for (const auto& entry : in) {
    if (out.size() == kMaxStunServers) break;
    const std::string_view s = trim_white_space(entry);
    if (s.empty() || s.find(':') == std::string_view::npos || s.size() > kMaxStunServerBytes) {
      continue;
    }
    out.emplace_back(s);
  }
  if (out.empty()) return default_stun_servers();
  return out;
}

}  // namespace

std::string default_profile_label() { return "balanced_default"; }

std::vector<std::string> default_stun_servers() {
  return {"stun.cloudflare.com:3478", "stun.nextcloud.com:3478", "stun.sipgate.net:3478"};
}

std::optional<std::string> sanitized_cloud_base_url(std::string_view url) {
  std::string_view s = trim_white_space(url);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  if (s.size() > kMaxCloudUrlBytes ||
      !url::is_allowed_cloud_base_url(s, url::LoopbackHttp::v4_and_name)) {
    return std::nullopt;
  }
  return std::string(s);
}

DynamicNetworkProfile DynamicNetworkProfile::sanitized() const {
  DynamicNetworkProfile p = *this;
  p.revision = std::max<std::uint64_t>(revision, 1);
  if (trim_white_space(profile_label).empty()) p.profile_label = default_profile_label();
  p.stun_servers = sanitized_stun_servers(stun_servers);
  p.stun_timeout_ms = clamp(stun_timeout_ms, 60, 1500);
  p.lan_probe_timeout_ms = clamp(lan_probe_timeout_ms, 150, 3000);
  p.wan_probe_timeout_ms = clamp(wan_probe_timeout_ms, 250, 5000);
  p.lan_head_start_ms = std::min<std::uint32_t>(lan_head_start_ms, 1500);
  p.ipv6_head_start_ms = std::min<std::uint32_t>(ipv6_head_start_ms, 1500);
  p.wan_ipv4_head_start_ms = std::min<std::uint32_t>(wan_ipv4_head_start_ms, 1500);
  p.relay_p2p_tiebreak_ms = std::min<std::uint32_t>(relay_p2p_tiebreak_ms, 800);
  p.relay_parallel_lanes = std::clamp<std::uint8_t>(relay_parallel_lanes, 1, 8);
  p.wan_max_inflight_kb = clamp(wan_max_inflight_kb, 160, 8192);
  p.lan_default_fps = clamp(lan_default_fps, 15, 144);
  p.wan_p2p_default_fps = clamp(wan_p2p_default_fps, 15, 144);
  p.relay_default_fps = clamp(relay_default_fps, 15, 144);
  p.lan_auto_bitrate_kbps = clamp(lan_auto_bitrate_kbps, 1500, 60000);
  p.wan_p2p_auto_bitrate_kbps = clamp(wan_p2p_auto_bitrate_kbps, 1000, 50000);
  p.relay_auto_bitrate_kbps = clamp(relay_auto_bitrate_kbps, 800, 50000);
  p.wan_max_height_px = height_cap(wan_max_height_px);
  p.relay_max_height_px = height_cap(relay_max_height_px);
  p.multi_viewer_fps_cap = clamp(multi_viewer_fps_cap, 15, 144);
  p.preferred_cloud_base_url.reset();
  if (preferred_cloud_base_url) p.preferred_cloud_base_url = sanitized_cloud_base_url(*preferred_cloud_base_url);
  p.fallback_cloud_base_urls.clear();
  for (const auto& u : fallback_cloud_base_urls) {
    if (p.fallback_cloud_base_urls.size() == kMaxCloudUrls) break;
    if (auto s = sanitized_cloud_base_url(u)) p.fallback_cloud_base_urls.push_back(std::move(*s));
  }
  return p;
}

DynamicNetworkProfile DynamicNetworkProfile::sanitized_untrusted() const {
  DynamicNetworkProfile p = sanitized();
  p.preferred_cloud_base_url.reset();
  p.fallback_cloud_base_urls.clear();
  return p;
}

Result<DynamicNetworkProfile> DynamicNetworkProfile::read_buffered(json::ValueRef node) {
  return json::read_json<DynamicNetworkProfile>(node);
}

}  // namespace tavo::proto::records

namespace tavo::json {
TAVO_DEFINE_RECORD_READER(proto::records::DynamicNetworkProfile)
}  // namespace tavo::json
