#include "proto/cloud/redacted_url.hpp"

#include <algorithm>

namespace tavo::proto::cloud {

std::string redacted_url(std::string_view url) {
  const std::size_t query = url.find('?');
  std::string out(url.substr(0, std::min(query, url.find('#'))));
  if (query == std::string_view::npos || query >= url.find('#')) return out;
  std::string_view rest = url.substr(query + 1);
  rest = rest.substr(0, rest.find('#'));
  out += '?';
  bool first = true;
  while (true) {
    const std::size_t amp = rest.find('&');
    const std::string_view pair = rest.substr(0, amp);
    if (!first) out += '&';
    first = false;
    const std::size_t eq = pair.find('=');
    if (eq != std::string_view::npos) {
      out += pair.substr(0, eq);
      out += "=***";
    } else if (!pair.empty()) {
      out += "***";  // a bare item may itself be the secret ("?s3cret")
    }
    if (amp == std::string_view::npos) break;
    rest.remove_prefix(amp + 1);
  }
  return out;
}

}  // namespace tavo::proto::cloud
