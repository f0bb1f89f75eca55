#pragma once
// The one network profile in force. It starts from the defaults, is loaded from the data
// directory's cache file at start, is replaced by profiles from the cloud (always) and by
// not-older ones otherwise, gets its cloud API URLs only from a verified endpoint
// directive, and every accepted change is written back to the cache file.
//
// The cache file ("dynamic_net_profile.json") is the profile's indented JSON, replaced
// atomically, plus the key "endpoint_directive" holding the signed directive that set the
// cloud URLs: at load the URLs are taken from that directive after its signature is
// verified again, never from the file's own URL fields, so a file edited by someone else
// cannot point the program at another cloud.
//
// A profile that a host sends in its welcome is not applied here at all: it tunes only
// its own session (`network_profile_for_host_session`).

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "proto/cloud/endpoint_directive.hpp"
#include "proto/records/network_profile.hpp"

namespace tavo::remote::net_profile {

inline constexpr std::string_view kOlderDirective = "cloud endpoint directive older than the one in force";

using proto::cloud::SignedCloudEndpointDirective;
using proto::records::DynamicNetworkProfile;

inline constexpr std::string_view kProfileCacheFileName = "dynamic_net_profile.json";
inline constexpr std::size_t kMaxProfileCacheBytes = 256 * 1024;

/// The Ed25519 public key (hex) of the offline root that signs endpoint directives.
inline constexpr std::string_view kOfflineRootPubkeyHex =
    "f14471c11b932fc27f1758fe8cef518b28d04c1935f68e4d050c599d24d7acd6";

/// One profile slot behind a reader-writer lock. The process has one
/// (`active_net_profile_store`); tests make their own with their own authority key.
class NetProfileStore {
 public:
  explicit NetProfileStore(std::string authority_pubkey_hex = std::string(kOfflineRootPubkeyHex));

  /// A copy of the profile in force.
  DynamicNetworkProfile active() const;

  /// Replaces the key endpoint directives are verified with (the configured offline root);
  /// directives are checked under it from then on.
  void set_authority_pubkey_hex(std::string authority_pubkey_hex);

  /// Sets the cache path to `data_dir`/dynamic_net_profile.json and loads the file: a
  /// readable profile (`sanitized`) with a revision not below the one in force replaces
  /// it, its cloud URLs only from a directive in the file that verifies again. Missing or
  /// unreadable files are ignored; nothing is written.
  DynamicNetworkProfile init_cache(const std::filesystem::path& data_dir);

  /// Puts `sanitized_untrusted(profile)` in force when `force` is set or its revision is
  /// not below the one in force, keeping the cloud URLs in force; writes the cache file.
  /// Returns the profile in force afterwards.
  DynamicNetworkProfile apply(const DynamicNetworkProfile& profile, bool force);

  /// Verifies `directive` under the authority key at `now_ms` and, when valid, makes its
  /// URLs (trimmed of white space and trailing "/", empty fallbacks dropped, at most 6) the
  /// cloud URLs in force with the revision raised by one; writes the cache file. One issued
  /// before the directive in force is refused (kOlderDirective): a captured directive
  /// cannot move the device back.
  Result<DynamicNetworkProfile> apply_verified_endpoint_directive(
      const SignedCloudEndpointDirective& directive, bool allow_loopback_http, std::uint64_t now_ms);

 private:
  struct FileWrite {
    std::filesystem::path path;
    std::string text;
    std::uint64_t generation = 0;
  };
  /// The cache file's text for the state in force (lock held); nothing without a path.
  std::optional<FileWrite> prepare_write();
  void write(const FileWrite& w);

  std::string authority_key() const;

  mutable std::shared_mutex lock_;
  std::string authority_pubkey_hex_;
  DynamicNetworkProfile profile_;
  std::optional<std::filesystem::path> cache_path_;
  std::optional<SignedCloudEndpointDirective> directive_;  // the one that set the URLs
  std::uint64_t generation_ = 0;                          // of the state in force
  // File writes happen outside `lock_`; this orders them so that a slower write of an
  // older state never lands after a newer one.
  std::mutex file_lock_;
  std::uint64_t written_generation_ = 0;
};

/// The process-wide store, with the offline root key. Work that runs until the process ends
/// (the router port mapper) holds it, so that teardown at exit never ends the store under a
/// read.
const std::shared_ptr<NetProfileStore>& shared_net_profile_store();
NetProfileStore& active_net_profile_store();

DynamicNetworkProfile active_network_profile();
DynamicNetworkProfile init_network_profile_cache(const std::filesystem::path& data_dir);
DynamicNetworkProfile apply_network_profile(const DynamicNetworkProfile& profile, bool force);
/// With the wall clock (milliseconds since the epoch, 0 before it).
Result<DynamicNetworkProfile> apply_verified_endpoint_directive(
    const SignedCloudEndpointDirective& directive, bool allow_loopback_http);

/// The profile one controller session runs with when its host sent `host_profile` in its
/// welcome: the host's tuning values (time-outs, head starts, frame rates, bitrates,
/// height caps, lanes, parity, in-flight window; bounded) over `in_force`, whose switches
/// of paths and outside services (IPv6, carrier-grade NAT, STUN and its servers, hole
/// punching, TCP simultaneous open, router port mapping, relay-only, the UDP paths), cloud
/// URLs and revision stay as they are. Nothing process-wide changes.
DynamicNetworkProfile network_profile_for_host_session(const DynamicNetworkProfile& in_force,
                                                       const DynamicNetworkProfile& host_profile);

}  // namespace tavo::remote::net_profile
