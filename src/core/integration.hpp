#pragma once
// Two small enumerations that the core error type carries: the kind of process that owns
// a VM or the workspace, and why adb cannot run as root inside a VM's guest.

#include <cstdint>
#include <string>
#include <string_view>

namespace tavo::core {

enum class OwnerKind : std::uint8_t { gui, headless, cli };

/// "gui", "headless" or "cli".
std::string_view owner_kind_text(OwnerKind kind);

struct AdbRootFailure {
  enum class Kind : std::uint8_t {
    user_build_without_magisk,
    root_disabled,
    blocked_by_su_only,
    transport,  // carries `transport_error`
  };
  Kind kind = Kind::user_build_without_magisk;
  std::string transport_error;

  /// The failure's fixed sentence ("adb transport error: " and the carried text for transport).
  std::string text() const;

  friend bool operator==(const AdbRootFailure&, const AdbRootFailure&) = default;
};

}  // namespace tavo::core
