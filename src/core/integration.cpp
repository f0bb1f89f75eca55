#include "core/integration.hpp"

namespace tavo::core {

std::string_view owner_kind_text(OwnerKind kind) {
  switch (kind) {
    case OwnerKind::gui: return "gui";
    case OwnerKind::headless: return "headless";
    case OwnerKind::cli: return "cli";
  }
  return "gui";
}

std::string AdbRootFailure::text() const {
  switch (kind) {
    case Kind::user_build_without_magisk:
      return "guest adbd cannot run as root in production user builds without Magisk escalation";
    case Kind::root_disabled:
      return "root_enabled is false in VM configuration; enable Magisk Root and set root_mode to "
             "adbd_root or auto";
    case Kind::blocked_by_su_only:
      return "adb root is blocked by root_mode=su_only to preserve Play Integrity; opt in to "
             "root_mode=adbd_root or auto if needed";
    case Kind::transport:
      return "adb transport error: " + transport_error;
  }
  return {};
}

}  // namespace tavo::core
