#include "remote/net_profile/profile_store.hpp"

#include <chrono>
#include <limits>

#include <boost/json/parse.hpp>

#include "base/atomic_file.hpp"
#include "base/time.hpp"
#include "base/utf8.hpp"
#include "json/read_record.hpp"
#include "json/writer.hpp"

namespace tavo::remote::net_profile {
namespace {

constexpr std::size_t kMaxCloudUrls = 6;
constexpr std::string_view kDirectiveKey = "endpoint_directive";

std::string trimmed_url(std::string_view url) {
  std::string_view s = trim_white_space(url);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

/// The cloud URLs a directive sets: trimmed, empty fallbacks dropped, at most six.
void take_urls(DynamicNetworkProfile& p, const SignedCloudEndpointDirective& d) {
  p.preferred_cloud_base_url = trimmed_url(d.primary_cloud_base_url);
  p.fallback_cloud_base_urls.clear();
  for (const auto& u : d.fallback_cloud_base_urls) {
    if (p.fallback_cloud_base_urls.size() == kMaxCloudUrls) break;
    if (std::string t = trimmed_url(u); !t.empty()) p.fallback_cloud_base_urls.push_back(std::move(t));
  }
}

struct LoadedCache {
  DynamicNetworkProfile profile;
  std::optional<SignedCloudEndpointDirective> directive;
};

std::optional<SignedCloudEndpointDirective> directive_in(std::string_view text) {
  boost::system::error_code ec;
  const boost::json::value doc = boost::json::parse(text, ec);
  if (ec || !doc.is_object()) return std::nullopt;
  const auto* v = doc.as_object().if_contains(kDirectiveKey);
  if (v == nullptr) return std::nullopt;
  auto d = tavo::json::read_json_value<SignedCloudEndpointDirective>(*v);
  if (!d) return std::nullopt;
  return std::move(*d);
}

}  // namespace

NetProfileStore::NetProfileStore(std::string authority_pubkey_hex)
    : authority_pubkey_hex_(std::move(authority_pubkey_hex)) {}

DynamicNetworkProfile NetProfileStore::active() const {
  std::shared_lock lock(lock_);
  return profile_;
}

void NetProfileStore::set_authority_pubkey_hex(std::string authority_pubkey_hex) {
  std::unique_lock lock(lock_);
  authority_pubkey_hex_ = std::move(authority_pubkey_hex);
}

std::string NetProfileStore::authority_key() const {
  std::shared_lock lock(lock_);
  return authority_pubkey_hex_;
}

DynamicNetworkProfile NetProfileStore::init_cache(const std::filesystem::path& data_dir) {
  const auto path = data_dir / kProfileCacheFileName;
  std::optional<LoadedCache> loaded;
  if (auto text = read_file_limited(path, kMaxProfileCacheBytes); text && is_valid_utf8(*text)) {
    if (auto p = tavo::json::read_json<DynamicNetworkProfile>(*text)) {
      LoadedCache c{p->sanitized_untrusted(), std::nullopt};
      // The cloud URLs come back only from a directive that still carries a valid
      // signature; its validity window was checked when it was first applied.
      if (auto d = directive_in(*text);
          d && SignedCloudEndpointDirective::verify_with_authority_pubkey(*d, authority_key(),
                                                                         d->issued_at_ms, true)) {
        take_urls(c.profile, *d);
        c.profile = c.profile.sanitized();  // drops what the URL rule does not admit
        c.directive = std::move(d);
      }
      loaded = std::move(c);
    }
  }
  std::unique_lock lock(lock_);
  cache_path_ = path;
  if (loaded && loaded->profile.revision >= profile_.revision) {
    profile_ = std::move(loaded->profile);
    directive_ = std::move(loaded->directive);
    ++generation_;
  }
  return profile_;
}

DynamicNetworkProfile NetProfileStore::apply(const DynamicNetworkProfile& profile, bool force) {
  DynamicNetworkProfile candidate = profile.sanitized_untrusted();
  std::optional<FileWrite> pending;
  DynamicNetworkProfile out;
  {
    std::unique_lock lock(lock_);
    if (force || candidate.revision >= profile_.revision) {
      candidate.preferred_cloud_base_url = profile_.preferred_cloud_base_url;
      candidate.fallback_cloud_base_urls = profile_.fallback_cloud_base_urls;
      profile_ = std::move(candidate);
      ++generation_;
      pending = prepare_write();
    }
    out = profile_;
  }
  if (pending) write(*pending);
  return out;
}

Result<DynamicNetworkProfile> NetProfileStore::apply_verified_endpoint_directive(
    const SignedCloudEndpointDirective& directive, bool allow_loopback_http, std::uint64_t now_ms) {
  TRY_VOID(SignedCloudEndpointDirective::verify_with_authority_pubkey(directive, authority_key(),
                                                                      now_ms, allow_loopback_http));
  std::optional<FileWrite> pending;
  DynamicNetworkProfile out;
  {
    std::unique_lock lock(lock_);
    // A directive captured earlier must not move the device back within its window.
    if (directive_ && directive.issued_at_ms < directive_->issued_at_ms) {
      return fail(std::string(kOlderDirective));
    }
    take_urls(profile_, directive);
    if (profile_.revision != std::numeric_limits<std::uint64_t>::max()) ++profile_.revision;
    directive_ = directive;
    ++generation_;
    pending = prepare_write();
    out = profile_;
  }
  if (pending) write(*pending);
  return out;
}

std::optional<NetProfileStore::FileWrite> NetProfileStore::prepare_write() {
  if (!cache_path_) return std::nullopt;
  std::string compact;
  tavo::json::write_record_text(compact, profile_);
  if (directive_) {
    compact.pop_back();  // the closing brace
    compact += ",\"";
    compact += kDirectiveKey;
    compact += "\":";
    tavo::json::write_record_text(compact, *directive_);
    compact += '}';
  }
  return FileWrite{*cache_path_, tavo::json::indent_json_text(compact), generation_};
}

void NetProfileStore::write(const FileWrite& w) {
  make_private_folder(w.path.parent_path());
  std::lock_guard lock(file_lock_);
  if (w.generation <= written_generation_) return;  // a newer state is on disk already
  // A cache: a copy the disk did not take is fetched again by the next refresh.
  (void)write_file_atomic(w.path, w.text, {.owner_only = true});
  written_generation_ = w.generation;
}

const std::shared_ptr<NetProfileStore>& shared_net_profile_store() {
  // Never destroyed: detached work (a relay's round trip being measured) reads the profile
  // up to process exit, after static destruction has begun.
  static const auto* const store = new std::shared_ptr<NetProfileStore>(std::make_shared<NetProfileStore>());
  return *store;
}

NetProfileStore& active_net_profile_store() { return *shared_net_profile_store(); }

DynamicNetworkProfile active_network_profile() { return active_net_profile_store().active(); }

DynamicNetworkProfile init_network_profile_cache(const std::filesystem::path& data_dir) {
  return active_net_profile_store().init_cache(data_dir);
}

DynamicNetworkProfile apply_network_profile(const DynamicNetworkProfile& profile, bool force) {
  return active_net_profile_store().apply(profile, force);
}

Result<DynamicNetworkProfile> apply_verified_endpoint_directive(
    const SignedCloudEndpointDirective& directive, bool allow_loopback_http) {
  const std::int64_t now = now_epoch_ms();
  return active_net_profile_store().apply_verified_endpoint_directive(
      directive, allow_loopback_http, now < 0 ? 0 : static_cast<std::uint64_t>(now));
}

DynamicNetworkProfile network_profile_for_host_session(const DynamicNetworkProfile& in_force,
                                                       const DynamicNetworkProfile& host_profile) {
  const DynamicNetworkProfile h = host_profile.sanitized_untrusted();
  DynamicNetworkProfile p = in_force;
  p.stun_timeout_ms = h.stun_timeout_ms;
  p.lan_probe_timeout_ms = h.lan_probe_timeout_ms;
  p.wan_probe_timeout_ms = h.wan_probe_timeout_ms;
  p.lan_head_start_ms = h.lan_head_start_ms;
  p.ipv6_head_start_ms = h.ipv6_head_start_ms;
  p.wan_ipv4_head_start_ms = h.wan_ipv4_head_start_ms;
  p.relay_p2p_tiebreak_ms = h.relay_p2p_tiebreak_ms;
  p.relay_parallel_lanes = h.relay_parallel_lanes;
  p.fec_enabled = h.fec_enabled;
  p.wan_max_inflight_kb = h.wan_max_inflight_kb;
  p.lan_default_fps = h.lan_default_fps;
  p.wan_p2p_default_fps = h.wan_p2p_default_fps;
  p.relay_default_fps = h.relay_default_fps;
  p.lan_auto_bitrate_kbps = h.lan_auto_bitrate_kbps;
  p.wan_p2p_auto_bitrate_kbps = h.wan_p2p_auto_bitrate_kbps;
  p.relay_auto_bitrate_kbps = h.relay_auto_bitrate_kbps;
  p.wan_max_height_px = h.wan_max_height_px;
  p.relay_max_height_px = h.relay_max_height_px;
  p.multi_viewer_fps_cap = h.multi_viewer_fps_cap;
  p.win_prefer_hw_mft = h.win_prefer_hw_mft;
  return p;
}

}  // namespace tavo::remote::net_profile
