#pragma once
// The transport tuning profile that a host hands to a controller in its welcome. The
// record and its defaults only; normalising, caching and syncing belong to the network
// profile service.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "json/fields.hpp"

namespace tavo::json {
class ValueRef;
}

namespace tavo::proto::records {

/// "balanced_default", the name of the built-in tuning set.
std::string default_profile_label();

/// The default STUN list: three public services on port 3478, a new list on every call.
std::vector<std::string> default_stun_servers();

/// Stands for `default_stun_servers()` as the default of a field table.
struct DefaultStunServers {
  operator std::vector<std::string>() const { return default_stun_servers(); }
};

struct DynamicNetworkProfile {
  std::uint64_t revision = 1;
  std::string profile_label = "balanced_default";
  std::uint64_t updated_at_ms = 0;
  bool enable_ipv6_direct = true;
  bool enable_cgnat_direct = true;
  bool enable_stun_discovery = true;
  std::vector<std::string> stun_servers = default_stun_servers();
  std::uint32_t stun_timeout_ms = 140;
  bool enable_udp_hole_punch = true;
  bool enable_tcp_simul_open = true;
  bool enable_upnp_portmap = false;
  bool force_relay_only = false;
  std::uint32_t lan_probe_timeout_ms = 650;
  std::uint32_t wan_probe_timeout_ms = 1200;
  std::uint32_t lan_head_start_ms = 260;
  std::uint32_t ipv6_head_start_ms = 340;
  std::uint32_t wan_ipv4_head_start_ms = 240;
  std::uint32_t relay_p2p_tiebreak_ms = 400;
  bool enable_trp_udp_lan = true;
  bool enable_trp_udp_wan = true;
  bool enable_relay_udp = true;
  std::uint8_t relay_parallel_lanes = 4;
  bool fec_enabled = true;
  std::uint32_t wan_max_inflight_kb = 640;
  std::uint32_t lan_default_fps = 60;
  std::uint32_t wan_p2p_default_fps = 60;
  std::uint32_t relay_default_fps = 60;
  std::uint32_t lan_auto_bitrate_kbps = 20000;
  std::uint32_t wan_p2p_auto_bitrate_kbps = 12000;
  std::uint32_t relay_auto_bitrate_kbps = 6000;
  std::uint32_t wan_max_height_px = 1080;
  std::uint32_t relay_max_height_px = 1080;
  std::uint32_t multi_viewer_fps_cap = 60;
  bool win_prefer_hw_mft = true;
  std::optional<std::string> preferred_cloud_base_url;
  std::vector<std::string> fallback_cloud_base_urls;

  /// A copy with every value in bounds: revision at least 1, a blank label replaced,
  /// STUN entries trimmed and kept when non-empty, holding ":" and at most 128 bytes (at
  /// most 6; none left gives the default list), numbers clamped, height caps 0 or
  /// 720..2160, and cloud URLs trimmed of white space and trailing "/" and kept only when
  /// they begin with "https://", "http://127.0.0.1" or "http://localhost" and are at most
  /// 256 bytes (at most 6 fallbacks).
  DynamicNetworkProfile sanitized() const;

  /// `sanitized()` without either cloud URL field: only a verified endpoint directive may
  /// set them.
  DynamicNetworkProfile sanitized_untrusted() const;

  /// Reads a profile from a buffered value (an object by its keys, or an array of at most
  /// 36 values in declared order; every key may be absent); the error carries no position.
  static Result<DynamicNetworkProfile> read_buffered(json::ValueRef node);

  friend bool operator==(const DynamicNetworkProfile&, const DynamicNetworkProfile&) = default;
};

/// The cloud URL rule of `sanitized()` for one URL: the normalised URL, or nothing.
std::optional<std::string> sanitized_cloud_base_url(std::string_view url);

}  // namespace tavo::proto::records

