#pragma once
// The text form of URLs that carry a token, secret or key in their query: for logs and
// error texts. The plain URL goes only to the socket.

#include <string>
#include <string_view>

namespace tavo::proto::cloud {

/// `url` with the value of every query parameter replaced by "***" ("a=***&b=***"); a
/// fragment is dropped, a URL without "?" is returned as it is.
std::string redacted_url(std::string_view url);

}  // namespace tavo::proto::cloud
