#include "remote/portmap/default_gateway.hpp"

#include <charconv>
#include <vector>

#include "base/atomic_file.hpp"

namespace tavo::remote::portmap {
namespace {

std::vector<std::string_view> words(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    const std::size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

std::optional<std::uint32_t> hex32(std::string_view s) {
  std::uint32_t v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 16);
  if (ec != std::errc{} || end != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

std::optional<boost::asio::ip::address_v4> parse_default_gateway_v4(std::string_view text) {
  // Columns: Iface Destination Gateway Flags RefCnt Use Metric Mask ...; addresses are
  // hexadecimal in the kernel's (little-endian) byte order.
  constexpr unsigned kRouteUp = 0x1, kRouteGateway = 0x2;
  bool header = true;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    const std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (header) {
      header = false;
      continue;
    }
    const auto w = words(line);
    if (w.size() < 8) continue;
    const auto dest = hex32(w[1]), gateway = hex32(w[2]), flags = hex32(w[3]), mask = hex32(w[7]);
    if (!dest || !gateway || !flags || !mask) continue;
    if (*dest != 0 || *mask != 0 || (*flags & kRouteUp) == 0 || (*flags & kRouteGateway) == 0) continue;
    const std::uint32_t g = *gateway;
    return boost::asio::ip::address_v4(((g & 0xFF) << 24) | ((g >> 8 & 0xFF) << 16) | ((g >> 16 & 0xFF) << 8) |
                                       (g >> 24));
  }
  return std::nullopt;
}

std::optional<boost::asio::ip::address_v4> default_gateway_v4() {
  // The calling thread's own view: a thread may have entered another network namespace.
  auto text = read_file_limited("/proc/thread-self/net/route", 1 << 20);
  if (!text) text = read_file_limited("/proc/net/route", 1 << 20);
  if (!text) return std::nullopt;
  return parse_default_gateway_v4(*text);
}

}  // namespace tavo::remote::portmap
