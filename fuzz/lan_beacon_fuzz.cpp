// Beacons arrive from anyone on the LAN, and the scan results and network profiles are
// records read from outside too: hostile texts must be refused cleanly, and what is
// accepted must survive a write and a second read; a bounded profile stays bounded.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>

#include "base/utf8.hpp"
#include "json/read_record.hpp"
#include "json/writer.hpp"
#include "proto/records/discovery_beacon.hpp"
#include "proto/records/network_profile.hpp"
#include "remote/discovery/lan_discovery.hpp"

namespace {

using tavo::json::read_json;

void check(bool ok) {
  if (!ok) std::abort();
}

template <class R>
void round_trip(std::string_view text) {
  const auto first = read_json<R>(text);
  if (!first) {
    check(!first.error().empty());
    return;
  }
  std::string written;
  tavo::json::write_record_text(written, *first);
  const auto second = read_json<R>(written);
  check(second && *second == *first);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  round_trip<tavo::proto::records::LanDiscoveryBeacon>(text);
  // What the scanner takes holds only UTF-8, so its JSON is UTF-8 too.
  if (const auto beacon = tavo::remote::discovery::read_lan_discovery_beacon(std::span(data, size))) {
    std::string written;
    tavo::json::write_record_text(written, *beacon);
    check(tavo::is_valid_utf8(written));
  }
  round_trip<tavo::remote::discovery::DiscoveredPeer>(text);
  round_trip<tavo::proto::records::DynamicNetworkProfile>(text);
  if (const auto profile = read_json<tavo::proto::records::DynamicNetworkProfile>(text)) {
    const auto s = profile->sanitized();
    check(s.revision >= 1 && !s.stun_servers.empty() && s.stun_servers.size() <= 6);
    check(s.stun_timeout_ms >= 60 && s.stun_timeout_ms <= 1500 && s.relay_parallel_lanes >= 1 &&
          s.relay_parallel_lanes <= 8 && s.fallback_cloud_base_urls.size() <= 6);
    check(s.sanitized() == s);
    const auto u = profile->sanitized_untrusted();
    check(!u.preferred_cloud_base_url && u.fallback_cloud_base_urls.empty());
  }
  return 0;
}
