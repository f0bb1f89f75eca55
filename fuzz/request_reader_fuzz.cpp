// Request texts from a controller are hostile: the reader must never crash, hang,
// recurse without bound or throw, and whatever it accepts must survive a write and a
// second read unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/utf8.hpp"
#include "proto/messages/request_reader.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto request = tavo::proto::messages::read_request(text);
  if (!request) {
    if (request.error().empty()) std::abort();
    return 0;
  }
  // The reader takes texts that the transport already checked as UTF-8; the round trip
  // through the writer is only meaningful for those.
  if (!tavo::is_valid_utf8(text)) return 0;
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
