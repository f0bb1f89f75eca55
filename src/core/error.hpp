#pragma once
// The one failure type of the core library: 21 kinds, each with a fixed payload and a
// fixed text ("Invalid VM configuration: ...", "I/O error: ..."). Callers outside the
// library show and pass on only the text; the kind tells the area of a failure.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "core/integration.hpp"

namespace tavo::core {

enum class ErrorKind : std::uint8_t {
  invalid_config,
  not_found,
  already_exists,
  invalid_state_transition,
  admission_denied,
  root_compatibility,
  qemu_backend,
  qmp_protocol,
  image_provisioning,
  graphics_environment,
  automation,
  virtual_location,
  screen_recording,
  file_share,
  io,
  workspace_locked,
  window_unavailable,
  adb_root_unavailable,
  dynamic_injection_unavailable,
  console_port_leased,
  stable_console_port_taken,
};

class TavoError {
 public:
  /// A kind whose payload is one text: every kind but the structured ones below.
  static TavoError with_text(ErrorKind kind, std::string text);
  static TavoError invalid_config(std::string text) { return with_text(ErrorKind::invalid_config, std::move(text)); }
  static TavoError automation(std::string text) { return with_text(ErrorKind::automation, std::move(text)); }
  /// An operating-system I/O failure: its description and " (os error N)".
  static TavoError io(int errno_value);
  /// An I/O failure that carries no system code (a file that is not UTF-8, say).
  static TavoError io_text(std::string text) { return with_text(ErrorKind::io, std::move(text)); }

  /// `action`: "start", "stop", "remove", "clone", "update_config" or "io_dispatch".
  static TavoError invalid_state_transition(std::string vm_id, std::string action,
                                            std::string current_state);
  static TavoError workspace_locked(std::uint32_t pid, OwnerKind owner_kind);
  static TavoError window_unavailable(std::string message, std::string detail);
  static TavoError adb_root_unavailable(AdbRootFailure failure);
  static TavoError dynamic_injection_unavailable(std::string reason, std::uint32_t api_level);
  static TavoError console_port_leased(std::uint32_t pid, std::uint16_t port);
  static TavoError stable_console_port_taken(std::string vm_id, std::uint16_t port);

  ErrorKind kind() const { return kind_; }
  /// The payload of a kind that carries one text (the system's description for Io);
  /// empty for the structured kinds.
  std::string_view detail() const;
  /// The full text: the kind's template with the payload filled in.
  std::string text() const;

  friend bool operator==(const TavoError&, const TavoError&) = default;

 private:
  struct StateTransition {
    std::string vm_id, action, current_state;
    friend bool operator==(const StateTransition&, const StateTransition&) = default;
  };
  struct WorkspaceLock {
    std::uint32_t pid;
    OwnerKind owner_kind;
    friend bool operator==(const WorkspaceLock&, const WorkspaceLock&) = default;
  };
  struct WindowFailure {
    std::string message, detail;
    friend bool operator==(const WindowFailure&, const WindowFailure&) = default;
  };
  struct InjectionFailure {
    std::string reason;
    std::uint32_t api_level;
    friend bool operator==(const InjectionFailure&, const InjectionFailure&) = default;
  };
  struct PortLease {
    std::uint32_t pid;
    std::uint16_t port;
    friend bool operator==(const PortLease&, const PortLease&) = default;
  };
  struct PortBinding {
    std::string vm_id;
    std::uint16_t port;
    friend bool operator==(const PortBinding&, const PortBinding&) = default;
  };
  using Payload = std::variant<std::string, StateTransition, WorkspaceLock, WindowFailure,
                               AdbRootFailure, InjectionFailure, PortLease, PortBinding>;

  TavoError(ErrorKind kind, Payload payload) : kind_(kind), payload_(std::move(payload)) {}

  ErrorKind kind_;
  Payload payload_;
};

template <class T>
using CoreResult = std::expected<T, TavoError>;

/// The error side of a CoreResult, for `return fail(TavoError::automation("..."))`.
inline std::unexpected<TavoError> fail(TavoError error) {
  return std::unexpected<TavoError>(std::move(error));
}

/// The failure of an operation on a VM id the manager does not hold.
inline std::unexpected<TavoError> vm_not_found(std::string vm_id) {
  return fail(TavoError::with_text(ErrorKind::not_found, std::move(vm_id)));
}

}  // namespace tavo::core
