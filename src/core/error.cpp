#include "core/error.hpp"

#include <fmt/format.h>

#include <system_error>

namespace tavo::core {
namespace {

struct TextTemplate {
  ErrorKind kind;
  std::string_view prefix;
};

// The kinds whose payload is one text, and what stands before it.
constexpr TextTemplate kTextTemplates[] = {
    {ErrorKind::invalid_config, "Invalid VM configuration: "},
    {ErrorKind::not_found, "VM not found: "},
    {ErrorKind::already_exists, "VM already exists: "},
    {ErrorKind::admission_denied, "Hypervisor admission denied: "},
    {ErrorKind::root_compatibility, "Root compatibility check failed: "},
    {ErrorKind::qemu_backend, "QEMU backend error: "},
    {ErrorKind::qmp_protocol, "QMP protocol error: "},
    {ErrorKind::image_provisioning, "Image provisioning error: "},
    {ErrorKind::graphics_environment, "Graphics environment error: "},
    {ErrorKind::automation, "Automation / playback error: "},
    {ErrorKind::virtual_location, "Virtual location error: "},
    {ErrorKind::screen_recording, "Screen recording error: "},
    {ErrorKind::file_share, "File share error: "},
    {ErrorKind::io, "I/O error: "},
};

std::string_view text_prefix(ErrorKind kind) {
  for (const TextTemplate& t : kTextTemplates) {
    if (t.kind == kind) return t.prefix;
  }
  return {};
}

}  // namespace

TavoError TavoError::with_text(ErrorKind kind, std::string text) {
  return TavoError(kind, std::move(text));
}

TavoError TavoError::io(int errno_value) {
  return io_text(fmt::format("{} (os error {})", std::generic_category().message(errno_value),
                             errno_value));
}

TavoError TavoError::invalid_state_transition(std::string vm_id, std::string action,
                                              std::string current_state) {
  return TavoError(ErrorKind::invalid_state_transition,
                   StateTransition{std::move(vm_id), std::move(action), std::move(current_state)});
}

TavoError TavoError::workspace_locked(std::uint32_t pid, OwnerKind owner_kind) {
  return TavoError(ErrorKind::workspace_locked, WorkspaceLock{pid, owner_kind});
}

TavoError TavoError::window_unavailable(std::string message, std::string detail) {
  return TavoError(ErrorKind::window_unavailable, WindowFailure{std::move(message), std::move(detail)});
}

TavoError TavoError::adb_root_unavailable(AdbRootFailure failure) {
  return TavoError(ErrorKind::adb_root_unavailable, std::move(failure));
}

TavoError TavoError::dynamic_injection_unavailable(std::string reason, std::uint32_t api_level) {
  return TavoError(ErrorKind::dynamic_injection_unavailable,
                   InjectionFailure{std::move(reason), api_level});
}

TavoError TavoError::console_port_leased(std::uint32_t pid, std::uint16_t port) {
  return TavoError(ErrorKind::console_port_leased, PortLease{pid, port});
}

TavoError TavoError::stable_console_port_taken(std::string vm_id, std::uint16_t port) {
  return TavoError(ErrorKind::stable_console_port_taken, PortBinding{std::move(vm_id), port});
}

std::string_view TavoError::detail() const {
  const auto* text = std::get_if<std::string>(&payload_);
  return text != nullptr ? std::string_view(*text) : std::string_view();
}

std::string TavoError::text() const {
  return std::visit(
      [this](const auto& p) -> std::string {
        using P = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<P, std::string>) {
          return std::string(text_prefix(kind_)) + p;
        } else if constexpr (std::is_same_v<P, StateTransition>) {
          return fmt::format("Invalid VM state transition for '{}': cannot {} while in {} state",
                             p.vm_id, p.action, p.current_state);
        } else if constexpr (std::is_same_v<P, WorkspaceLock>) {
          return fmt::format("Workspace owner lock held by {} process (PID {})",
                             owner_kind_text(p.owner_kind), p.pid);
        } else if constexpr (std::is_same_v<P, WindowFailure>) {
          return fmt::format("VM window unavailable: {} ({})", p.message, p.detail);
        } else if constexpr (std::is_same_v<P, AdbRootFailure>) {
          return "adb root unavailable: " + p.text();
        } else if constexpr (std::is_same_v<P, InjectionFailure>) {
          return fmt::format("Dynamic injection unavailable on Android API {}: {}", p.api_level,
                             p.reason);
        } else if constexpr (std::is_same_v<P, PortLease>) {
          return fmt::format("Emulator console port {} is leased by active process PID {}", p.port,
                             p.pid);
        } else {
          return fmt::format("Stable console port {} is already bound to VM '{}'", p.port, p.vm_id);
        }
      },
      payload_);
}

}  // namespace tavo::core
