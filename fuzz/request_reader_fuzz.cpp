// Request texts from a controller are hostile: the reader must never crash, hang,
// recurse without bound or throw, and whatever it accepts must survive a write and a
// second read unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "proto/messages/request_reader.hpp"

namespace {

// The reader takes texts that the transport already checked as UTF-8; the round trip
// through the writer is only meaningful for those.
bool valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    auto b = static_cast<unsigned char>(s[i]);
    std::size_t len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
    if (len == 0 || i + len > s.size()) return false;
    std::uint32_t cp = len == 1 ? b : b & (0x7F >> len);
    for (std::size_t k = 1; k < len; ++k) {
      auto c = static_cast<unsigned char>(s[i + k]);
      if ((c & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (c & 0x3F);
    }
    static constexpr std::uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto request = tavo::proto::messages::read_request(text);
  if (!request) {
    if (request.error().empty()) std::abort();
    return 0;
  }
  if (!valid_utf8(text)) return 0;
  auto again = tavo::proto::messages::read_request(tavo::proto::messages::write_request_text(*request));
  if (!again || !(*again == *request)) std::abort();
  auto numbered = tavo::proto::messages::read_request(tavo::proto::messages::write_numbered_request(*request, 7));
  if (!numbered || !(*numbered == *request)) std::abort();
  // The same params buffered before the method read into the same request.
  std::string plain = tavo::proto::messages::write_request_text(*request);
  auto at = plain.find(",\"params\":");
  if (at != std::string::npos) {
    std::string swapped = "{\"params\":" + plain.substr(at + 10, plain.size() - at - 11) + "," +
                          plain.substr(1, at - 1) + "}";
    auto buffered = tavo::proto::messages::read_request(swapped);
    if (!buffered || !(*buffered == *request)) std::abort();
  }
  return 0;
}
