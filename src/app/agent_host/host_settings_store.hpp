#pragma once
// HostSettingsStore: the host's settings ("host_security.json") as one value under one
// lock, and their saving. Every change makes a new generation, and a save never puts an
// older generation on disk over a newer one. The PIN is held in the clear here and sealed
// only in the file. A part of LocalAgentHostBackend that the other parts read through the
// reference they are given; it calls nothing outside itself while it holds its locks.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "app/agent_host/host_security_settings.hpp"

namespace tavo::app {

class HostSettingsStore {
 public:
  struct Value {
    PersistedHostSecuritySettings stored;  // the PIN in the clear here: sealed only in the file
    std::string host_name;                 // the name shown: the custom name or the device's
    std::uint64_t generation = 0;          // one more with every change
  };

  /// Loads `security_dir`/host_security.json (defaults when missing or damaged; an
  /// unreadable sealed PIN is dropped, a plain one sealed in the file at once).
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
  /// Applies `change` as one new generation of the settings, then saves them. `change`
  /// runs under the lock: it must not wait or call out.
  void change(const std::function<void(Value&)>& change);
  /// Writes the current settings unless a save already put them (or newer ones) on disk.
  void persist();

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
  std::mutex save_mu_;                  // one save at a time
  std::uint64_t saved_generation_ = 0;  // under save_mu_: the generation on disk
};

}  // namespace tavo::app
