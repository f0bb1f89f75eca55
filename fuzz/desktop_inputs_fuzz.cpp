// What the desktop builders and the desktop host read from outside: a shortcut request
// from the front-end (and every file text built from it), a monitor record, and touch
// packets folded into one pointer. The first byte picks the reader.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "app/desktop/autostart.hpp"
#include "app/desktop/desktop_entry.hpp"
#include "app/desktop/desktop_layer.hpp"
#include "app/desktop/shortcuts.hpp"

using namespace tavo::app::desktop;

namespace {

// A value written into a desktop entry never starts a new line.
void check_entry_value(std::string_view text) {
  if (desktop_entry_value(text).find_first_of("\n\r") != std::string::npos) __builtin_trap();
  const std::string arg = desktop_exec_arg(text);
  if (arg.size() < 2 || arg.front() != '"' || arg.back() != '"') __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] % 4) {
    case 0:
      if (auto req = read_remote_shortcut_request(text)) {
        const std::string page = build_ios_webclip_html(*req);
        // The launch literal cannot close its script element.
        if (page.find("</script>") != page.rfind("</script>")) __builtin_trap();
        (void)build_harmonyos_want_json(*req);
        const auto prepared = prepare_native_shortcut(*req);
        if (prepared.name.find_first_of("/\\\n") != std::string::npos) __builtin_trap();
        if (prepared.slug.empty() || prepared.slug.size() > 80) __builtin_trap();
        check_entry_value(prepared.name);
        check_entry_value(prepared.launch_link);
      }
      break;
    case 1:
      (void)read_desktop_monitor_info(text);
      break;
    case 2: {
      check_entry_value(text);
      (void)format_linux_autostart_desktop(text);
      (void)format_macos_launch_agent_plist(text);
      if (sanitize_id_slug(text).size() > 80) __builtin_trap();
      (void)sanitize_filename(text);
      break;
    }
    case 3: {
      // Touch slots of 13 bytes each: tracking id, x, y (little-endian 32-bit), pressure.
      std::vector<tavo::proto::wire::TouchSlotCommand> slots;
      for (std::size_t at = 0; at + 13 <= text.size() && slots.size() < 32; at += 13) {
        auto u32 = [&](std::size_t o) {
          std::uint32_t v = 0;
          for (int i = 0; i < 4; ++i) v |= std::uint32_t{static_cast<std::uint8_t>(text[at + o + i])} << (8 * i);
          return v;
        };
        slots.push_back({static_cast<std::uint32_t>(slots.size()), static_cast<std::int32_t>(u32(0)), u32(4), u32(8),
                         static_cast<std::uint8_t>(text[at + 12])});
      }
      DesktopMonitorInfo monitor;
      monitor.width = text.size() > 0 ? static_cast<std::uint8_t>(text[0]) * 16u : 0;
      monitor.height = text.size() > 1 ? static_cast<std::uint8_t>(text[1]) * 9u : 0;
      DesktopInputState state;
      state.buttons = data[0];
      for (int round = 0; round < 3; ++round) {
        auto p = translate_desktop_multitouch_packet(monitor, state, round == 1, slots);
        if (p && p->position_absent && (p->x != 0 || p->y != 0)) __builtin_trap();
        if (state.buttons != data[0]) __builtin_trap();
        slots.resize(slots.size() / 2);
      }
      break;
    }
  }
  return 0;
}
