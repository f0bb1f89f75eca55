#include "app/shell/app_config.hpp"

#include <charconv>

#include "proto/policy/display_version.hpp"

namespace tavo::app::shell {
namespace {

std::optional<std::uint64_t> number(std::string_view s) {
  if (s.empty() || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  std::uint64_t v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc{} || end != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

std::optional<SemanticVersion> parse_semantic_version(std::string_view text) {
  SemanticVersion v;
  if (const auto plus = text.find('+'); plus != std::string_view::npos) {
    v.build = std::string(text.substr(plus + 1));
    if (v.build.empty()) return std::nullopt;
    text = text.substr(0, plus);
  }
  if (const auto dash = text.find('-'); dash != std::string_view::npos) {
    v.pre = std::string(text.substr(dash + 1));
    if (v.pre.empty()) return std::nullopt;
    text = text.substr(0, dash);
  }
  const auto d1 = text.find('.');
  const auto d2 = d1 == std::string_view::npos ? d1 : text.find('.', d1 + 1);
  if (d2 == std::string_view::npos) return std::nullopt;
  const auto major = number(text.substr(0, d1));
  const auto minor = number(text.substr(d1 + 1, d2 - d1 - 1));
  const auto patch = number(text.substr(d2 + 1));
  if (!major || !minor || !patch) return std::nullopt;
  v.major = *major;
  v.minor = *minor;
  v.patch = *patch;
  return v;
}

std::string to_string(const SemanticVersion& v) {
  std::string s = std::to_string(v.major) + "." + std::to_string(v.minor) + "." + std::to_string(v.patch);
  if (!v.pre.empty()) s += "-" + v.pre;
  if (!v.build.empty()) s += "+" + v.build;
  return s;
}

ApplicationConfig make_application_config() {
  ApplicationConfig c;
  c.product_name = "TaVo Remote";
  c.version = std::string(proto::policy::kPackageVersion);
  c.identifier = "com.tavovm.remote";
  c.windows.push_back(WindowSettings{.label = "main",
                                     .url = "index.html",
                                     .title = "TaVo Remote",
                                     .size = {1240, 780},
                                     .min_size = {380, 540},
                                     .max_size = std::nullopt});
  c.security.csp = std::string(kContentSecurityPolicy);
  c.build = {.dev_url = "http://localhost:1422/", .frontend_dist = "../dist"};
  c.bundle_icons = {"icons/32x32.png",  "icons/128x128.png", "icons/128x128@2x.png",
                    "icons/icon.icns", "icons/icon.ico",     "icons/icon.png"};
  return c;
}

PackageInfo make_package_info() {
  // The package version is fixed and valid; value() cannot throw here.
  return PackageInfo{.name = "TaVo Remote",
                     .version = parse_semantic_version(proto::policy::kPackageVersion).value(),
                     .crate_name = "tavo-remote-app",
                     .authors = "TaVo VM",
                     .description = "Remote control of the devices of a TaVo account"};
}

std::vector<std::uint8_t> default_window_icon_rgba() {
  // The icon's shapes drawn directly: a dark rounded tile with a blue "T".
  std::vector<std::uint8_t> px(std::size_t{kIconSide} * kIconSide * 4);
  for (std::uint32_t y = 0; y < kIconSide; ++y) {
    for (std::uint32_t x = 0; x < kIconSide; ++x) {
      const bool corner = (x < 3 || x > kIconSide - 4) && (y < 3 || y > kIconSide - 4);
      const bool bar = y >= 10 && y < 13 && x >= 7 && x < 25;
      const bool stem = y >= 13 && y < 25 && x >= 14 && x < 18;
      std::uint8_t* p = &px[(std::size_t{y} * kIconSide + x) * 4];
      if (corner) continue;  // transparent
      if (bar || stem) {
        p[0] = 0x4f, p[1] = 0x8c, p[2] = 0xff;
      } else {
        p[0] = 0x0b, p[1] = 0x0f, p[2] = 0x17;
      }
      p[3] = 0xff;
    }
  }
  return px;
}

}  // namespace tavo::app::shell
