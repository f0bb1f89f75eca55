#pragma once
// Why a host runs no terminals, said once for everyone who is told: the page's terminal
// section and an agent refused a terminal, a command or a port forward read the same
// platforms and the same sentences (the page's copy is held to this one by a test).

#include <array>
#include <cstdint>
#include <string_view>

namespace tavo::proto::records {

/// Platforms that follow the phone rules: no remote terminals, commands or port forwards,
/// whatever the host's switches say. This program's own host is "ios" on every system.
inline constexpr std::array<std::string_view, 6> kPlatformsWithoutTerminals = {
    "ios", "ipados", "android", "harmonyos", "ohos", "openharmony"};

/// Whether `platform` (trimmed, in any letter case) is one of them.
bool platform_offers_no_terminals(std::string_view platform);

/// Why a host refuses its terminals: its platform never runs them, or its user switched
/// them off.
enum class TerminalRefusal : std::uint8_t { none_on_platform, off_on_host };

/// The cause for a host of `platform` that refuses its terminals.
TerminalRefusal terminal_refusal_of(std::string_view platform);

/// The English sentence that names the cause (no final full stop).
std::string_view terminal_refusal_text(TerminalRefusal why);

}  // namespace tavo::proto::records
