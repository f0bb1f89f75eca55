// The JSON gate of the web shell's bodies and command names: never a crash or an
// exception on any bytes, and whatever passes is what the rules admit.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "app/shell/request_gate.hpp"

using namespace tavo::app::shell;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto o = read_json_object_body(text); !o && o.error().status != 400) __builtin_trap();
  (void)read_session_body(text);
  if (auto name = decode_command_name(text)) {
    if (name->empty() || name->size() > kCommandNameMax) __builtin_trap();
    for (char c : *name)
      if (c == '/' || c == '%' || c == ' ' || static_cast<unsigned char>(c) >= 0x80) __builtin_trap();
  }
  return 0;
}
