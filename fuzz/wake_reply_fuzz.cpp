// "wake_reply.json" is read by a second start from the data directory: the reader never
// crashes, and an answer it accepts is written by the running program's writer as a file
// that reads back to the same answer.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "app/startup/wake_request.hpp"

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto reply = tavo::app::startup::read_wake_reply_json(text);
  if (!reply) {
    check(!reply.error().empty());
    return 0;
  }
  check(tavo::app::startup::is_page_request_id(reply->request));
  check(tavo::app::startup::read_wake_reply_json(tavo::app::startup::wake_reply_json_text(*reply)) == reply);
  return 0;
}
