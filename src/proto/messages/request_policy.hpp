#pragma once
// What a host asks of a request before it serves it, declared by each request type beside
// its `method` (`static constexpr RequestPolicy policy`): the part of the host that serves
// it, the controller scope it needs and the agent gate it passes. request.hpp gathers the
// declarations into one table by index, so a request added anywhere in the list brings its
// own policy along and shifts no other request's.

#include <cstdint>

namespace tavo::proto::messages {

/// The part of the host that serves a request.
enum class RequestFamily : std::uint8_t {
  session,           // hello and submit_auth: the session's own authentication
  device,            // targets, the stream, apps, the clipboard, the screen, displays, the device
  uploads,           // the three steps of a chunked upload
  files,             // listings, folders, deletes, stats and chunked downloads
  terminals,         // terminal sessions and one-shot commands
  loopback_tunnels,  // tunnels to the host's own loopback services
  tcp_tunnels,       // forwarded TCP connections
};

/// The controller scope a request needs ("desktop_view", ...); `none`: every admitted
/// controller may make it.
enum class RequestScope : std::uint8_t { none, desktop_view, desktop_control, file_transfer, terminal_exec };

/// The agent right ("file_read", ...) a request asks when an agent sent it ("mcp_origin").
/// A refused screen or input right answers "MCP_SCOPE_DENIED"; the others answer with the
/// code their refusal begins with, "PERM_MCP_DISABLED" when it has none.
enum class AgentRight : std::uint8_t { none, file_read, file_write, screen_capture, gui_input, terminal_exec };

/// The host's terminal switch a request needs, by the words of its refusal
/// ("PERM_TERMINAL_DISABLED").
enum class TerminalSwitch : std::uint8_t {
  none,
  terminals,         // the remote terminal service
  commands,          // one-shot commands
  loopback_tunnels,  // loopback tunnels ride on the terminal switch
  tcp_forwarding,    // so does TCP forwarding, which also needs the host's forwarding on
};

/// What the host's screen lock holds back. A screen counts as unlocked when it is not locked
/// or the session verified the lock credential; an unknown lock state counts as locked.
enum class ScreenLockRule : std::uint8_t {
  none,
  agents,             // an agent's request needs a logged-in user and an unlocked screen
  everyone,           // every request needs both; one answer, "HOST_SCREEN_LOCKED"
  login_then_screen,  // every request needs both; no user is "HOST_USER_NOT_LOGGED_IN"
  screen,             // every request needs an unlocked screen; the login is not looked at
};

/// Whose target and origin the gate reads.
enum class GateSubject : std::uint8_t {
  request,  // the request's own `target_id` and `mcp_origin`
  upload,   // the upload being committed: those its init gave; checked by the commit itself
};

/// The checks a request passes before its operation, in this order: the agent right, the
/// terminal switch, the screen lock. The first refusal is the answer.
struct AgentGate {
  AgentRight right = AgentRight::none;
  /// A second right that admits the request too where it asks the host to sleep or
  /// hibernate: what an agent may ask of a headless server with its terminal right. Both
  /// refused, the refusal reads as the first right's.
  AgentRight power_right = AgentRight::none;
  TerminalSwitch terminal = TerminalSwitch::none;
  ScreenLockRule lock = ScreenLockRule::none;
  GateSubject subject = GateSubject::request;
  friend constexpr bool operator==(const AgentGate&, const AgentGate&) = default;
};

struct RequestPolicy {
  RequestFamily family = RequestFamily::device;
  RequestScope scope = RequestScope::none;
  /// A scope that admits the request as well when `scope` is refused.
  RequestScope second_scope = RequestScope::none;
  AgentGate gate{};
  friend constexpr bool operator==(const RequestPolicy&, const RequestPolicy&) = default;
};

/// The gates files ask: an agent's request on a logged-in, unlocked host with the right.
inline constexpr AgentGate kFileReadGate{.right = AgentRight::file_read, .lock = ScreenLockRule::agents};
inline constexpr AgentGate kFileWriteGate{.right = AgentRight::file_write, .lock = ScreenLockRule::agents};

}  // namespace tavo::proto::messages
