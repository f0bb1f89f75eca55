#include "core/error.hpp"

#include <gtest/gtest.h>

#include <cerrno>

namespace tavo::core {
namespace {

struct Case {
  TavoError error;
  std::string_view text;
};

TEST(TavoError, RendersEachKindWithItsFixedText) {
  const Case cases[] = {
      {TavoError::invalid_config("bad"), "Invalid VM configuration: bad"},
      {TavoError::with_text(ErrorKind::not_found, "vm-9"), "VM not found: vm-9"},
      {TavoError::with_text(ErrorKind::already_exists, "vm-9"), "VM already exists: vm-9"},
      {TavoError::invalid_state_transition("vm-1", "start", "running"),
       "Invalid VM state transition for 'vm-1': cannot start while in running state"},
      {TavoError::with_text(ErrorKind::admission_denied, "x"), "Hypervisor admission denied: x"},
      {TavoError::with_text(ErrorKind::root_compatibility, "x"), "Root compatibility check failed: x"},
      {TavoError::with_text(ErrorKind::qemu_backend, "x"), "QEMU backend error: x"},
      {TavoError::with_text(ErrorKind::qmp_protocol, "x"), "QMP protocol error: x"},
      {TavoError::with_text(ErrorKind::image_provisioning, "x"), "Image provisioning error: x"},
      {TavoError::with_text(ErrorKind::graphics_environment, "x"), "Graphics environment error: x"},
      {TavoError::automation(""), "Automation / playback error: "},
      {TavoError::with_text(ErrorKind::virtual_location, "x"), "Virtual location error: x"},
      {TavoError::with_text(ErrorKind::screen_recording, "x"), "Screen recording error: x"},
      {TavoError::with_text(ErrorKind::file_share, "x"), "File share error: x"},
      {TavoError::io(ENOENT), "I/O error: No such file or directory (os error 2)"},
      {TavoError::workspace_locked(4242, OwnerKind::headless),
       "Workspace owner lock held by headless process (PID 4242)"},
      {TavoError::window_unavailable("no display", "wayland"), "VM window unavailable: no display (wayland)"},
      {TavoError::adb_root_unavailable({AdbRootFailure::Kind::transport, "device offline"}),
       "adb root unavailable: adb transport error: device offline"},
      {TavoError::adb_root_unavailable({AdbRootFailure::Kind::blocked_by_su_only, {}}),
       "adb root unavailable: adb root is blocked by root_mode=su_only to preserve Play Integrity; "
       "opt in to root_mode=adbd_root or auto if needed"},
      {TavoError::dynamic_injection_unavailable("ptrace denied", 28),
       "Dynamic injection unavailable on Android API 28: ptrace denied"},
      {TavoError::console_port_leased(31337, 5556),
       "Emulator console port 5556 is leased by active process PID 31337"},
      {TavoError::stable_console_port_taken("vm-2", 5554),
       "Stable console port 5554 is already bound to VM 'vm-2'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.error.text(), c.text);
  }
}

}  // namespace
}  // namespace tavo::core
