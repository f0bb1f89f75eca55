#pragma once
// Requests 27 to 39: key combos, session switches, signing the host out, display modes
// and virtual displays, and the terminal requests up to opening a session.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "json/fields.hpp"
#include "proto/messages/request_policy.hpp"

namespace tavo::proto::messages::req {

struct SendKeyCombo {
  static constexpr std::string_view method = "send_key_combo";
  static constexpr std::string_view variant_name = "SendKeyCombo";
  static constexpr RequestPolicy policy{
      .scope = RequestScope::desktop_control,
      .gate = {.right = AgentRight::gui_input, .power_right = AgentRight::terminal_exec}};
  std::string target_id;
  std::string combo;  // key-chord text, or "release_all_modifiers"
  bool mcp_origin = false;
  friend bool operator==(const SendKeyCombo&, const SendKeyCombo&) = default;
};

struct SetAutoClipboard {
  static constexpr std::string_view method = "set_auto_clipboard";
  static constexpr std::string_view variant_name = "SetAutoClipboard";
  static constexpr RequestPolicy policy{.scope = RequestScope::desktop_control};
  bool enabled = false;
  friend bool operator==(const SetAutoClipboard&, const SetAutoClipboard&) = default;
};

struct SetCursorCapture {
  static constexpr std::string_view method = "set_cursor_capture";
  static constexpr std::string_view variant_name = "SetCursorCapture";
  static constexpr RequestPolicy policy{};
  std::string target_id;
  bool capture_cursor = false;
  friend bool operator==(const SetCursorCapture&, const SetCursorCapture&) = default;
};

struct SignOutHostAccount {
  static constexpr std::string_view method = "sign_out_host_account";
  static constexpr std::string_view variant_name = "SignOutHostAccount";
  static constexpr RequestPolicy policy{.scope = RequestScope::desktop_control};
  friend bool operator==(const SignOutHostAccount&, const SignOutHostAccount&) = default;
};

struct ListDisplayModes {
  static constexpr std::string_view method = "list_display_modes";
  static constexpr std::string_view variant_name = "ListDisplayModes";
  static constexpr RequestPolicy policy{.scope = RequestScope::desktop_view};
  std::string target_id;
  friend bool operator==(const ListDisplayModes&, const ListDisplayModes&) = default;
};

struct SetDisplayResolution {
  static constexpr std::string_view method = "set_display_resolution";
  static constexpr std::string_view variant_name = "SetDisplayResolution";
  static constexpr RequestPolicy policy{.scope = RequestScope::desktop_control};
  std::string target_id;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  friend bool operator==(const SetDisplayResolution&, const SetDisplayResolution&) = default;
};

struct CreateVirtualDisplay {
  static constexpr std::string_view method = "create_virtual_display";
  static constexpr std::string_view variant_name = "CreateVirtualDisplay";
  static constexpr RequestPolicy policy{.scope = RequestScope::desktop_control};
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t refresh_rate = 0;
  bool hi_dpi = false;
  std::optional<std::string> name;
  friend bool operator==(const CreateVirtualDisplay&, const CreateVirtualDisplay&) = default;
};

struct RemoveVirtualDisplay {
  static constexpr std::string_view method = "remove_virtual_display";
  static constexpr std::string_view variant_name = "RemoveVirtualDisplay";
  static constexpr RequestPolicy policy{.scope = RequestScope::desktop_control};
  std::string target_id;
  friend bool operator==(const RemoveVirtualDisplay&, const RemoveVirtualDisplay&) = default;
};

struct CheckTerminalEnvironment {
  static constexpr std::string_view method = "check_terminal_environment";
  static constexpr std::string_view variant_name = "CheckTerminalEnvironment";
  static constexpr RequestPolicy policy{.family = RequestFamily::terminals, .scope = RequestScope::terminal_exec};
  std::string target_id;
  friend bool operator==(const CheckTerminalEnvironment&,
                         const CheckTerminalEnvironment&) = default;
};

struct VerifyTerminalAccess {
  static constexpr std::string_view method = "verify_terminal_access";
  static constexpr std::string_view variant_name = "VerifyTerminalAccess";
  static constexpr RequestPolicy policy{.family = RequestFamily::terminals, .scope = RequestScope::terminal_exec};
  std::string target_id;
  std::string credential;  // a secret; travels only inside the sealed session
  bool unlock_desktop = false;
  friend bool operator==(const VerifyTerminalAccess&, const VerifyTerminalAccess&) = default;
};

struct OpenLocalTerminalCoView {
  static constexpr std::string_view method = "open_local_terminal_co_view";
  static constexpr std::string_view variant_name = "OpenLocalTerminalCoView";
  static constexpr RequestPolicy policy{.family = RequestFamily::terminals,
                                        .scope = RequestScope::terminal_exec,
                                        .gate = {.terminal = TerminalSwitch::terminals}};
  std::string target_id;
  std::string term_id;
  friend bool operator==(const OpenLocalTerminalCoView&, const OpenLocalTerminalCoView&) = default;
};

struct ListTerminals {
  static constexpr std::string_view method = "list_terminals";
  static constexpr std::string_view variant_name = "ListTerminals";
  static constexpr RequestPolicy policy{
      .family = RequestFamily::terminals,
      .scope = RequestScope::terminal_exec,
      .gate = {.terminal = TerminalSwitch::terminals, .lock = ScreenLockRule::screen}};
  std::string target_id;
  friend bool operator==(const ListTerminals&, const ListTerminals&) = default;
};

struct OpenTerminal {
  static constexpr std::string_view method = "open_terminal";
  static constexpr std::string_view variant_name = "OpenTerminal";
  static constexpr RequestPolicy policy{.family = RequestFamily::terminals,
                                        .scope = RequestScope::terminal_exec,
                                        .gate = {.right = AgentRight::terminal_exec,
                                                 .terminal = TerminalSwitch::terminals,
                                                 .lock = ScreenLockRule::login_then_screen}};
  std::string target_id;
  std::optional<std::string> custom_title;
  std::optional<std::string> shell;
  std::uint16_t cols = 0;
  std::uint16_t rows = 0;
  std::optional<std::string> cwd;
  std::map<std::string, std::string> env;
  bool persistent = true;
  bool mcp_origin = false;
  friend bool operator==(const OpenTerminal&, const OpenTerminal&) = default;
};

}  // namespace tavo::proto::messages::req

