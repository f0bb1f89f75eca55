/*
 * Keeps the native and the user-interface version as normalised texts and picks between them on
 * each read. Setters normalise before they take the exclusive lock; getters take the shared lock
 * and return copies. Versions are parsed only when read, so an unreadable text is stored as it is
 * and loses the comparison later. The free functions at the end forward to one process-wide
 * registry.
 */
#include "proto/policy/display_version.hpp"

#include <mutex>

#include "base/utf8.hpp"
#include "proto/policy/version_quad.hpp"

namespace tavo::proto::policy {
namespace {

// The second trim matters when a space follows the letter: " v 1.2.3 " gives "1.2.3". A text such
// as "V" ends up empty.
std::string normalise(std::string_view text) {
  std::string_view s = trim_white_space(text);
  while (!s.empty() && (s.front() == 'v' || s.front() == 'V')) s.remove_prefix(1);
  return std::string(trim_white_space(s));
}

}  // namespace

// The view points into the stored string, so it must not outlive the caller's lock.
std::string_view RuntimeVersionRegistry::native_text() const {
  return native_build_version_ ? std::string_view(*native_build_version_) : kPackageVersion;
}

const std::string* RuntimeVersionRegistry::newer_ui_version() const {
  if (!active_ota_ui_version_) return nullptr;
  const auto ui = parse_version_quad(*active_ota_ui_version_);
  const auto native = parse_version_quad(native_text());
  if (!ui || !native || !(*ui > *native)) return nullptr;
  return &*active_ota_ui_version_;
}

void RuntimeVersionRegistry::register_native_build_version(std::string_view version) {
  std::string v = normalise(version);
  if (v.empty()) return;
  std::unique_lock lock(lock_);
  native_build_version_ = std::move(v);
}

std::string RuntimeVersionRegistry::native_build_version() const {
  std::shared_lock lock(lock_);
  return std::string(native_text());
}

void RuntimeVersionRegistry::set_active_ota_ui_version(std::optional<std::string_view> version) {
  std::optional<std::string> v;
  // No value and a text that normalises to empty both leave `v` unset, which clears the record
  // below.
  if (version) {
    if (std::string n = normalise(*version); !n.empty()) v = std::move(n);
  }
  std::unique_lock lock(lock_);
  active_ota_ui_version_ = std::move(v);
}

std::optional<std::string> RuntimeVersionRegistry::active_ota_ui_version() const {
  std::shared_lock lock(lock_);
  if (const std::string* ui = newer_ui_version()) return *ui;
  return std::nullopt;
}

std::string RuntimeVersionRegistry::app_display_version() const {
  // One lock covers the comparison and the copy, so no writer can change either version in
  // between. The helpers take no lock themselves, since a thread must not lock a shared_mutex it
  // already holds.
  std::shared_lock lock(lock_);
  if (const std::string* ui = newer_ui_version()) return *ui;
  return std::string(native_text());
}

RuntimeVersionRegistry& runtime_versions() {
  // Built on first use; the language makes that initialisation happen once even when threads race.
  static RuntimeVersionRegistry registry;
  return registry;
}

void register_native_build_version(std::string_view version) {
  runtime_versions().register_native_build_version(version);
}
std::string native_build_version() { return runtime_versions().native_build_version(); }
void set_active_ota_ui_version(std::optional<std::string_view> version) {
  runtime_versions().set_active_ota_ui_version(version);
}
std::optional<std::string> active_ota_ui_version() {
  return runtime_versions().active_ota_ui_version();
}
std::string app_display_version() { return runtime_versions().app_display_version(); }

}  // namespace tavo::proto::policy
