/*
 * Loads, saves and clears the relay list and the standby node kept in the data directory, and
 * keeps the trusted authority set in step with them. A load reads the text, parses it and opens
 * its keys; damage found at any of these stages moves the file aside and yields nothing. A save
 * seals the keys in a copy, writes that copy, and updates the trusted set only once the write has
 * succeeded. Relays and standby node have separate sets, so reloading one never drops the other's
 * authorities.
 */
#include "remote/cloud/self_hosted_registry.hpp"

#include <mutex>
#include <utility>

#include "base/atomic_file.hpp"
#include "base/utf8.hpp"
#include "json/read_record.hpp"
#include "json/writer.hpp"
#include "remote/cloud/cloud_client.hpp"
#include "remote/cloud/relay_admission.hpp"
#include "remote/e2ee/at_rest.hpp"
#include "remote/vault/master_key.hpp"

namespace tavo::json {
TAVO_DEFINE_RECORD_READER(remote::cloud::StandbySelfHostedConfig)
}  // namespace tavo::json

namespace tavo::remote::cloud {
namespace {

namespace fs = std::filesystem;
using proto::cloud::SelfHostedRelayNode;

// A URL without an extractable authority is skipped, so the sets never hold an empty string. Two
// relays on the same host and port collapse into one entry.
void add_authority(std::set<std::string, std::less<>>& out, std::string_view url) {
  std::string authority = extract_ws_authority(url);
  if (!authority.empty()) out.insert(std::move(authority));
}

// A stored key: sealed ones are opened, plain ones (older files) taken as they are.
Result<void> open_key(const fs::path& data_dir, std::optional<std::string>& key) {
  // An absent or plain key returns before the master key is touched, so reading a file without
  // sealed keys does not depend on it.
  if (!key || !e2ee::is_sealed_secret_at_rest(*key)) return {};
  TRY(const auto master, vault::load_or_create_master_key(data_dir));
  TRY(*key, e2ee::open_secret_at_rest(master, *key));
  return {};
}

// Replaces the key in place, so callers pass a copy and keep their own plain key. An absent or
// empty key is stored as it is.
Result<void> seal_key(const fs::path& data_dir, std::optional<std::string>& key) {
  if (!key || key->empty()) return {};
  TRY(const auto master, vault::load_or_create_master_key(data_dir));
  TRY(*key, e2ee::seal_secret_at_rest(master, *key));
  return {};
}

// The text of a stored file: none when there is none or it is damaged (then kept aside);
// an error when it exists but cannot be read.
Result<std::optional<std::string>> read_stored(const fs::path& path, std::size_t max_bytes, std::string& damage) {
  // Three outcomes must stay apart: an error return means the file may be intact but unreadable, a
  // filled `damage` means it should be kept aside, and an empty optional with empty `damage` means
  // there is no file. Only the size limit counts as damage here; other read errors go back to the
  // caller.
  auto text = read_file_if_exists(path, max_bytes);
  if (!text) {
    if (!text.error().starts_with("TOO_LARGE")) return fail(std::move(text.error()));
    damage = text.error();
    return std::optional<std::string>();
  }
  if (*text && !is_valid_utf8(**text)) {
    damage = "not UTF-8";
    return std::optional<std::string>();
  }
  return std::move(*text);
}

// Best effort: a failed move is ignored, and the caller still treats the file as absent.
void keep_aside(const fs::path& path, std::string_view what, std::string_view why) {
  (void)keep_damaged_file_aside(path, static_cast<std::int64_t>(now_epoch_ms()),
                                std::string(what) + " does not read: " + std::string(why));
}

Result<std::optional<StandbySelfHostedConfig>> read_standby(const fs::path& data_dir) {
  const fs::path path = data_dir / kStandbySelfHostedFile;
  std::string damage;
  TRY(auto text, read_stored(path, kMaxStandbySelfHostedBytes, damage));
  if (!damage.empty()) {
    keep_aside(path, kStandbySelfHostedFile, damage);
    return std::optional<StandbySelfHostedConfig>();
  }
  if (!text) return std::optional<StandbySelfHostedConfig>();
  auto config = json::read_json<StandbySelfHostedConfig>(*text);
  if (config) {
    // A key that does not open turns the whole configuration into an error, so it takes the same
    // path as broken JSON below.
    if (auto opened = open_key(data_dir, config->access_token); !opened) config = fail("access_token: " + opened.error());
  }
  if (!config) {
    keep_aside(path, kStandbySelfHostedFile, config.error());
    return std::optional<StandbySelfHostedConfig>();
  }
  return std::optional<StandbySelfHostedConfig>(std::move(*config));
}

}  // namespace

void SelfHostedAuthorities::trust_relays(const std::vector<SelfHostedRelayNode>& relays) {
  // The new set is built before locking, so readers wait only for the swap. `next` is declared
  // before the guard and therefore frees the old entries after the lock is released.
  std::set<std::string, std::less<>> next;
  for (const auto& relay : relays) add_authority(next, relay.ws_url);
  std::unique_lock guard(lock_);
  relays_.swap(next);
}

void SelfHostedAuthorities::trust_standby(const std::optional<StandbySelfHostedConfig>& config) {
  std::set<std::string, std::less<>> next;
  if (config) add_authority(next, config->ws_url);
  std::unique_lock guard(lock_);
  standby_.swap(next);
}

bool SelfHostedAuthorities::trusts(std::string_view url) const {
  // The URL is parsed outside the lock; both sets are then looked up under one shared lock.
  const std::string authority = extract_ws_authority(url);
  if (authority.empty()) return false;
  std::shared_lock guard(lock_);
  return relays_.contains(authority) || standby_.contains(authority);
}

Result<void> require_tls_off_device(std::string_view ws_url) {
  const std::string_view url = trim_white_space(ws_url);
  if (url.starts_with("ws://") && !is_local_development_cloud(url)) return fail(std::string(kSelfHostedTlsRequired));
  return {};
}

Result<std::vector<SelfHostedRelayNode>> read_self_hosted_relays(SelfHostedAuthorities& trusted,
                                                                 const fs::path& data_dir) {
  const fs::path path = data_dir / kSelfHostedRelaysFile;
  std::string damage;
  auto text = read_stored(path, kMaxSelfHostedRelaysBytes, damage);
  if (!text) {
    // The list is unknown now, so authorities from an earlier load are dropped before the error is
    // returned.
    trusted.trust_relays({});
    return fail(std::move(text.error()));
  }
  std::vector<SelfHostedRelayNode> relays;
  if (damage.empty() && *text) {
    auto read = proto::cloud::read_self_hosted_relay_nodes(**text);
    // The `read &&` test ends the loop once a key fails, because `read` then holds an error and
    // has no size to ask for. One bad key rejects the whole list; the index in the text counts
    // from zero, so the second relay is "relay 1".
    for (std::size_t i = 0; read && i < read->size(); ++i) {
      if (auto opened = open_key(data_dir, (*read)[i].access_token); !opened) {
        read = fail("access_token of relay " + std::to_string(i) + ": " + opened.error());
      }
    }
    if (read) {
      relays = std::move(*read);
    } else {
      damage = read.error();
    }
  }
  if (!damage.empty()) keep_aside(path, kSelfHostedRelaysFile, damage);
  // After damage `relays` is still empty, so this call also clears the set.
  trusted.trust_relays(relays);
  return relays;
}

std::vector<SelfHostedRelayNode> load_self_hosted_relays(SelfHostedAuthorities& trusted, const fs::path& data_dir) {
  auto relays = read_self_hosted_relays(trusted, data_dir);
  // The error is dropped here, so a caller that edits and saves the list needs
  // `read_self_hosted_relays` to tell an unreadable file from an empty list.
  if (!relays) return {};
  return std::move(*relays);
}

Result<void> save_self_hosted_relays(SelfHostedAuthorities& trusted, const fs::path& data_dir,
                                     const std::vector<SelfHostedRelayNode>& relays) {
  // The directory comes first, since sealing may have to create the master key in it.
  TRY_VOID(create_private_directories(data_dir));
  std::vector<SelfHostedRelayNode> sealed = relays;
  for (auto& relay : sealed) TRY_VOID(seal_key(data_dir, relay.access_token));
  TRY_VOID(write_atomic_private_text(data_dir / kSelfHostedRelaysFile,
                                     proto::cloud::write_self_hosted_relay_nodes_pretty(sealed)));
  trusted.trust_relays(relays);
  return {};
}

std::optional<StandbySelfHostedConfig> load_standby_self_hosted(SelfHostedAuthorities& trusted,
                                                                const fs::path& data_dir) {
  auto config = read_standby(data_dir);
  // A read error and an absent file both become no configuration, which empties the standby set on
  // the next line.
  std::optional<StandbySelfHostedConfig> out = config ? std::move(*config) : std::nullopt;
  trusted.trust_standby(out);
  return out;
}

Result<void> save_standby_self_hosted(SelfHostedAuthorities& trusted, const fs::path& data_dir,
                                      const StandbySelfHostedConfig& config) {
  TRY_VOID(create_private_directories(data_dir));
  StandbySelfHostedConfig sealed = config;
  TRY_VOID(seal_key(data_dir, sealed.access_token));
  TRY_VOID(write_atomic_private_text(data_dir / kStandbySelfHostedFile, json::write_record_text_indented(sealed)));
  trusted.trust_standby(config);
  return {};
}

Result<void> clear_standby_self_hosted(SelfHostedAuthorities& trusted, const fs::path& data_dir) {
  std::error_code ec;
  // Removing a missing file sets no error, so clearing twice succeeds and still resets the set.
  fs::remove(data_dir / kStandbySelfHostedFile, ec);
  // A file that stays names the node to the next start: keep trusting it until it goes.
  if (ec) {
    return fail(std::string(kPrivateCloudClearFailed) + ": " + std::string(kStandbySelfHostedFile) +
                " could not be removed from the data directory (" + ec.message() +
                "); the private cloud stays configured. Make the file removable, then clear it again.");
  }
  trusted.trust_standby(std::nullopt);
  return {};
}

}  // namespace tavo::remote::cloud
