#pragma once
// Which cloud API base URLs the program may be pointed at. The URL is parsed and its host
// compared exactly, so "http://localhost.example.com" or "http://localhost@host" never
// pass for a loopback address.

#include <string_view>

namespace tavo::proto::url {

enum class LoopbackHttp : unsigned char {
  refused,     // https only
  v4_and_name, // also http://127.0.0.1 and http://localhost (any port)
  any,         // also http://[::1]
};

/// Whether `url` (already trimmed) is an absolute "https://" URL with a host, or, as
/// `loopback` admits, an "http://" URL whose host is exactly a loopback one. Schemes are
/// compared as written: "HTTPS://" is refused.
bool is_allowed_cloud_base_url(std::string_view url, LoopbackHttp loopback);

}  // namespace tavo::proto::url