namespace tavo::json {

// Every key has a default: an empty object reads as the default profile.
template <>
inline constexpr auto record_fields<proto::records::DynamicNetworkProfile> = FieldTable{
    defaulted("revision", &proto::records::DynamicNetworkProfile::revision, std::uint64_t{1}),
    defaulted("profile_label", &proto::records::DynamicNetworkProfile::profile_label, "balanced_default"),
    defaulted("updated_at_ms", &proto::records::DynamicNetworkProfile::updated_at_ms),
    defaulted("enable_ipv6_direct", &proto::records::DynamicNetworkProfile::enable_ipv6_direct, true),
    defaulted("enable_cgnat_direct", &proto::records::DynamicNetworkProfile::enable_cgnat_direct, true),
    defaulted("enable_stun_discovery", &proto::records::DynamicNetworkProfile::enable_stun_discovery,
              true),
    defaulted("stun_servers", &proto::records::DynamicNetworkProfile::stun_servers,
              proto::records::DefaultStunServers{}),
    defaulted("stun_timeout_ms", &proto::records::DynamicNetworkProfile::stun_timeout_ms,
              std::uint32_t{140}),
    defaulted("enable_udp_hole_punch", &proto::records::DynamicNetworkProfile::enable_udp_hole_punch,
              true),
    defaulted("enable_tcp_simul_open", &proto::records::DynamicNetworkProfile::enable_tcp_simul_open,
              true),
    defaulted("enable_upnp_portmap", &proto::records::DynamicNetworkProfile::enable_upnp_portmap, false),
    defaulted("force_relay_only", &proto::records::DynamicNetworkProfile::force_relay_only, false),
    defaulted("lan_probe_timeout_ms", &proto::records::DynamicNetworkProfile::lan_probe_timeout_ms,
              std::uint32_t{650}),
    defaulted("wan_probe_timeout_ms", &proto::records::DynamicNetworkProfile::wan_probe_timeout_ms,
              std::uint32_t{1200}),
    defaulted("lan_head_start_ms", &proto::records::DynamicNetworkProfile::lan_head_start_ms,
              std::uint32_t{260}),
    defaulted("ipv6_head_start_ms", &proto::records::DynamicNetworkProfile::ipv6_head_start_ms,
              std::uint32_t{340}),
    defaulted("wan_ipv4_head_start_ms", &proto::records::DynamicNetworkProfile::wan_ipv4_head_start_ms,
              std::uint32_t{240}),
    defaulted("relay_p2p_tiebreak_ms", &proto::records::DynamicNetworkProfile::relay_p2p_tiebreak_ms,
              std::uint32_t{400}),
    defaulted("enable_trp_udp_lan", &proto::records::DynamicNetworkProfile::enable_trp_udp_lan, true),
    defaulted("enable_trp_udp_wan", &proto::records::DynamicNetworkProfile::enable_trp_udp_wan, true),
    defaulted("enable_relay_udp", &proto::records::DynamicNetworkProfile::enable_relay_udp, true),
    defaulted("relay_parallel_lanes", &proto::records::DynamicNetworkProfile::relay_parallel_lanes,
              std::uint8_t{4}),
    defaulted("fec_enabled", &proto::records::DynamicNetworkProfile::fec_enabled, true),
    defaulted("wan_max_inflight_kb", &proto::records::DynamicNetworkProfile::wan_max_inflight_kb,
              std::uint32_t{640}),
    defaulted("lan_default_fps", &proto::records::DynamicNetworkProfile::lan_default_fps,
              std::uint32_t{60}),
    defaulted("wan_p2p_default_fps", &proto::records::DynamicNetworkProfile::wan_p2p_default_fps,
              std::uint32_t{60}),
    defaulted("relay_default_fps", &proto::records::DynamicNetworkProfile::relay_default_fps,
              std::uint32_t{60}),
    defaulted("lan_auto_bitrate_kbps", &proto::records::DynamicNetworkProfile::lan_auto_bitrate_kbps,
              std::uint32_t{20000}),
    defaulted("wan_p2p_auto_bitrate_kbps",
              &proto::records::DynamicNetworkProfile::wan_p2p_auto_bitrate_kbps, std::uint32_t{12000}),
    defaulted("relay_auto_bitrate_kbps", &proto::records::DynamicNetworkProfile::relay_auto_bitrate_kbps,
              std::uint32_t{6000}),
    defaulted("wan_max_height_px", &proto::records::DynamicNetworkProfile::wan_max_height_px,
              std::uint32_t{1080}),
    defaulted("relay_max_height_px", &proto::records::DynamicNetworkProfile::relay_max_height_px,
              std::uint32_t{1080}),
    defaulted("multi_viewer_fps_cap", &proto::records::DynamicNetworkProfile::multi_viewer_fps_cap,
              std::uint32_t{60}),
    defaulted("win_prefer_hw_mft", &proto::records::DynamicNetworkProfile::win_prefer_hw_mft, true),
    // Defaulted (null reads as absent too), so that a short array form leaves it absent.
    defaulted("preferred_cloud_base_url",
              &proto::records::DynamicNetworkProfile::preferred_cloud_base_url),
    defaulted("fallback_cloud_base_urls", &proto::records::DynamicNetworkProfile::fallback_cloud_base_urls)
        .omitted_when_empty(),
};
template <>
inline constexpr std::string_view record_name<proto::records::DynamicNetworkProfile> =
    "DynamicNetworkProfile";

TAVO_DECLARE_RECORD_READER(proto::records::DynamicNetworkProfile);

}  // namespace tavo::json
