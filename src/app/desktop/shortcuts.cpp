#include "app/desktop/shortcuts.hpp"

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include <boost/json/value.hpp>

#include "app/desktop/desktop_entry.hpp"
#include "base/utf8.hpp"
#include "json/read_record.hpp"
#include "json/writer.hpp"
#include "remote/ws/base64.hpp"

namespace tavo::app::desktop {
namespace fs = std::filesystem;
namespace {

// The characters a file name cannot hold on one of the desktop systems.
bool forbidden_in_file_name(char c) {
  switch (c) {
    case '\0': case '"': case '*': case '/': case ':': case '<': case '>': case '?': case '\\': case '|':
      return true;
    default:
      return false;
  }
}

// The characters of a file name, mapped before the name is trimmed: forbidden characters
// as "-", control characters (C0, DEL and the C1 range) as spaces. Input is UTF-8 text.
std::string map_file_name_chars(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const auto u = static_cast<unsigned char>(c);
    if (forbidden_in_file_name(c)) {
      out += '-';
    } else if (u < 0x20 || u == 0x7F) {
      out += ' ';
    } else if (u == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
      out += ' ';
      ++i;
    } else {
      out += c;
    }
  }
  return out;
}

std::string_view trim_char(std::string_view s, char c) {
  while (!s.empty() && s.front() == c) s.remove_prefix(1);
  while (!s.empty() && s.back() == c) s.remove_suffix(1);
  return s;
}

std::string error_text(const std::error_code& ec) { return ec.message(); }

Result<void> make_dirs(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail(error_text(ec));
  return {};
}

// Writes in place, as the shortcut files are plain user files the desktop watches.
Result<void> write_file(const fs::path& path, std::string_view bytes) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  if (!f) return fail(std::error_code(errno, std::generic_category()).message());
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  f.close();
  if (!f) return fail(std::error_code(errno ? errno : EIO, std::generic_category()).message());
  return {};
}

std::string_view as_chars(std::span<const std::uint8_t> b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

void make_executable(const fs::path& path) {
  std::error_code ec;
  if (fs::exists(path, ec)) fs::permissions(path, fs::perms(0755), fs::perm_options::replace, ec);
}

// A JavaScript string literal safe inside a <script> element: "<" is escaped too, so no
// text can close the element.
std::string js_string_literal(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '\\' || c == '"') {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else if (u < 0x20 || u == 0x7F || c == '<') {
      out += "\\u00";
      out += kHex[u >> 4];
      out += kHex[u & 15];
    } else {
      out += c;
    }
  }
  out += '"';
  return out;
}

}  // namespace

Result<RemoteShortcutRequest> read_remote_shortcut_request(std::string_view json_text) {
  return json::read_json<RemoteShortcutRequest>(json_text);
}

Result<CreatedShortcutArtifact> read_created_shortcut_artifact(std::string_view json_text) {
  return json::read_json<CreatedShortcutArtifact>(json_text);
}

std::string write_created_shortcut_artifact(const CreatedShortcutArtifact& artifact) {
  std::string out;
  json::write_record_text(out, artifact);
  return out;
}

std::string sanitize_id_slug(std::string_view text) {
  std::string mapped;
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if ((u & 0xC0) == 0x80) continue;  // a continuation byte: its character is already "-"
    if (c >= '0' && c <= '9') mapped += c;
    else if (c >= 'a' && c <= 'z') mapped += c;
    else if (c >= 'A' && c <= 'Z') mapped += static_cast<char>(c - 'A' + 'a');
    else mapped += '-';
  }
  const std::string_view t = trim_char(mapped, '-');
  if (t.empty()) return "app";
  return std::string(t.substr(0, 80));
}

std::string sanitize_filename(std::string_view text) {
  const std::string mapped = map_file_name_chars(trim_white_space(text));
  const std::string_view t = trim_char(trim_white_space(mapped), '.');
  if (t.empty()) return "TaVo Remote App";
  return std::string(t);
}

std::vector<std::uint8_t> wrap_png_in_ico(std::span<const std::uint8_t> png) {
  std::vector<std::uint8_t> out(22);
  auto put16 = [&](std::size_t at, std::uint16_t v) {
    out[at] = static_cast<std::uint8_t>(v);
    out[at + 1] = static_cast<std::uint8_t>(v >> 8);
  };
  auto put32 = [&](std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
  };
  put16(2, 1);   // icon
  put16(4, 1);   // one image; width, height, palette 0 (256 x 256)
  put16(10, 1);  // planes
  put16(12, 32); // bits per pixel
  put32(14, static_cast<std::uint32_t>(png.size()));
  put32(18, 22);
  out.insert(out.end(), png.begin(), png.end());
  return out;
}

