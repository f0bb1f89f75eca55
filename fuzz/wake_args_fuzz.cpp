// "wake_args.json" is written by whoever can reach the data directory: the reader never
// crashes, and a request it accepts is written by the second start's writer as a file
// that reads back to the same request.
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
  const auto request = tavo::app::startup::read_wake_args_json(text);
  if (!request) {
    check(!request.error().empty());
    return 0;
  }
  const std::string file = tavo::app::startup::wake_args_json_text(*request);
  check(tavo::app::startup::read_wake_args_json(file) == request);
  return 0;
}
