#include "remote/server/request_errors.hpp"

#include "base/utf8.hpp"

namespace tavo::remote::server {

std::string extract_error_code_or_default(std::string_view text, std::string_view default_code) {
  const std::string_view t = trim_white_space(text);
  const std::size_t colon = t.find(':');
  if (colon != std::string_view::npos) {
    const std::string_view code = trim_white_space(t.substr(0, colon));
    bool ok = code.size() >= 3 && code.size() <= 48 && code[0] >= 'A' && code[0] <= 'Z';
    for (char c : code) ok = ok && ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_');
    if (ok) return std::string(code);
  }
  return std::string(default_code);
}

proto::messages::TrpRpcMessage coded_error(std::string_view text, std::string_view default_code) {
  return proto::messages::evt::Error{extract_error_code_or_default(text, default_code), std::string(text)};
}

}  // namespace tavo::remote::server
