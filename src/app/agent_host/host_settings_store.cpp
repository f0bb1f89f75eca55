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
  std::error_code ec;
  const bool existed = std::filesystem::exists(path_, ec);
  PersistedHostSecuritySettings s = load_host_security_settings(path_);
  // Whether the file holds exactly what is loaded: not when it is missing or was kept
  // aside, nor when its PIN was dropped or is still in the clear.
  on_disk_ = existed && std::filesystem::exists(path_, ec);
  std::optional<std::string> pin;
  if (s.security_pin && !trim_white_space(*s.security_pin).empty()) {
    auto opened = remote::vault::open_pin(security_dir_, *s.security_pin);
    on_disk_ = on_disk_ && opened && !opened->stored_plain && !opened->pin.empty();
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
            // The plain PIN stays readable in the file until a later save seals it.
            if (auto written = atomic_write_string(path_, write_host_security_settings(resealed)); !written) {
              TAVO_LOG(log::Level::warn, "tavo::agent_host", "could not seal the PIN in host_security.json",
                       {log::field("error", written.error())});
            }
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

Result<void> HostSettingsStore::change(const std::function<void(Value&)>& change) {
  std::lock_guard save(save_mu_);
  const Value held = snapshot();
  Value next = held;
  change(next);
  // What the file holds already needs no write (nor a disk with room for one).
  if (on_disk_ && next.stored == held.stored) {
    std::unique_lock lock(mu_);
    value_.host_name = std::move(next.host_name);
    return {};
  }
  TRY_VOID(save_locked(next.stored));
  on_disk_ = true;
  std::unique_lock lock(mu_);
  value_ = std::move(next);
  return {};
}

Result<void> HostSettingsStore::persist() {
  std::lock_guard save(save_mu_);
  TRY_VOID(save_locked(snapshot().stored));
  on_disk_ = true;
  return {};
}

Result<void> HostSettingsStore::save_locked(PersistedHostSecuritySettings s) {
  std::optional<std::string> pin = std::move(s.security_pin);
  s.security_pin.reset();
  if (pin && !trim_white_space(*pin).empty()) {
    // Never in the clear, and never silently as none: a PIN the user set that cannot be
    // sealed is a save that failed.
    auto sealed = remote::vault::seal_pin(path_.parent_path(), trim_white_space(*pin));
    if (!sealed) {
      TAVO_LOG(log::Level::warn, "tavo::agent_host", "could not seal the security PIN; it is not stored",
               {log::field("error", sealed.error())});
      return fail("SAVE_FAILED: " + path_.string() + " was not saved: the PIN could not be sealed (" +
                  sealed.error() + ")");
    }
    s.security_pin = std::move(*sealed);
  }
  s.filesystem_scope = srv::normalize_host_filesystem_scope(s.filesystem_scope);
  if (auto written = save_private_file(path_, write_host_security_settings(s)); !written) {
    TAVO_LOG(log::Level::warn, "tavo::agent_host", "could not save host_security.json",
             {log::field("error", written.error())});
    return written;
  }
  return {};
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
