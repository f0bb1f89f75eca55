#pragma once
// Events of the host's shell-side services: terminal environment and access, attached
// and listed sessions, ended sessions, one-shot command results, and tunnels.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/fields.hpp"
#include "proto/records/targets.hpp"

namespace tavo::proto::messages::evt {

struct TerminalEnvironment {
  static constexpr std::string_view event = "terminal_environment";
  static constexpr std::string_view variant_name = "TerminalEnvironment";
  std::string target_id;
  bool ready = false;
  std::string mux_backend;
  std::optional<std::string> mux_version;
  std::vector<std::string> available_shells;
  std::string default_shell;
  bool user_logged_in = false;
  bool screen_locked = false;
  bool access_verified = false;
  bool supports_local_co_view = false;
  std::string os_platform;
  std::optional<std::string> hint;
  friend bool operator==(const TerminalEnvironment&, const TerminalEnvironment&) = default;
};

struct TerminalAccessResult {
  static constexpr std::string_view event = "terminal_access_result";
  static constexpr std::string_view variant_name = "TerminalAccessResult";
  std::string target_id;
  bool verified = false;
  std::uint8_t attempts_used = 0;
  std::uint8_t max_attempts = 0;
  std::string message;
  friend bool operator==(const TerminalAccessResult&, const TerminalAccessResult&) = default;
};

struct TerminalAttached {
  static constexpr std::string_view event = "terminal_attached";
  static constexpr std::string_view variant_name = "TerminalAttached";
  std::string target_id;
  records::RemoteTerminalSummary summary;
  std::uint16_t term_num = 0;
  std::string hydrate_mode;  // "vt_snapshot" or "delta"
  std::string payload_base64;
  friend bool operator==(const TerminalAttached&, const TerminalAttached&) = default;
};

struct TerminalsSnapshot {
  static constexpr std::string_view event = "terminals_snapshot";
  static constexpr std::string_view variant_name = "TerminalsSnapshot";
  std::string target_id;
  std::vector<records::RemoteTerminalSummary> sessions;
  friend bool operator==(const TerminalsSnapshot&, const TerminalsSnapshot&) = default;
};

struct TerminalExited {
  static constexpr std::string_view event = "terminal_exited";
  static constexpr std::string_view variant_name = "TerminalExited";
  std::string target_id;
  std::string term_id;
  std::uint16_t term_num = 0;
  std::optional<std::int32_t> exit_code;
  std::string reason;
  friend bool operator==(const TerminalExited&, const TerminalExited&) = default;
};

struct ExecCommandResult {
  static constexpr std::string_view event = "exec_command_result";
  static constexpr std::string_view variant_name = "ExecCommandResult";
  std::string req_tag;
  std::optional<std::int32_t> exit_code;
  bool timed_out = false;
  std::string stdout_text;  // key "stdout"; `stdout` is a macro of <cstdio>
  std::string stderr_text;  // key "stderr"
  bool truncated = false;
  std::uint64_t duration_ms = 0;
  friend bool operator==(const ExecCommandResult&, const ExecCommandResult&) = default;
};

struct LoopbackTunnelOpened {
  static constexpr std::string_view event = "loopback_tunnel_opened";
  static constexpr std::string_view variant_name = "LoopbackTunnelOpened";
  std::string tunnel_id;
  std::uint16_t remote_loopback_port = 0;
  friend bool operator==(const LoopbackTunnelOpened&, const LoopbackTunnelOpened&) = default;
};

struct LoopbackTunnelData {
  static constexpr std::string_view event = "loopback_tunnel_data";
  static constexpr std::string_view variant_name = "LoopbackTunnelData";
  std::string tunnel_id;
  std::string data_base64;
  bool eof = false;
  friend bool operator==(const LoopbackTunnelData&, const LoopbackTunnelData&) = default;
};

struct LoopbackTunnelClosed {
  static constexpr std::string_view event = "loopback_tunnel_closed";
  static constexpr std::string_view variant_name = "LoopbackTunnelClosed";
  std::string tunnel_id;
  std::string reason;  // "closed_by_client", "ttl_expired"
  friend bool operator==(const LoopbackTunnelClosed&, const LoopbackTunnelClosed&) = default;
};

struct TcpTunnelOpened {
  static constexpr std::string_view event = "tcp_tunnel_opened";
  static constexpr std::string_view variant_name = "TcpTunnelOpened";
  std::uint32_t stream_id = 0;
  std::optional<std::string> resolved_addr;
  friend bool operator==(const TcpTunnelOpened&, const TcpTunnelOpened&) = default;
};

}  // namespace tavo::proto::messages::evt

