#include "proto/url/cloud_base_url.hpp"

#include <boost/url/parse.hpp>

namespace tavo::proto::url {

bool is_allowed_cloud_base_url(std::string_view url, LoopbackHttp loopback) {
  const bool https = url.starts_with("https://");
  if (!https && !url.starts_with("http://")) return false;
  const auto parsed = boost::urls::parse_absolute_uri(url);
  if (!parsed || !parsed->has_authority()) return false;
  // After the authority only "/", "?", "#" or the end may follow; the URL library would
  // otherwise read "http://127.0.0.1.evil.example" as host 127.0.0.1 and a path.
  if (const auto path = parsed->encoded_path(); !path.empty() && path.front() != '/') {
    return false;
  }
  const std::string_view host = parsed->encoded_host();
  if (host.empty()) return false;
  if (https) return true;
  switch (loopback) {
    case LoopbackHttp::refused: return false;
    case LoopbackHttp::v4_and_name: return host == "127.0.0.1" || host == "localhost";
    case LoopbackHttp::any: return host == "127.0.0.1" || host == "localhost" || host == "[::1]";
  }
  return false;
}

}  // namespace tavo::proto::url