namespace tavo::json {

template <>
inline constexpr auto record_fields<proto::messages::req::SendKeyCombo> = FieldTable{
    required("target_id", &proto::messages::req::SendKeyCombo::target_id),
    required("combo", &proto::messages::req::SendKeyCombo::combo),
    defaulted("mcp_origin", &proto::messages::req::SendKeyCombo::mcp_origin, false),
};

template <>
inline constexpr auto record_fields<proto::messages::req::SetAutoClipboard> = FieldTable{
    required("enabled", &proto::messages::req::SetAutoClipboard::enabled),
};

template <>
inline constexpr auto record_fields<proto::messages::req::SetCursorCapture> = FieldTable{
    required("target_id", &proto::messages::req::SetCursorCapture::target_id),
    required("capture_cursor", &proto::messages::req::SetCursorCapture::capture_cursor),
};

template <>
inline constexpr auto record_fields<proto::messages::req::ListDisplayModes> = FieldTable{
    required("target_id", &proto::messages::req::ListDisplayModes::target_id),
};

template <>
inline constexpr auto record_fields<proto::messages::req::SetDisplayResolution> = FieldTable{
    required("target_id", &proto::messages::req::SetDisplayResolution::target_id),
    required("width", &proto::messages::req::SetDisplayResolution::width),
    required("height", &proto::messages::req::SetDisplayResolution::height),
};

template <>
inline constexpr auto record_fields<proto::messages::req::CreateVirtualDisplay> = FieldTable{
    required("width", &proto::messages::req::CreateVirtualDisplay::width),
    required("height", &proto::messages::req::CreateVirtualDisplay::height),
    defaulted("refresh_rate", &proto::messages::req::CreateVirtualDisplay::refresh_rate,
              std::uint32_t{0}),
    defaulted("hi_dpi", &proto::messages::req::CreateVirtualDisplay::hi_dpi, false),
    optional("name", &proto::messages::req::CreateVirtualDisplay::name),
};

template <>
inline constexpr auto record_fields<proto::messages::req::RemoveVirtualDisplay> = FieldTable{
    required("target_id", &proto::messages::req::RemoveVirtualDisplay::target_id),
};

template <>
inline constexpr auto record_fields<proto::messages::req::CheckTerminalEnvironment> = FieldTable{
    required("target_id", &proto::messages::req::CheckTerminalEnvironment::target_id),
};

template <>
inline constexpr auto record_fields<proto::messages::req::VerifyTerminalAccess> = FieldTable{
    required("target_id", &proto::messages::req::VerifyTerminalAccess::target_id),
    required("credential", &proto::messages::req::VerifyTerminalAccess::credential),
    defaulted("unlock_desktop", &proto::messages::req::VerifyTerminalAccess::unlock_desktop, false),
};

template <>
inline constexpr auto record_fields<proto::messages::req::OpenLocalTerminalCoView> = FieldTable{
    required("target_id", &proto::messages::req::OpenLocalTerminalCoView::target_id),
    required("term_id", &proto::messages::req::OpenLocalTerminalCoView::term_id),
};

template <>
inline constexpr auto record_fields<proto::messages::req::ListTerminals> = FieldTable{
    required("target_id", &proto::messages::req::ListTerminals::target_id),
};

template <>
inline constexpr auto record_fields<proto::messages::req::OpenTerminal> = FieldTable{
    required("target_id", &proto::messages::req::OpenTerminal::target_id),
    optional("custom_title", &proto::messages::req::OpenTerminal::custom_title),
    optional("shell", &proto::messages::req::OpenTerminal::shell),
    required("cols", &proto::messages::req::OpenTerminal::cols),
    required("rows", &proto::messages::req::OpenTerminal::rows),
    optional("cwd", &proto::messages::req::OpenTerminal::cwd),
    defaulted("env", &proto::messages::req::OpenTerminal::env).omitted_when_empty(),
    defaulted("persistent", &proto::messages::req::OpenTerminal::persistent, true),
    defaulted("mcp_origin", &proto::messages::req::OpenTerminal::mcp_origin, false),
};

}  // namespace tavo::json
