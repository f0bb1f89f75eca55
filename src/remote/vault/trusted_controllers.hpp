#pragma once
// The controllers this device trusts as a host: each enrolled Ed25519 identity key with a
// name, a platform and its scopes, so that later sessions proving that key can be admitted
// without a PIN. Kept in "trusted_controllers.json", the whole file one "enc:v1:" envelope
// of a compact JSON array of entries under the master key (a plain array of older versions
// is read and sealed at the next write). Entries expire 90 days after their last use, at
// most 64 are kept when enrolling, changes are written at once and mere uses at most once a
// minute. The vault writes no audit record, and no log line but for an enrolment the file
// did not take; its owner does.
//
// Every operation runs under one mutex, the sealing and the file write included. Times
// are milliseconds since the epoch, given by the caller.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "proto/records/trust.hpp"
#include "remote/vault/master_key.hpp"

namespace tavo::remote::vault {

using proto::records::TrustedControllerEntry;

inline constexpr const char* kTrustedControllersFile = "trusted_controllers.json";
inline constexpr std::size_t kMaxTrustedControllers = 64;
/// A renewal by verification reaches the file at most this often.
inline constexpr std::uint64_t kTouchPersistIntervalMs = 60'000;

/// "desktop_view", "desktop_control", "terminal_exec", "file_transfer".
std::vector<std::string> default_trusted_controller_scopes();

class TrustedControllerVault {
 public:
  /// The vault of `data_dir`. Errors: only the master key's. A store file that cannot be
  /// used (unreadable, not JSON, sealed under another key, damaged) gives an empty vault;
  /// the file is first kept aside (".damaged-<ms>") so that the next write cannot destroy it.
  static Result<std::unique_ptr<TrustedControllerVault>> load_or_create(
      const std::filesystem::path& data_dir);

  /// An empty vault with a fresh key that never touches a file.
  static Result<std::unique_ptr<TrustedControllerVault>> in_memory();

  /// The unexpired entries, most recently used first.
  std::vector<TrustedControllerEntry> list_active(std::uint64_t now_ms);

  /// The entry of `pubkey_hex` (64 hex digits, either case, white space around) after
  /// renewing its last use and expiry; nothing for an unknown or malformed key.
  std::optional<TrustedControllerEntry> verify_and_touch(std::string_view pubkey_hex,
                                                         std::uint64_t now_ms);

  /// Enrols a controller, or refreshes the entry of a known key (an empty id keeps the
  /// stored one; name, platform and scopes are replaced; created time and fingerprint
  /// stay). Nothing when the key is not 64 hex digits of a valid Ed25519 point of large
  /// order. A new key in a full vault evicts the least recently used entry.
  std::optional<TrustedControllerEntry> enroll(std::string_view controller_id,
                                               std::string_view pubkey_hex,
                                               std::string_view display_name,
                                               std::string_view platform,
                                               const std::vector<std::string>& scopes,
                                               std::uint64_t now_ms);

  /// Removes every entry whose key or controller id equals `id_or_key` (trimmed, ASCII
  /// case ignored); true when one was removed (and the file written). The removal holds in
  /// memory even when the file cannot be written; the error is then the save's
  /// ("SAVE_FAILED: ... was not saved: ...") and the removal stays unsaved (below) until a
  /// later write takes it.
  Result<bool> revoke(std::string_view id_or_key, std::uint64_t now_ms);

  /// Removes every entry; the number removed (the file is written only when it was not 0).
  /// Error as for `revoke`.
  Result<std::size_t> clear_all(std::uint64_t now_ms);

  /// The controllers removed in this run that the file still holds, because no write has
  /// succeeded since: the next start would trust them again. `error` is the last failed
  /// save's. Entries that have expired by `now_ms` are left out (no start trusts them).
  struct UnsavedRemovals {
    std::vector<TrustedControllerEntry> entries;
    std::string error;
  };
  UnsavedRemovals unsaved_removals(std::uint64_t now_ms);

  /// Writes the file again when it still holds a controller removed from the list; true
  /// when that write was made now, false when nothing waited. Error: the save's, the
  /// removals staying unsaved.
  Result<bool> save_unsaved_removals(std::uint64_t now_ms);

 private:
  TrustedControllerVault(std::optional<std::filesystem::path> path, MasterKey key,
                         std::vector<TrustedControllerEntry> entries)
      : path_(std::move(path)), key_(key), entries_(std::move(entries)), on_file_(entries_) {}

  // Removes the expired entries; whether any was removed. Lock held.
  bool purge_locked(std::uint64_t now_ms);
  // Writes the file (sealed); lock held. Error: the save's.
  Result<void> persist_locked(std::uint64_t now_ms);
  // The entries of on_file_ whose key the list no longer holds, unexpired; lock held.
  std::vector<TrustedControllerEntry> unsaved_removals_locked(std::uint64_t now_ms) const;

  std::mutex lock_;
  const std::optional<std::filesystem::path> path_;
  const MasterKey key_;
  std::vector<TrustedControllerEntry> entries_;
  // What the file holds: the list as loaded or as last written (none for a file that was
  // missing or kept aside), and why the last write failed.
  std::vector<TrustedControllerEntry> on_file_;
  std::string last_save_error_;
  std::uint64_t last_persist_ms_ = 0;
};

}  // namespace tavo::remote::vault
