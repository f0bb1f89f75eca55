#pragma once
// The version records: the native build version registered at start, the version of an
// over-the-air user-interface bundle in force, and the one rule that picks the version
// shown to users (and sent in the User-Agent of WebSocket upgrades).

#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

namespace tavo::proto::policy {

/// The native build version of this program: the package version, then the build number.
/// The one place the version is written: the package version below, the user agents, the
/// application's configuration and the build's project version (CMakeLists.txt reads it
/// here) derive from it; the page's package file is held to it when the build is configured.
inline constexpr std::string_view kNativeBuildVersion = "0.1.8.0065";

/// The package version (the native build version without its build number), standing in
/// for the native build version until one is registered.
inline constexpr std::string_view kPackageVersion = kNativeBuildVersion.substr(0, kNativeBuildVersion.rfind('.'));
static_assert(
    [] {
      int dots = 0;
      for (const char c : kNativeBuildVersion) dots += c == '.';
      return dots == 3;
    }(),
    "the native build version has four parts: major.minor.patch.build");

/// One set of version records behind a reader-writer lock. The process has one
/// (`runtime_versions`); tests make their own.
class RuntimeVersionRegistry {
 public:
  /// Stores the native build version: white space trimmed, leading "v"/"V" letters
  /// dropped, trimmed again. A text that becomes empty is ignored.
  void register_native_build_version(std::string_view version);

  /// The registered native build version, or kPackageVersion when none was registered.
  std::string native_build_version() const;

  /// Stores (normalised as above) or, with nothing or a text that normalises to empty,
  /// clears the version of the user-interface bundle in force.
  void set_active_ota_ui_version(std::optional<std::string_view> version);

  /// The stored user-interface version when it is strictly newer than the native version
  /// (four-part comparison; an unreadable text is never newer), else nothing.
  std::optional<std::string> active_ota_ui_version() const;

  /// The stored user-interface version when it is newer than the native version, else
  /// the native version.
  std::string app_display_version() const;

 private:
  const std::string* newer_ui_version() const;  // lock held
  std::string_view native_text() const;         // lock held

  mutable std::shared_mutex lock_;
  std::optional<std::string> native_build_version_;
  std::optional<std::string> active_ota_ui_version_;
};

/// The process-wide records.
RuntimeVersionRegistry& runtime_versions();

// The operations of the process-wide records.
void register_native_build_version(std::string_view version);
std::string native_build_version();
void set_active_ota_ui_version(std::optional<std::string_view> version);
std::optional<std::string> active_ota_ui_version();
std::string app_display_version();

}  // namespace tavo::proto::policy