std::string build_ios_webclip_html(const RemoteShortcutRequest& request) {
  const std::string title = html_escape(request.app_name);
  std::string icon;
  if (const auto& url = request.icon_data_url;
      url && url->starts_with("data:image/") && url->find_first_of("\"<>") == std::string::npos) {
    icon = "<link rel=\"apple-touch-icon\" href=\"" + html_escape(*url) + "\" />";
  }
  const std::string link = proto::url::RemoteAppLaunchUri::to_scheme_url(request.launch_uri);
  const std::string lines[] = {
      "<!doctype html>",
      "<html lang=\"en\">",
      "<head>",
      "  <meta charset=\"utf-8\" />",
      "  <meta name=\"viewport\" content=\"width=device-width,initial-scale=1,viewport-fit=cover\" />",
      "  <meta name=\"apple-mobile-web-app-capable\" content=\"yes\" />",
      "  <meta name=\"apple-mobile-web-app-status-bar-style\" content=\"black-translucent\" />",
      "  <meta name=\"apple-mobile-web-app-title\" content=\"" + title + "\" />",
      "  " + icon,
      "",
      "  <title>" + title + "</title>",
      "  <style>body{margin:0;background:#09090b;color:#f4f4f5;font-family:-apple-system,sans-serif;display:flex;"
      "align-items:center;justify-content:center;height:100vh;text-align:center}</style>",
      "</head>",
      "<body>",
      "  <div>",
      "    <p>Opening <strong>" + title + "</strong> in TaVo Remote\u2026</p>",
      "  </div>",
      "  <script>window.location.replace(" + js_string_literal(link) + ");</script>",
      "</body>",
      "</html>",
  };
  std::string out = lines[0];
  for (std::size_t i = 1; i < std::size(lines); ++i) out += "\n" + lines[i];
  return out;
}

boost::json::object build_harmonyos_want_json(const RemoteShortcutRequest& request) {
  const auto& uri = request.launch_uri;
  boost::json::object params;
  params["appName"] = request.app_name;
  params["hostId"] = uri.host;
  params["launchUrl"] = proto::url::RemoteAppLaunchUri::to_scheme_url(uri);
  if (uri.orientation) {
    params["orientation"] = *uri.orientation;
  } else {
    params["orientation"] = nullptr;
  }
  params["packageName"] = uri.package_name;
  params["standalone"] = uri.standalone;
  params["targetId"] = uri.target;
  boost::json::object want;
  want["abilityName"] = "EntryAbility";
  want["bundleName"] = "com.tavovm.remote.hm";
  want["moduleName"] = "entry";
  want["parameters"] = std::move(params);
  return want;
}

PreparedShortcut prepare_native_shortcut(const RemoteShortcutRequest& request) {
  const auto& uri = request.launch_uri;
  PreparedShortcut p;
  p.launch_link = proto::url::RemoteAppLaunchUri::to_scheme_url(uri);
  p.slug = sanitize_id_slug(uri.host + "-" + uri.target + "-" + uri.package_name);
  p.bundle_id = "com.tavovm.remote.app." + p.slug;
  p.name = sanitize_filename(request.app_name);
  if (request.host_label) {
    // The label names a file too: the same character rules keep it inside the folder.
    const std::string_view label = trim_white_space(*request.host_label);
    if (!label.empty()) p.name += " (" + map_file_name_chars(label) + ")";
  }
  if (request.icon_data_url) {
    std::string_view data = *request.icon_data_url;
    if (auto at = data.find("base64,"); at != std::string_view::npos) data.remove_prefix(at + 7);
    p.icon_png = remote::ws::base64_decode(data);
  }
  return p;
}

Result<CreatedShortcutArtifact> create_native_remote_shortcut(const RemoteShortcutRequest& request) {
  (void)prepare_native_shortcut(request);
  return fail(std::string(kMobileShortcutRefusal));
}

