#pragma once
// Two small enumerations that the core error type carries: the kind of process that owns
// a VM or the workspace, and why adb cannot run as root inside a VM's guest. They stand
// apart from the runtime records (integration_runtime.hpp) so that the error type can be
// built first.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "json/fields.hpp"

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

namespace tavo::json {

template <>
inline constexpr std::array<EnumName<core::OwnerKind>, 3> enum_names<core::OwnerKind> = {{
    {core::OwnerKind::gui, "gui"},
    {core::OwnerKind::headless, "headless"},
    {core::OwnerKind::cli, "cli"},
}};

/// Externally tagged: "root_disabled" and the other words, or {"transport": "<text>"}.
template <>
struct Reader<core::AdbRootFailure, void> {
  static bool text(TextCursor& cur, core::AdbRootFailure& out);
  static bool tree(ValueRef v, core::AdbRootFailure& out, std::string& error);
};

}  // namespace tavo::json
