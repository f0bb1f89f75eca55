#pragma once
// The cloud trust configuration: which clouds this device talks to and the keys and
// anchors it trusts them with. A JSON file named at start-up (`--cloud-config FILE` or
// TAVO_CLOUD_CONFIG), read once; without one this build knows no cloud at all.
//
//   {"official_api_url": "https://api.example", "official_cloud_url": "https://...",
//    "official_rc_centre_url": "https://...", "control_centre_origin": "https://...",
//    "authority_pubkey_hex": "<64 hex>", "offline_root_pubkey_hex": "<64 hex>",
//    "extra_ca_file": "/abs/path/ca.pem",
//    "clouds": [{"base_url": "https://...", "authority_pubkey_hex": "<64 hex>"}]}
//
// The four addresses and the official key are required; the offline root defaults to the
// network profile's built-in one, the extra anchors to none, the clouds to none. A field
// that does not read, an unknown or repeated field, or a file that may have been written
// by someone else refuses the whole file with a text naming the field or the rule: trust
// never falls back to a default silently.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "remote/cloud/cloud_client.hpp"

namespace tavo::remote::cloud {

inline constexpr std::size_t kMaxTrustConfigBytes = 64 * 1024;
/// Other clouds listed at most.
inline constexpr std::size_t kMaxTrustedClouds = 64;
/// A PEM file of extra anchors is read to this at most.
inline constexpr std::size_t kMaxExtraCaBytes = 1024 * 1024;
inline constexpr std::string_view kCloudConfigEnv = "TAVO_CLOUD_CONFIG";

/// Reads the text of a configuration (no file is touched; `extra_ca_file` must only be an
/// absolute path here). Keys are returned in lower case, addresses as written. Errors:
/// "CLOUD_CONFIG_INVALID: <field>: <reason>", or "CLOUD_CONFIG_INVALID: <JSON reader text>"
/// for a text that is no JSON object.
Result<CloudTrustSettings> parse_cloud_trust_config(std::string_view text);

/// Opens `path` (never following a symbolic link), checks the opened file (a regular file
/// of at most 64 KiB, owned by this user or root, not writable by group or others), reads
/// and parses it, and checks that `extra_ca_file` holds a certificate. Errors as
/// `parse_cloud_trust_config`, and "CLOUD_CONFIG_INVALID: <path>: <rule broken>".
Result<CloudTrustSettings> read_cloud_trust_config_file(const std::filesystem::path& path);

/// Whether the PEM file at `path` reads under the configuration file's rules (never
/// through a link, never blocking, a regular file of at most 1 MiB, owned by this user or
/// root, not writable by group or others) and holds at least one certificate. Error: the
/// reason.
Result<void> check_pem_certificate_file(const std::filesystem::path& path);

/// The configuration file a start names: the flag's value when given (an empty one is an
/// error), else a non-empty environment value, else none.
Result<std::optional<std::filesystem::path>> cloud_config_path(const std::optional<std::string>& flag_value,
                                                               const char* env_value);

}  // namespace tavo::remote::cloud