Result<fs::path> create_linux_xdg_shortcut(const fs::path& dir, std::string_view name, std::string_view slug,
                                           std::string_view launch_link,
                                           std::optional<std::span<const std::uint8_t>> png) {
  TRY_VOID(make_dirs(dir));
  std::string icon = "tavo-remote";
  const char* home = std::getenv("HOME");
  if (home == nullptr) home = std::getenv("USERPROFILE");
  if (png && home != nullptr) {
    const fs::path icons = fs::path(home) / ".local/share/icons/hicolor/256x256/apps";
    const fs::path file = icons / ("tavo-remote-" + std::string(slug) + ".png");
    if (make_dirs(icons) && write_file(file, as_chars(*png))) icon = to_utf8_lossy(file.string());
  }
  const std::string entry = std::string("[Desktop Entry]\n") +
                            "Version=1.0\n"
                            "Type=Application\n"
                            "Name=" + desktop_entry_value(name) + "\n"
                            "Comment=Launch remote Android app via TaVo Remote\n"
                            "Exec=" + desktop_entry_value("xdg-open " + desktop_exec_arg(launch_link)) + "\n"
                            "Icon=" + desktop_entry_value(icon) + "\n"
                            "Terminal=false\n"
                            "Categories=Game;Utility;\n"
                            "StartupWMClass=tavo-remote-" + std::string(slug) + "\n";
  const fs::path path = dir / ("tavo-remote-" + std::string(slug) + ".desktop");
  TRY_VOID(write_file(path, entry));
  make_executable(path);
  return path;
}

Result<fs::path> create_macos_remote_wrapper(const fs::path& dir, std::string_view name, std::string_view bundle_id,
                                             std::string_view launch_link,
                                             std::optional<std::span<const std::uint8_t>> png) {
  TRY_VOID(make_dirs(dir));
  const fs::path bundle = dir / (std::string(name) + ".app");
  TRY_VOID(make_dirs(bundle / "Contents/MacOS"));
  TRY_VOID(make_dirs(bundle / "Contents/Resources"));
  if (png) (void)write_file(bundle / "Contents/Resources/icon.png", as_chars(*png));
  const std::string shown = xml_text(name), id = xml_text(bundle_id);
  const std::string plist =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
      "<plist version=\"1.0\">\n"
      "<dict>\n"
      "  <key>CFBundleName</key>\n  <string>" + shown + "</string>\n"
      "  <key>CFBundleDisplayName</key>\n  <string>" + shown + "</string>\n"
      "  <key>CFBundleIdentifier</key>\n  <string>" + id + "</string>\n"
      "  <key>CFBundleVersion</key>\n  <string>1.0</string>\n"
      "  <key>CFBundleShortVersionString</key>\n  <string>1.0</string>\n"
      "  <key>CFBundlePackageType</key>\n  <string>APPL</string>\n"
      "  <key>CFBundleExecutable</key>\n  <string>launcher</string>\n"
      "  <key>CFBundleIconFile</key>\n  <string>icon.png</string>\n"
      "  <key>CFBundleURLTypes</key>\n"
      "  <array>\n"
      "    <dict>\n"
      "      <key>CFBundleURLName</key>\n      <string>" + id + "</string>\n"
      "      <key>CFBundleURLSchemes</key>\n"
      "      <array>\n"
      "        <string>tavoremote</string>\n"
      "      </array>\n"
      "    </dict>\n"
      "  </array>\n"
      "</dict>\n"
      "</plist>\n";
  TRY_VOID(write_file(bundle / "Contents/Info.plist", plist));
  std::string quoted;
  for (char c : launch_link) {
    if (c == '\'') quoted += "'\\''";
    else quoted += c;
  }
  const fs::path launcher = bundle / "Contents/MacOS/launcher";
  TRY_VOID(write_file(launcher, "#!/bin/sh\nexec /usr/bin/open '" + quoted + "'\n"));
  make_executable(launcher);
  return bundle;
}

Result<fs::path> create_windows_remote_shortcut(const fs::path& dir, std::string_view name, std::string_view slug,
                                                std::string_view launch_link,
                                                std::optional<std::span<const std::uint8_t>> png) {
  TRY_VOID(make_dirs(dir));
  std::string icon_lines;
  if (png) {
    const fs::path icons = dir / ".tavo-icons";
    (void)make_dirs(icons);
    const fs::path ico = icons / (std::string(slug) + ".ico");
    const auto bytes = wrap_png_in_ico(*png);
    if (write_file(ico, as_chars(bytes))) icon_lines = "IconFile=" + to_utf8_lossy(ico.string()) + "\r\nIconIndex=0\r\n";
  }
  const std::string content = "[InternetShortcut]\r\nURL=" + std::string(launch_link) + "\r\n" + icon_lines;
  const fs::path path = dir / (std::string(name) + ".url");
  TRY_VOID(write_file(path, content));
  return path;
}

}  // namespace tavo::app::desktop
