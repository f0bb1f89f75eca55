#include "proto/url/launch_uri.hpp"

#include "base/utf8.hpp"
#include "json/read_record.hpp"
#include "json/writer.hpp"
#include "proto/url/percent.hpp"

namespace tavo::proto::url {

namespace {

constexpr std::string_view kSchemePrefix = "tavoremote://";
constexpr std::string_view kSchemeLaunch = "tavoremote://launch?";
constexpr std::size_t kMaxPackageName = 180;

bool blank(std::string_view text) { return trim_white_space(text).empty(); }

std::string universal_prefix(std::string_view scheme) {
  std::string s(scheme);
  s += kUniversalLinkHost;
  s += '/';
  return s;
}

// What follows the scheme or universal-link prefix, or none.
std::optional<std::string_view> strip_prefix(std::string_view text) {
  if (text.starts_with(kSchemePrefix)) return text.substr(kSchemePrefix.size());
  for (std::string_view scheme : {std::string_view("https://"), std::string_view("http://")}) {
    const std::string prefix = universal_prefix(scheme);
    if (text.starts_with(prefix)) return text.substr(prefix.size());
  }
  return std::nullopt;
}

void append_pair(std::string& out, std::string_view key, std::string_view value) {
  if (out.back() != '?') out += '&';
  out += key;
  out += '=';
  out += percent_encode(value);
}

}  // namespace

bool is_safe_package_name(std::string_view name) {
  if (name.empty() || name.size() > kMaxPackageName) return false;
  if (name.front() == '.' || name.back() == '.' || name.find('.') == std::string_view::npos) {
    return false;
  }
  for (const char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '.' || c == '_';
    if (!ok) return false;
  }
  return true;
}

std::optional<std::string> normalize_orientation(std::string_view text) {
  const std::string_view t = trim_white_space(text);
  for (std::string_view name : {"p", "portrait", "vertical"}) {
    if (ascii_iequals(t, name)) return std::string("portrait");
  }
  for (std::string_view name : {"l", "landscape", "horizontal"}) {
    if (ascii_iequals(t, name)) return std::string("landscape");
  }
  return std::nullopt;
}

std::string RemoteAppLaunchUri::to_scheme_url(const RemoteAppLaunchUri& uri) {
  std::string out(kSchemeLaunch);
  append_pair(out, "host", uri.host);
  append_pair(out, "target", uri.target);
  append_pair(out, "pkg", uri.package_name);
  append_pair(out, "standalone", uri.standalone ? "1" : "0");
  if (uri.orientation) append_pair(out, "orientation", *uri.orientation);
  if (uri.title && !blank(*uri.title)) append_pair(out, "title", *uri.title);
  if (uri.addr && !blank(*uri.addr)) append_pair(out, "addr", *uri.addr);
  return out;
}

std::string RemoteAppLaunchUri::to_universal_link(const RemoteAppLaunchUri& uri) {
  std::string out = universal_prefix("https://");
  out += "launch?";
  out += std::string_view(to_scheme_url(uri)).substr(kSchemeLaunch.size());
  return out;
}

std::optional<RemoteAppLaunchUri> RemoteAppLaunchUri::parse(std::string_view text) {
  const auto rest = strip_prefix(text);
  if (!rest) return std::nullopt;
  const std::size_t q = rest->find('?');
  if (q == std::string_view::npos) return std::nullopt;
  std::string_view path = rest->substr(0, q);
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  if (path != "launch") return std::nullopt;

  RemoteAppLaunchUri uri;
  std::optional<std::string> host, target, package;
  std::string_view query = rest->substr(q + 1);
  while (true) {
    const std::size_t amp = query.find('&');
    const std::string_view piece = query.substr(0, amp);
    const std::size_t eq = piece.find('=');
    if (eq != std::string_view::npos) {
      const std::string_view key = piece.substr(0, eq);
      std::string value = percent_decode(piece.substr(eq + 1));
      if (key == "host" || key == "target" || key == "vm" || key == "title" || key == "addr") {
        if (!blank(value)) {
          if (key == "host") host = std::move(value);
          else if (key == "title") uri.title = std::move(value);
          else if (key == "addr") uri.addr = std::move(value);
          else target = std::move(value);
        }
      } else if (key == "pkg") {
        if (is_safe_package_name(value)) package = std::move(value);
      } else if (key == "orientation") {
        uri.orientation = normalize_orientation(value);
      } else if (key == "standalone") {
        uri.standalone = !(value == "0" || ascii_iequals(value, "false"));
      }
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  if (!host || !target || !package) return std::nullopt;
  uri.host = std::move(*host);
  uri.target = std::move(*target);
  uri.package_name = std::move(*package);
  return uri;
}

std::string write_launch_uri_text(const RemoteAppLaunchUri& uri) {
  std::string out;
  json::write_record_text(out, uri);
  return out;
}

boost::json::object write_launch_uri(const RemoteAppLaunchUri& uri) {
  return json::write_record(uri);
}

Result<RemoteAppLaunchUri> read_launch_uri(std::string_view json_text) {
  return json::read_json<RemoteAppLaunchUri>(json_text);
}

Result<RemoteAppLaunchUri> read_launch_uri(json::ValueRef value) {
  return json::read_json<RemoteAppLaunchUri>(value);
}

}  // namespace tavo::proto::url
