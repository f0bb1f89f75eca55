// The page's argument text as every command reads it: never a crash or an exception on
// any bytes, and a text that reads is a JSON object (or nothing at all).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "app/commands/command_args.hpp"

using namespace tavo::app::commands;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (const auto& def : command_table()) {
    auto args = read_command_args(def, text);
    if (args) {
      const auto first = text.find_first_not_of(" \t\r\n");
      if (first != std::string_view::npos && text[first] != '{') __builtin_trap();
    } else if (args.error().empty()) {
      __builtin_trap();
    }
  }
  return 0;
}
