#include "remote/client/handshake_error.hpp"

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

}  // namespace tavo::remote::client
