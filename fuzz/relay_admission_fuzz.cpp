// Relay URLs come from the signalling channel: the guard and the admission must never
// crash, never admit a URL of another scheme or a self-hosted relay this device did not
// configure, and, with no certificate and none cached, admit only the cloud's own host.
// A host that a standard parser reads as a loopback address is always internal.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/ip/address.hpp>

#include "base/utf8.hpp"
#include "remote/cloud/cloud_caches.hpp"
#include "remote/cloud/cloud_client.hpp"
#include "remote/cloud/relay_admission.hpp"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tavo::remote::cloud;
  // The input: a cloud base URL and a relay URL separated by the first NUL byte.
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto split = text.find('\0');
  const std::string_view base = split == std::string_view::npos ? std::string_view() : text.substr(0, split);
  const std::string_view url = split == std::string_view::npos ? text : text.substr(split + 1);

  (void)is_local_development_cloud(base);
  // No cloud is configured here, so nothing verifies and nothing is cached or trusted.
  const CloudCaches caches;
  const bool internal = is_ssrf_internal_ws_target(url);
  (void)is_ssrf_internal_ws_target(url, caches.self_hosted_authorities);

  for (const bool local : {false, true}) {
    check(!is_relay_open_target_allowed(caches, base, url, true, std::nullopt, local));
    if (is_relay_open_target_allowed(caches, base, url, false, std::nullopt, local)) {
      const std::string_view t = tavo::trim_white_space(url);
      check(t.starts_with("wss://") || t.starts_with("ws://"));
      check(local || !internal);
      check(extract_ws_authority(url) == extract_ws_authority(trim_cloud_base(base)));
    }
  }

  // A bracketed loopback literal is internal, whatever follows it.
  const std::string probe = "wss://[" + std::string(url.substr(0, url.find_first_of("]/?"))) + "]/v1/relay/x";
  boost::system::error_code ec;
  const auto a = boost::asio::ip::make_address(std::string(url.substr(0, url.find_first_of("]/?"))), ec);
  if (!ec && a.is_v6() && (a.to_v6().is_loopback() || a.to_v6().is_unspecified())) {
    check(is_ssrf_internal_ws_target(probe));
  }
  return 0;
}
