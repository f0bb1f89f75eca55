#pragma once
// HostSettingsStore: the host's settings ("host_security.json") as one value under one
// lock, and their saving. A change is made to a copy, the copy saved, and only a saved
// copy takes the place of the settings held: what the host goes by is always what the
// file holds, so a change the disk refused is refused to its caller too. The PIN is held
// in the clear here and sealed only in the file. A part of LocalAgentHostBackend that the
// other parts read through the reference they are given; it calls nothing outside itself
// while it holds its locks.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "app/agent_host/host_security_settings.hpp"
#include "base/result.hpp"

namespace tavo::app {

class HostSettingsStore {
 public:
  struct Value {
    PersistedHostSecuritySettings stored;  // the PIN in the clear here: sealed only in the file
    std::string host_name;                 // the name shown: the custom name or the device's
  };

  /// Loads `security_dir`/host_security.json (defaults when missing; a damaged file is kept
  /// aside and the defaults taken; an unreadable sealed PIN is dropped, a plain one sealed
  /// in the file at once).
  /// `device_name`: the name shown while no custom name is set.
  HostSettingsStore(std::filesystem::path security_dir, std::string_view device_name);

  const std::filesystem::path& path() const { return path_; }
  Value snapshot() const;
  /// One field of the settings.
  template <class T>
  T get(T PersistedHostSecuritySettings::*field) const {
    std::shared_lock lock(mu_);
    return value_.stored.*field;
  }
  /// Applies `change` to a copy of the settings and saves the copy; only once it is on
  /// disk does it become the settings held (a copy equal to what the file holds is not
  /// written again). Changes run one at a time, each on the
  /// settings the one before left; `change` runs under the saving lock: it must not wait or
  /// call out. Error: the save's sentence ("SAVE_FAILED: ... was not saved: ..."), the
  /// settings held unchanged.
  Result<void> change(const std::function<void(Value&)>& change);
  /// Writes the settings held. Error as for `change`.
  Result<void> persist();

  /// Whether a (non-blank) PIN is set.
  bool has_pin() const;
  /// `check` of the PIN as set, run under the lock (it must not wait or call out); false
  /// without a PIN or with a blank one. The PIN never leaves the store.
  bool check_pin(const std::function<bool(std::string_view)>& check) const;
  /// The name shown, else the name the device reports.
  std::string host_name() const;
  /// The scope normalised.
  std::string filesystem_scope() const;
  bool should_auto_restore_hosting() const;

 private:
  const std::filesystem::path security_dir_;
  const std::filesystem::path path_;
  mutable std::shared_mutex mu_;
  Value value_;
  std::mutex save_mu_;  // one change and its save at a time
  bool on_disk_ = false;  // under save_mu_: the file holds the settings held
  /// Writes `settings` (the PIN in the clear, sealed on the way); save_mu_ held.
  Result<void> save_locked(PersistedHostSecuritySettings settings);
};

}  // namespace tavo::app
