// The host's settings and their saving (see host_settings_store.hpp).
#include "app/agent_host/host_settings_store.hpp"

#include "app/base/device_name.hpp"
#include "base/atomic_file.hpp"
#include "base/log.hpp"
#include "base/utf8.hpp"
#include "remote/server/fs_scope.hpp"
#include "remote/vault/migrate_lock.hpp"
#include "remote/vault/pin.hpp"

namespace tavo::app {

namespace srv = remote::server;

// Runs in the constructor, before anything else can see the host.
HostSettingsStore::HostSettingsStore(std::filesystem::path security_dir, std::string_view device_name)
    : security_dir_(std::move(security_dir)), path_(security_dir_ / kHostSecurityFile) {
  PersistedHostSecuritySettings s = load_host_security_settings(path_);
  std::optional<std::string> pin;
  if (s.security_pin && !trim_white_space(*s.security_pin).empty()) {
    auto opened = remote::vault::open_pin(security_dir_, *s.security_pin);
    if (!opened) {
      // The error text names the envelope's fault, never the PIN.
      TAVO_LOG(log::Level::warn, "tavo::agent_host",
               "failed to decrypt host_security.json security_pin; clearing unreadable entry",
               {log::field("error", opened.error())});
    } else if (!opened->pin.empty()) {
      pin = opened->pin;
      if (opened->stored_plain) {
        if (auto sealed = remote::vault::seal_pin(security_dir_, opened->pin)) {
          if (auto guard = remote::vault::take_migrate_lock(security_dir_)) {
            PersistedHostSecuritySettings resealed = s;
            resealed.security_pin = *sealed;
            (void)atomic_write_string(path_, write_host_security_settings(resealed));
          }
        }
      }
    }
  }
  const auto custom = sanitize_custom_device_name(s.custom_device_name);
  value_.host_name = custom ? *custom : std::string(device_name);
  s.security_pin = std::move(pin);
  value_.stored = std::move(s);
}

HostSettingsStore::Value HostSettingsStore::snapshot() const {
  std::shared_lock lock(mu_);
  return value_;
}

void HostSettingsStore::change(const std::function<void(Value&)>& change) {
  {
    std::unique_lock lock(mu_);
    change(value_);
    ++value_.generation;
  }
  persist();
}

void HostSettingsStore::persist() {
  Value snapshot = this->snapshot();
  PersistedHostSecuritySettings& s = snapshot.stored;
  // Saves run one at a time; a snapshot no newer than the file's is already there (or
  // overtaken), so writing it would only put older settings back.
  std::lock_guard save(save_mu_);
  if (snapshot.generation <= saved_generation_) return;
  std::optional<std::string> pin = std::move(s.security_pin);
  s.security_pin.reset();
  if (pin && !trim_white_space(*pin).empty()) {
    // A PIN that cannot be sealed is stored as none, never in the clear.
    if (auto sealed = remote::vault::seal_pin(path_.parent_path(), trim_white_space(*pin))) {
      s.security_pin = std::move(*sealed);
    } else {
      TAVO_LOG(log::Level::warn, "tavo::agent_host", "could not seal the security PIN; it is not stored",
               {log::field("error", sealed.error())});
    }
  }
  s.filesystem_scope = srv::normalize_host_filesystem_scope(s.filesystem_scope);
  if (auto written = atomic_write_string(path_, write_host_security_settings(s)); !written) {
    TAVO_LOG(log::Level::warn, "tavo::agent_host", "could not save host_security.json",
             {log::field("error", written.error())});
    return;
  }
  saved_generation_ = snapshot.generation;
}

bool HostSettingsStore::has_pin() const {
  std::shared_lock lock(mu_);
  const auto& pin = value_.stored.security_pin;
  return pin && !trim_white_space(*pin).empty();
}

bool HostSettingsStore::check_pin(const std::function<bool(std::string_view)>& check) const {
  std::shared_lock lock(mu_);
  const auto& pin = value_.stored.security_pin;
  if (!pin || trim_white_space(*pin).empty()) return false;
  return check(*pin);
}

std::string HostSettingsStore::host_name() const {
  std::string name;
  {
    std::shared_lock lock(mu_);
    name = value_.host_name;
  }
  if (!trim_white_space(name).empty()) return name;
  return detect_local_device_name();
}

std::string HostSettingsStore::filesystem_scope() const {
  return srv::normalize_host_filesystem_scope(get(&PersistedHostSecuritySettings::filesystem_scope));
}

bool HostSettingsStore::should_auto_restore_hosting() const {
  std::shared_lock lock(mu_);
  return value_.stored.remember_hosting_state && value_.stored.hosting_remembered;
}

}  // namespace tavo::app
