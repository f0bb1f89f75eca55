// What the loopback frame socket reads before it admits a page: Host and Origin values
// (any bytes, any case) and ticket texts. Checks: nothing crashes; an accepted Host names
// the loopback; a ticket text that was never issued is never accepted.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "remote/frame_ws/local_origin.hpp"
#include "remote/frame_ws/ticket_store.hpp"

using namespace tavo::remote::frame_ws;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::uint16_t port = size >= 2 ? static_cast<std::uint16_t>(data[0] | (data[1] << 8)) : 0;
  if (is_valid_loopback_host_header(text, port)) {
    std::string lower;
    for (char c : text) lower.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
    if (lower.find("127.0.0.1") == std::string::npos && lower.find("localhost") == std::string::npos) std::abort();
  }
  (void)is_trusted_local_origin(text);
  static FrameWsTicketStore store;
  const std::string issued = store.issue("h");
  if (store.consume(text) && text.find(issued) == std::string_view::npos) std::abort();
  return 0;
}
