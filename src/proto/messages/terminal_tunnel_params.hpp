#pragma once
// Requests 40 to 49: work on an existing terminal session, one-shot commands, system
// telemetry, loopback tunnels and TCP tunnels.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/fields.hpp"
#include "proto/messages/request_policy.hpp"

namespace tavo::proto::messages::req {

struct AttachTerminal {
  static constexpr std::string_view method = "attach_terminal";
  static constexpr std::string_view variant_name = "AttachTerminal";
  static constexpr RequestPolicy policy{.family = RequestFamily::terminals,
                                        .scope = RequestScope::terminal_exec,
                                        .gate = {.right = AgentRight::terminal_exec,
                                                 .terminal = TerminalSwitch::terminals,
                                                 .lock = ScreenLockRule::login_then_screen}};
  std::string target_id;
  std::string term_id;
  std::uint16_t cols = 0;
  std::uint16_t rows = 0;
  std::optional<std::uint64_t> known_offset;  // output offset the controller already holds
  bool mcp_origin = false;
  friend bool operator==(const AttachTerminal&, const AttachTerminal&) = default;
};

struct DetachTerminal {
  static constexpr std::string_view method = "detach_terminal";
  static constexpr std::string_view variant_name = "DetachTerminal";
  static constexpr RequestPolicy policy{.family = RequestFamily::terminals, .scope = RequestScope::terminal_exec};
  std::string target_id;
  std::string term_id;
  friend bool operator==(const DetachTerminal&, const DetachTerminal&) = default;
};

struct RenameTerminal {
  static constexpr std::string_view method = "rename_terminal";
  static constexpr std::string_view variant_name = "RenameTerminal";
  static constexpr RequestPolicy policy{.family = RequestFamily::terminals, .scope = RequestScope::terminal_exec};
  std::string target_id;
  std::string term_id;
  std::optional<std::string> custom_title;  // absent removes the custom title
  friend bool operator==(const RenameTerminal&, const RenameTerminal&) = default;
};

struct CloseTerminal {
  static constexpr std::string_view method = "close_terminal";
  static constexpr std::string_view variant_name = "CloseTerminal";
  static constexpr RequestPolicy policy{.family = RequestFamily::terminals, .scope = RequestScope::terminal_exec};
  std::string target_id;
  std::string term_id;
  bool force_kill = false;
  friend bool operator==(const CloseTerminal&, const CloseTerminal&) = default;
};

struct ExecCommand {
  static constexpr std::string_view method = "exec_command";
  static constexpr std::string_view variant_name = "ExecCommand";
  static constexpr RequestPolicy policy{.family = RequestFamily::terminals,
                                        .scope = RequestScope::terminal_exec,
                                        .gate = {.right = AgentRight::terminal_exec,
                                                 .terminal = TerminalSwitch::commands,
                                                 .lock = ScreenLockRule::everyone}};
  std::string req_tag;
  std::string target_id;
  std::string command;
  std::vector<std::string> args;
  std::optional<std::string> stdin_text;  // key "stdin"; `stdin` is a macro of <cstdio>
  std::optional<std::string> shell;
  std::optional<std::string> cwd;
  std::map<std::string, std::string> env;
  std::optional<std::uint64_t> timeout_ms;
  std::optional<std::uint32_t> max_output_bytes;
  bool mcp_origin = false;
  friend bool operator==(const ExecCommand&, const ExecCommand&) = default;
};

struct GetSystemTelemetry {
  static constexpr std::string_view method = "get_system_telemetry";
  static constexpr std::string_view variant_name = "GetSystemTelemetry";
  // What a terminal user looks at as well.
  static constexpr RequestPolicy policy{.scope = RequestScope::desktop_view,
                                        .second_scope = RequestScope::terminal_exec};
  std::string target_id;
  friend bool operator==(const GetSystemTelemetry&, const GetSystemTelemetry&) = default;
};

struct OpenLoopbackTunnel {
  static constexpr std::string_view method = "open_loopback_tunnel";
  static constexpr std::string_view variant_name = "OpenLoopbackTunnel";
  static constexpr RequestPolicy policy{.family = RequestFamily::loopback_tunnels,
                                        .scope = RequestScope::terminal_exec,
                                        .gate = {.right = AgentRight::terminal_exec,
                                                 .terminal = TerminalSwitch::loopback_tunnels,
                                                 .lock = ScreenLockRule::everyone}};
  std::string tunnel_id;
  std::string target_id;
  std::uint16_t remote_loopback_port = 0;
  std::optional<std::uint32_t> ttl_secs;
  bool mcp_origin = false;
  friend bool operator==(const OpenLoopbackTunnel&, const OpenLoopbackTunnel&) = default;
};

struct LoopbackTunnelWrite {
  static constexpr std::string_view method = "loopback_tunnel_write";
  static constexpr std::string_view variant_name = "LoopbackTunnelWrite";
  static constexpr RequestPolicy policy{
      .family = RequestFamily::loopback_tunnels, .scope = RequestScope::terminal_exec};
  std::string tunnel_id;
  std::string data_base64;
  bool eof = false;
  friend bool operator==(const LoopbackTunnelWrite&, const LoopbackTunnelWrite&) = default;
};

struct CloseLoopbackTunnel {
  static constexpr std::string_view method = "close_loopback_tunnel";
  static constexpr std::string_view variant_name = "CloseLoopbackTunnel";
  static constexpr RequestPolicy policy{
      .family = RequestFamily::loopback_tunnels, .scope = RequestScope::terminal_exec};
  std::string tunnel_id;
  friend bool operator==(const CloseLoopbackTunnel&, const CloseLoopbackTunnel&) = default;
};

struct OpenTcpTunnel {
  static constexpr std::string_view method = "open_tcp_tunnel";
  static constexpr std::string_view variant_name = "OpenTcpTunnel";
  static constexpr RequestPolicy policy{.family = RequestFamily::tcp_tunnels,
                                        .scope = RequestScope::terminal_exec,
                                        .gate = {.right = AgentRight::terminal_exec,
                                                 .terminal = TerminalSwitch::tcp_forwarding,
                                                 .lock = ScreenLockRule::everyone}};
  std::uint32_t stream_id = 0;
  std::string target_id;
  std::string remote_host;
  std::uint16_t remote_port = 0;
  bool mcp_origin = false;
  friend bool operator==(const OpenTcpTunnel&, const OpenTcpTunnel&) = default;
};

}  // namespace tavo::proto::messages::req

