#include "app/qr_login/phone_qr_uri.hpp"

#include <array>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "base/utf8.hpp"
#include "proto/url/percent.hpp"
#include "remote/cloud/cloud_client.hpp"

namespace tavo::app {

namespace {

using proto::records::RemoteNodeKind;

/// The query of a scanned text, or nothing when the text is no QR login code.
std::optional<std::string_view> query_of(std::string_view qr_uri) {
  constexpr std::string_view marker = "qrlogin?";
  if (const auto at = qr_uri.find(marker); at != std::string_view::npos) return qr_uri.substr(at + marker.size());
  if (qr_uri.find("id=") == std::string_view::npos || qr_uri.find("dev=") == std::string_view::npos) {
    return std::nullopt;
  }
  while (qr_uri.starts_with('?')) qr_uri.remove_prefix(1);
  return qr_uri;
}

/// Name to value; a later value of the same name wins.
std::map<std::string, std::string, std::less<>> query_pairs(std::string_view query) {
  std::map<std::string, std::string, std::less<>> pairs;
  while (true) {
    const auto amp = query.find('&');
    const std::string_view piece = query.substr(0, amp);
    if (const auto eq = piece.find('='); eq != std::string_view::npos) {
      pairs.insert_or_assign(proto::url::percent_decode(piece.substr(0, eq)),
                             proto::url::percent_decode(piece.substr(eq + 1)));
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return pairs;
}

std::string value_or(const std::map<std::string, std::string, std::less<>>& pairs, std::string_view name,
                     std::string_view fallback) {
  const auto it = pairs.find(name);
  if (it == pairs.end() || it->second.empty()) return std::string(fallback);
  return it->second;
}

std::vector<std::string> split_lan(std::string_view lan) {
  std::vector<std::string> out;
  while (true) {
    const auto comma = lan.find(',');
    const std::string_view piece = trim_white_space(lan.substr(0, comma));
    if (!piece.empty()) out.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    lan.remove_prefix(comma + 1);
  }
  return out;
}

}  // namespace

Result<QrLoginUri> parse_qr_login_uri(std::string_view text) {
  if (text.size() > kMaxQrLoginTextBytes) return fail(std::string(kQrInvalidText));
  const std::string_view qr_uri = trim_white_space(text);
  const auto query = query_of(qr_uri);
  if (!query) return fail(std::string(kQrInvalidText));
  const auto pairs = query_pairs(*query);
  const std::string id = value_or(pairs, "id", "");
  if (id.empty()) return fail(std::string(kQrMissingIdText));
  const std::string dev = value_or(pairs, "dev", "");
  if (dev.empty()) return fail(std::string(kQrMissingDeviceText));

  QrLoginUri out;
  out.info.qr_uri = std::string(qr_uri);
  out.info.qr_id = id;
  out.info.desktop_device_id = dev;
  out.info.desktop_name = value_or(pairs, "name", "TaVo Desktop");
  out.info.os_platform = value_or(pairs, "os", "macos");
  out.info.lan_addrs = split_lan(value_or(pairs, "lan", ""));
  if (std::string cid = value_or(pairs, "cid", ""); !cid.empty()) out.info.cloud_qr_id = std::move(cid);
  out.info.cloud_url = value_or(pairs, "cloud", "");
  if (out.info.cloud_url.empty()) out.info.cloud_url = remote::cloud::cloud_trust_settings().official_api_url;
  out.nonce = value_or(pairs, "n", "");
  out.public_key_hex = value_or(pairs, "pk", "");
  return out;
}

RemoteNodeKind node_kind_from_os(std::string_view os_platform) {
  static constexpr std::array<std::pair<std::string_view, RemoteNodeKind>, 9> kinds{{
      {"windows", RemoteNodeKind::WindowsDesktop},
      {"macos", RemoteNodeKind::MacOsDesktop},
      {"linux", RemoteNodeKind::LinuxDesktop},
      {"linux_server", RemoteNodeKind::LinuxServer},
      {"ohos", RemoteNodeKind::HarmonyOsMobile},
      {"harmonyos", RemoteNodeKind::HarmonyOsMobile},
      {"harmonyos_mobile", RemoteNodeKind::HarmonyOsMobile},
      {"ohos_2in1", RemoteNodeKind::HarmonyOsDesktop},
      {"harmonyos_desktop", RemoteNodeKind::HarmonyOsDesktop},
  }};
  const std::string name = ascii_lower(trim_white_space(os_platform));
  for (const auto& [os, kind] : kinds) {
    if (os == name) return kind;
  }
  return RemoteNodeKind::MacOsDesktop;
}

}  // namespace tavo::app
