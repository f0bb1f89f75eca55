// Launch links as the system hands them to the application, and percent-decoding.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/utf8.hpp"
#include "proto/url/launch_uri.hpp"
#include "proto/url/percent.hpp"

using namespace tavo::proto::url;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (!tavo::is_valid_utf8(percent_decode(text))) __builtin_trap();
  if (percent_decode(percent_encode(text)) != tavo::to_utf8_lossy(text)) __builtin_trap();
  if (auto uri = RemoteAppLaunchUri::parse(text)) {
    // A parsed link, written again, parses to the same record.
    if (RemoteAppLaunchUri::parse(RemoteAppLaunchUri::to_scheme_url(*uri)) != uri) __builtin_trap();
    if (RemoteAppLaunchUri::parse(RemoteAppLaunchUri::to_universal_link(*uri)) != uri) {
      __builtin_trap();
    }
    if (read_launch_uri(write_launch_uri_text(*uri)).value() != *uri) __builtin_trap();
  }
  return 0;
}
