#pragma once
// What this device stores about the relays its user runs: the relay list
// ("self_hosted_relays.json", a pretty JSON array of relay nodes) and the private node this
// device stands by on ("standby_self_hosted.json", one pretty JSON object), and the set of
// their authorities (host and port) that the relay guard trusts on private networks (one
// for the program, in its cloud caches).
//
// Both files are written atomically, created owner-only (0600), with their access keys
// sealed at rest ("enc:v1:" under the data directory's master key) inside the same JSON
// strings; plain keys of older files still read and are sealed by the next save. A file
// that does not read is kept aside ("<name>.damaged-<epoch ms>", with a diagnostic line) and
// counts as absent, so the next save cannot destroy it.
//
// The trusted authorities are exactly those the two files name: they are recomputed after
// every load, successful save and clear, so a relay the user removed stops being trusted.
// A failed save changes neither the file nor the set. Plain blocking calls, any thread;
// the set's lock is held for the update or one lookup only. Every call below that reads or
// writes a file updates the `trusted` set it is given.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "json/fields.hpp"
#include "proto/cloud/self_hosted.hpp"

namespace tavo::remote::cloud {

inline constexpr std::string_view kSelfHostedRelaysFile = "self_hosted_relays.json";
inline constexpr std::string_view kStandbySelfHostedFile = "standby_self_hosted.json";
/// Larger files are damaged.
inline constexpr std::size_t kMaxSelfHostedRelaysBytes = 1024 * 1024;
inline constexpr std::size_t kMaxStandbySelfHostedBytes = 64 * 1024;

inline constexpr std::string_view kSelfHostedTlsRequired =
    "SELF_HOSTED_TLS_REQUIRED: use wss:// for a relay that is not on this device";

/// The private node this device stands by on.
struct StandbySelfHostedConfig {
  std::string ws_url;
  std::string room_id;                      // empty: the device's peer code
  std::optional<std::string> access_token;  // written as null when absent

  friend bool operator==(const StandbySelfHostedConfig&, const StandbySelfHostedConfig&) = default;
};

/// The authorities the two files name, each file's replaced whole whenever it is read or
/// written.
class SelfHostedAuthorities {
 public:
  void trust_relays(const std::vector<proto::cloud::SelfHostedRelayNode>& relays);
  void trust_standby(const std::optional<StandbySelfHostedConfig>& config);
  /// Whether the authority of `url` (`extract_ws_authority`) is one a saved relay or the
  /// saved private node names. An empty authority is never trusted.
  bool trusts(std::string_view url) const;

 private:
  mutable std::shared_mutex lock_;
  std::set<std::string, std::less<>> relays_;
  std::set<std::string, std::less<>> standby_;
};

/// A normalised relay or private-node URL may be plain "ws://" only when its host is this
/// device (127.0.0.1, localhost, [::1]); else "SELF_HOSTED_TLS_REQUIRED: ...".
Result<void> require_tls_off_device(std::string_view ws_url);

/// The relays of `data_dir` with their keys opened: empty without a file, and for a file
/// that does not read (kept aside). Error only for a file that exists but cannot be read
/// (permissions, I/O), which an edit of the list must not overwrite.
Result<std::vector<proto::cloud::SelfHostedRelayNode>> read_self_hosted_relays(SelfHostedAuthorities& trusted,
                                                                               const std::filesystem::path& data_dir);
/// As `read_self_hosted_relays`, an unreadable file giving the empty list.
std::vector<proto::cloud::SelfHostedRelayNode> load_self_hosted_relays(SelfHostedAuthorities& trusted,
                                                                       const std::filesystem::path& data_dir);
/// Seals the keys and replaces the file (creating `data_dir` owner-only when missing).
/// Errors: the master key's or the sealing's text, the write's system text.
Result<void> save_self_hosted_relays(SelfHostedAuthorities& trusted, const std::filesystem::path& data_dir,
                                     const std::vector<proto::cloud::SelfHostedRelayNode>& relays);

/// The standby configuration of `data_dir`, key opened; none without a readable file.
std::optional<StandbySelfHostedConfig> load_standby_self_hosted(SelfHostedAuthorities& trusted,
                                                                const std::filesystem::path& data_dir);
/// Seals the key and replaces the file. Errors as for `save_self_hosted_relays`.
Result<void> save_standby_self_hosted(SelfHostedAuthorities& trusted, const std::filesystem::path& data_dir,
                                      const StandbySelfHostedConfig& config);
/// Deletes the file (none is fine) and stops trusting the node's authority. A file that
/// cannot be removed changes nothing: "PRIVATE_CLOUD_CLEAR_FAILED: ..." naming the file,
/// the system's reason and what to do.
Result<void> clear_standby_self_hosted(SelfHostedAuthorities& trusted, const std::filesystem::path& data_dir);
inline constexpr std::string_view kPrivateCloudClearFailed = "PRIVATE_CLOUD_CLEAR_FAILED";

}  // namespace tavo::remote::cloud

namespace tavo::json {

template <>
inline constexpr auto record_fields<remote::cloud::StandbySelfHostedConfig> = FieldTable{
    required("ws_url", &remote::cloud::StandbySelfHostedConfig::ws_url),
    defaulted("room_id", &remote::cloud::StandbySelfHostedConfig::room_id),
    optional("access_token", &remote::cloud::StandbySelfHostedConfig::access_token)
        .written_as_null_when_absent()
        .masked_in_text_form(),
};
template <>
inline constexpr std::string_view record_name<remote::cloud::StandbySelfHostedConfig> = "StandbySelfHostedConfig";
TAVO_DECLARE_RECORD_READER(remote::cloud::StandbySelfHostedConfig);

}  // namespace tavo::json
