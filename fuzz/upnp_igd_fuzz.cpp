// SSDP answers, device descriptions and SOAP replies come from devices on the LAN, and the
// routing table text from the system: the readers must be bounded and never yield a path
// or URL that could inject into the HTTP requests built from them.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "remote/portmap/default_gateway.hpp"
#include "remote/portmap/upnp_igd.hpp"

namespace {

namespace pm = tavo::remote::portmap;

void check(bool ok) {
  if (!ok) std::abort();
}

bool clean(std::string_view s) {
  for (unsigned char c : s) {
    if (c <= 0x20 || c == 0x7F) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)pm::ssdp_location({data, size});
  for (std::string_view tag : {"controlURL", "NewExternalIPAddress", "a"}) {
    if (const auto v = pm::extract_xml_tag_value(text, tag)) check(v->size() <= size);
  }
  if (const auto url = pm::parse_http_url_private_v4(text)) {
    check(url->path.starts_with('/') && url->target.port() != 0);
  }
  // The description's folder comes from a URL the device chose too.
  const std::size_t cut = size / 2;
  const std::string folder = "/" + std::string(text.substr(0, cut));
  if (const auto control = pm::find_igd_control(text.substr(cut), folder)) {
    check(control->path.starts_with('/') && clean(control->path));
  }
  (void)pm::parse_default_gateway_v4(text);
  return 0;
}
