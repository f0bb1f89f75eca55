#pragma once
// The application configuration compiled into the program: identity, the one window,
// the security settings with the content-security policy, build and bundle settings and
// the package information. Nothing here is read from disk, the environment or the
// network.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavo::app::shell {

/// The stored policy, one text; the shell adds the script hashes to script-src when it
/// serves an HTML page.
inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self' ipc: http://ipc.localhost https://ipc.localhost tavoota: "
    "http://tavoota.localhost https://tavoota.localhost; img-src 'self' asset: "
    "http://asset.localhost https://asset.localhost tavoota: http://tavoota.localhost "
    "https://tavoota.localhost data: blob:; media-src 'self' blob: mediastream:; style-src "
    "'self' 'unsafe-inline' tavoota: http://tavoota.localhost https://tavoota.localhost; "
    "script-src 'self' tavoota: http://tavoota.localhost https://tavoota.localhost; connect-src "
    "'self' ipc: http://ipc.localhost https://ipc.localhost tavoota: http://tavoota.localhost "
    "https://tavoota.localhost ws://127.0.0.1:* ws://localhost:* https: wss:";

struct LogicalSize {
  double width = 0;
  double height = 0;
  friend bool operator==(const LogicalSize&, const LogicalSize&) = default;
};

struct WindowSettings {
  std::string label;
  std::string url;  // application-relative page of the embedded front-end
  std::string title;
  LogicalSize size;
  LogicalSize min_size;
  std::optional<LogicalSize> max_size;
};

struct SecuritySettings {
  std::string csp;
  std::optional<std::string> dev_csp;
  bool freeze_prototype = false;
  bool asset_protocol_enabled = false;
  std::vector<std::string> asset_protocol_scope;
};

struct BuildSettings {
  std::string dev_url;
  std::string frontend_dist;
};

struct SemanticVersion {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::string pre;
  std::string build;
  friend bool operator==(const SemanticVersion&, const SemanticVersion&) = default;
};

/// "MAJOR.MINOR.PATCH" with optional "-pre" and "+build"; none for anything else.
std::optional<SemanticVersion> parse_semantic_version(std::string_view text);
std::string to_string(const SemanticVersion& v);

struct PackageInfo {
  std::string name;
  SemanticVersion version;
  std::string crate_name;
  std::string authors;
  std::string description;
};

struct ApplicationConfig {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::optional<std::string> main_binary_name;
  std::vector<WindowSettings> windows;
  SecuritySettings security;
  BuildSettings build;
  std::vector<std::string> bundle_icons;
  bool tray_icon = false;
  bool with_global_shell_object = false;
};

ApplicationConfig make_application_config();
PackageInfo make_package_info();

/// The default window icon: a 32 x 32 RGBA rendering of the application icon.
inline constexpr std::uint32_t kIconSide = 32;
std::vector<std::uint8_t> default_window_icon_rgba();

}  // namespace tavo::app::shell
