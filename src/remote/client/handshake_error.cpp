#include "remote/client/handshake_error.hpp"

#include <fmt/format.h>

#include "base/utf8.hpp"

namespace tavo::remote::client {

std::string format_handshake_rpc_error(std::string_view code, std::string_view message) {
  const std::string_view c = trim_white_space(code);
  const std::string_view m = trim_white_space(message);
  if (c.empty() || c == "unauthorized" || m.find(c) != std::string_view::npos) {
    return std::string(m);
  }
  std::string out(c);
  out.append(": ").append(m);
  return out;
}

bool is_credential_refusal(std::string_view code, std::string_view message) {
  constexpr std::string_view kInvalid = "invalid_pin_or_token";
  constexpr std::string_view kRequired = "pin_or_token_required";
  return code == kInvalid || code == kRequired || message.find(kInvalid) != std::string_view::npos ||
         message.find(kRequired) != std::string_view::npos;
}

namespace {
constexpr std::string_view kHostIdMismatch = "HOST_IDENTITY_MISMATCH: 目标设备标识不匹配";
}  // namespace

std::string host_id_mismatch_error(std::string_view expected, std::string_view stated) {
  return fmt::format("{}（期望 {}，实际 {}）", kHostIdMismatch, expected, stated);
}

bool is_host_id_mismatch_error(std::string_view error) { return error.starts_with(kHostIdMismatch); }

}  // namespace tavo::remote::client
