#include "proto/records/terminal_refusal.hpp"

#include <algorithm>

#include "base/utf8.hpp"

namespace tavo::proto::records {

bool platform_offers_no_terminals(std::string_view platform) {
  const std::string_view name = trim_white_space(platform);
  return std::ranges::any_of(kPlatformsWithoutTerminals, [&](std::string_view p) { return ascii_iequals(p, name); });
}

TerminalRefusal terminal_refusal_of(std::string_view platform) {
  return platform_offers_no_terminals(platform) ? TerminalRefusal::none_on_platform : TerminalRefusal::off_on_host;
}

std::string_view terminal_refusal_text(TerminalRefusal why) {
  switch (why) {
    case TerminalRefusal::none_on_platform:
      return "This host offers no terminals, commands or port forwarding: it follows the phone rules, as this "
             "program's own host does on every system";
    case TerminalRefusal::off_on_host:
      return "Remote terminals, commands and port forwarding are switched off on this host (\u201c"
             "Allow remote terminal\u201d in its settings)";
  }
  return {};
}

}  // namespace tavo::proto::records
