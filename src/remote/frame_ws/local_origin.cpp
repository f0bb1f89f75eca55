#include "remote/frame_ws/local_origin.hpp"

#include <array>
#include <string>

#include "base/utf8.hpp"

namespace tavo::remote::frame_ws {
namespace {

// One or more ASCII digits whose value is 1..65535 (leading zeros allowed).
bool is_port_digits(std::string_view s) {
  if (s.empty()) return false;
  std::uint32_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<std::uint32_t>(c - '0');
    if (v > 65535) return false;
  }
  return v >= 1;
}

bool strip_prefix(std::string_view& s, std::string_view prefix) {
  if (!s.starts_with(prefix)) return false;
  s.remove_prefix(prefix.size());
  return true;
}

}  // namespace

bool is_valid_loopback_host_header(std::optional<std::string_view> value, std::uint16_t port) {
  if (!value) return false;
  const std::string v = ascii_lower(trim_white_space(*value));
  if (v.empty()) return false;
  if (v == "127.0.0.1" || v == "localhost") return true;
  std::string_view rest = v;
  if (!strip_prefix(rest, "127.0.0.1:") && !strip_prefix(rest, "localhost:")) return false;
  if (port != 0) return rest == std::to_string(port);
  return is_port_digits(rest);
}

bool is_trusted_local_origin(std::optional<std::string_view> value) {
  if (!value) return true;
  const std::string_view trimmed = trim_white_space(*value);
  if (trimmed.empty()) return true;
  const std::string v = ascii_lower(trimmed);
  static constexpr std::array<std::string_view, 10> kExact = {
      "tavo://localhost",   "http://tavo.localhost", "https://tavo.localhost", "app://tavo.localhost",
      "resource://rawfile", "arkweb://localhost",    "http://127.0.0.1",       "http://127.0.0.1/",
      "http://localhost",   "http://localhost/",
  };
  for (std::string_view e : kExact)
    if (v == e) return true;
  if (v.starts_with("resource://rawfile/")) return true;
  std::string_view rest = v;
  if (!strip_prefix(rest, "http://127.0.0.1:") && !strip_prefix(rest, "http://localhost:")) return false;
  if (rest.ends_with('/')) rest.remove_suffix(1);
  return is_port_digits(rest);
}

}  // namespace tavo::remote::frame_ws