namespace tavo::json {

template <>
inline constexpr auto record_fields<proto::messages::evt::TerminalEnvironment> = FieldTable{
    required("target_id", &proto::messages::evt::TerminalEnvironment::target_id),
    required("ready", &proto::messages::evt::TerminalEnvironment::ready),
    required("mux_backend", &proto::messages::evt::TerminalEnvironment::mux_backend),
    optional("mux_version", &proto::messages::evt::TerminalEnvironment::mux_version),
    required("available_shells", &proto::messages::evt::TerminalEnvironment::available_shells),
    required("default_shell", &proto::messages::evt::TerminalEnvironment::default_shell),
    required("user_logged_in", &proto::messages::evt::TerminalEnvironment::user_logged_in),
    required("screen_locked", &proto::messages::evt::TerminalEnvironment::screen_locked),
    required("access_verified", &proto::messages::evt::TerminalEnvironment::access_verified),
    required("supports_local_co_view", &proto::messages::evt::TerminalEnvironment::supports_local_co_view),
    required("os_platform", &proto::messages::evt::TerminalEnvironment::os_platform),
    optional("hint", &proto::messages::evt::TerminalEnvironment::hint),
};

template <>
inline constexpr auto record_fields<proto::messages::evt::TerminalAccessResult> = FieldTable{
    required("target_id", &proto::messages::evt::TerminalAccessResult::target_id),
    required("verified", &proto::messages::evt::TerminalAccessResult::verified),
    required("attempts_used", &proto::messages::evt::TerminalAccessResult::attempts_used),
    required("max_attempts", &proto::messages::evt::TerminalAccessResult::max_attempts),
    required("message", &proto::messages::evt::TerminalAccessResult::message),
};

template <>
inline constexpr auto record_fields<proto::messages::evt::TerminalAttached> = FieldTable{
    required("target_id", &proto::messages::evt::TerminalAttached::target_id),
    required("summary", &proto::messages::evt::TerminalAttached::summary),
    required("term_num", &proto::messages::evt::TerminalAttached::term_num),
    required("hydrate_mode", &proto::messages::evt::TerminalAttached::hydrate_mode),
    required("payload_base64", &proto::messages::evt::TerminalAttached::payload_base64),
};

template <>
inline constexpr auto record_fields<proto::messages::evt::TerminalsSnapshot> = FieldTable{
    required("target_id", &proto::messages::evt::TerminalsSnapshot::target_id),
    required("sessions", &proto::messages::evt::TerminalsSnapshot::sessions),
};

template <>
inline constexpr auto record_fields<proto::messages::evt::TerminalExited> = FieldTable{
    required("target_id", &proto::messages::evt::TerminalExited::target_id),
    required("term_id", &proto::messages::evt::TerminalExited::term_id),
    required("term_num", &proto::messages::evt::TerminalExited::term_num),
    optional("exit_code", &proto::messages::evt::TerminalExited::exit_code),
    required("reason", &proto::messages::evt::TerminalExited::reason),
};

template <>
inline constexpr auto record_fields<proto::messages::evt::ExecCommandResult> = FieldTable{
    required("req_tag", &proto::messages::evt::ExecCommandResult::req_tag),
    optional("exit_code", &proto::messages::evt::ExecCommandResult::exit_code),
    required("timed_out", &proto::messages::evt::ExecCommandResult::timed_out),
    required("stdout", &proto::messages::evt::ExecCommandResult::stdout_text),
    required("stderr", &proto::messages::evt::ExecCommandResult::stderr_text),
    required("truncated", &proto::messages::evt::ExecCommandResult::truncated),
    required("duration_ms", &proto::messages::evt::ExecCommandResult::duration_ms),
};

template <>
inline constexpr auto record_fields<proto::messages::evt::LoopbackTunnelOpened> = FieldTable{
    required("tunnel_id", &proto::messages::evt::LoopbackTunnelOpened::tunnel_id),
    required("remote_loopback_port", &proto::messages::evt::LoopbackTunnelOpened::remote_loopback_port),
};

template <>
inline constexpr auto record_fields<proto::messages::evt::LoopbackTunnelData> = FieldTable{
    required("tunnel_id", &proto::messages::evt::LoopbackTunnelData::tunnel_id),
    required("data_base64", &proto::messages::evt::LoopbackTunnelData::data_base64),
    required("eof", &proto::messages::evt::LoopbackTunnelData::eof),
};

template <>
inline constexpr auto record_fields<proto::messages::evt::LoopbackTunnelClosed> = FieldTable{
    required("tunnel_id", &proto::messages::evt::LoopbackTunnelClosed::tunnel_id),
    required("reason", &proto::messages::evt::LoopbackTunnelClosed::reason),
};

template <>
inline constexpr auto record_fields<proto::messages::evt::TcpTunnelOpened> = FieldTable{
    required("stream_id", &proto::messages::evt::TcpTunnelOpened::stream_id),
    optional("resolved_addr", &proto::messages::evt::TcpTunnelOpened::resolved_addr),
};

}  // namespace tavo::json
