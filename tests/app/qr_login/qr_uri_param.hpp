#pragma once
// Reading a QR login URI the way a test checks it: one query parameter, decoded.

#include <string>
#include <string_view>

#include "proto/url/percent.hpp"

namespace tavo::test {

/// The value of the query parameter `name` (not the first one) of `uri`, percent-decoded;
/// "(absent)" when it is not there.
inline std::string qr_uri_param(const std::string& uri, std::string_view name) {
  const std::string key = "&" + std::string(name) + "=";
  const auto at = uri.find(key);
  if (at == std::string::npos) return "(absent)";
  const auto from = at + key.size();
  return proto::url::percent_decode(std::string_view(uri).substr(from, uri.find('&', from) - from));
}

}  // namespace tavo::test
