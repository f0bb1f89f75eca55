// What hosts and callers hand the controller's transfers and forwards: the host's name of
// a download (first byte 0, the rest split at the first NUL into the caller's name and the
// host's), the bind address of a forward or of an agent's tunnel (1) and a forward's JSON
// record (2). The name must never name anything but a plain entry of the chosen folder.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "base/utf8.hpp"
#include "remote/client/file_download.hpp"
#include "remote/client/forward_info.hpp"
#include "remote/client/port_forward.hpp"
#include "remote/mcp_core/args.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 3) {
    case 0: {
      std::optional<std::string_view> given;
      std::string_view announced = text;
      if (const auto nul = text.find('\0'); nul != std::string_view::npos) {
        given = text.substr(0, nul);
        announced = text.substr(nul + 1);
      }
      const std::string name = tavo::remote::client::download_local_file_name(given, announced);
      if (name.empty() || name == "." || name == ".." || name.front() == '.' || name.back() == '.') __builtin_trap();
      if (!tavo::is_valid_utf8(name)) __builtin_trap();
      for (const char c : name) {
        const auto b = static_cast<unsigned char>(c);
        if (b < 0x20 || b == 0x7F || c == '/' || c == '\\' || c == ':') __builtin_trap();
      }
      break;
    }
    case 1: {
      // The one reader, for this client's forwards and the agent's tunnels alike.
      const auto read = tavo::remote::client::read_loopback_bind_ip(text);
      if (read && !read->is_loopback()) __builtin_trap();
      // An address taken is written whole: no interface zone (the parser would drop an
      // unknown one), no empty or padded brackets.
      if (read && (text.find('%') != std::string_view::npos || text.find("[]") != std::string_view::npos ||
                   text.find("[ ") != std::string_view::npos || text.find(" ]") != std::string_view::npos))
        __builtin_trap();
      // Only the whole text counts: one holding a control character anywhere (a NUL above
      // all, where the address parser would stop reading; a tab or a line break an end
      // trim would take) is never an address, and the refusal names the first.
      if (const auto control = tavo::first_control_character(text)) {
        using Kind = tavo::remote::client::BindIpRefusal::Kind;
        if (read || read.error().kind != Kind::control_character || read.error().control.offset != control->offset)
          __builtin_trap();
      }
      const auto client = tavo::remote::client::parse_loopback_forward_bind_ip(text);
      const auto tool = tavo::remote::mcp_core::normalize_loopback_bind_ip(text);
      if (client.has_value() != read.has_value() || tool.has_value() != read.has_value()) __builtin_trap();
      if (client && *client != *read) __builtin_trap();
      // The tool hands the forward its standard form, which reads back as the same address.
      if (tool) {
        const auto again = tavo::remote::client::read_loopback_bind_ip(*tool);
        if (!again || *again != *read) __builtin_trap();
      }
      break;
    }
    default: {
      auto info = tavo::remote::client::read_forward_info(text);
      if (info) {
        auto again = tavo::remote::client::read_forward_info(tavo::remote::client::write_forward_info(*info));
        if (!again || !(*again == *info)) __builtin_trap();
      }
      break;
    }
  }
  return 0;
}