namespace tavo::json {

template <>
inline constexpr auto record_fields<proto::messages::req::AttachTerminal> = FieldTable{
    required("target_id", &proto::messages::req::AttachTerminal::target_id),
    required("term_id", &proto::messages::req::AttachTerminal::term_id),
    required("cols", &proto::messages::req::AttachTerminal::cols),
    required("rows", &proto::messages::req::AttachTerminal::rows),
    optional("known_offset", &proto::messages::req::AttachTerminal::known_offset),
    defaulted("mcp_origin", &proto::messages::req::AttachTerminal::mcp_origin, false),
};

template <>
inline constexpr auto record_fields<proto::messages::req::DetachTerminal> = FieldTable{
    required("target_id", &proto::messages::req::DetachTerminal::target_id),
    required("term_id", &proto::messages::req::DetachTerminal::term_id),
};

template <>
inline constexpr auto record_fields<proto::messages::req::RenameTerminal> = FieldTable{
    required("target_id", &proto::messages::req::RenameTerminal::target_id),
    required("term_id", &proto::messages::req::RenameTerminal::term_id),
    optional("custom_title", &proto::messages::req::RenameTerminal::custom_title),
};

template <>
inline constexpr auto record_fields<proto::messages::req::CloseTerminal> = FieldTable{
    required("target_id", &proto::messages::req::CloseTerminal::target_id),
    required("term_id", &proto::messages::req::CloseTerminal::term_id),
    defaulted("force_kill", &proto::messages::req::CloseTerminal::force_kill, false),
};

template <>
inline constexpr auto record_fields<proto::messages::req::ExecCommand> = FieldTable{
    required("req_tag", &proto::messages::req::ExecCommand::req_tag),
    required("target_id", &proto::messages::req::ExecCommand::target_id),
    required("command", &proto::messages::req::ExecCommand::command),
    defaulted("args", &proto::messages::req::ExecCommand::args).omitted_when_empty(),
    optional("stdin", &proto::messages::req::ExecCommand::stdin_text),
    optional("shell", &proto::messages::req::ExecCommand::shell),
    optional("cwd", &proto::messages::req::ExecCommand::cwd),
    defaulted("env", &proto::messages::req::ExecCommand::env).omitted_when_empty(),
    optional("timeout_ms", &proto::messages::req::ExecCommand::timeout_ms),
    optional("max_output_bytes", &proto::messages::req::ExecCommand::max_output_bytes),
    defaulted("mcp_origin", &proto::messages::req::ExecCommand::mcp_origin, false),
};

template <>
inline constexpr auto record_fields<proto::messages::req::GetSystemTelemetry> = FieldTable{
    required("target_id", &proto::messages::req::GetSystemTelemetry::target_id),
};

template <>
inline constexpr auto record_fields<proto::messages::req::OpenLoopbackTunnel> = FieldTable{
    required("tunnel_id", &proto::messages::req::OpenLoopbackTunnel::tunnel_id),
    required("target_id", &proto::messages::req::OpenLoopbackTunnel::target_id),
    required("remote_loopback_port", &proto::messages::req::OpenLoopbackTunnel::remote_loopback_port),
    optional("ttl_secs", &proto::messages::req::OpenLoopbackTunnel::ttl_secs),
    defaulted("mcp_origin", &proto::messages::req::OpenLoopbackTunnel::mcp_origin, false),
};

template <>
inline constexpr auto record_fields<proto::messages::req::LoopbackTunnelWrite> = FieldTable{
    required("tunnel_id", &proto::messages::req::LoopbackTunnelWrite::tunnel_id),
    required("data_base64", &proto::messages::req::LoopbackTunnelWrite::data_base64),
    defaulted("eof", &proto::messages::req::LoopbackTunnelWrite::eof, false),
};

template <>
inline constexpr auto record_fields<proto::messages::req::CloseLoopbackTunnel> = FieldTable{
    required("tunnel_id", &proto::messages::req::CloseLoopbackTunnel::tunnel_id),
};

template <>
inline constexpr auto record_fields<proto::messages::req::OpenTcpTunnel> = FieldTable{
    required("stream_id", &proto::messages::req::OpenTcpTunnel::stream_id),
    required("target_id", &proto::messages::req::OpenTcpTunnel::target_id),
    required("remote_host", &proto::messages::req::OpenTcpTunnel::remote_host),
    required("remote_port", &proto::messages::req::OpenTcpTunnel::remote_port),
    defaulted("mcp_origin", &proto::messages::req::OpenTcpTunnel::mcp_origin, false),
};

}  // namespace tavo::json
