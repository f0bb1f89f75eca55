#pragma once
// The web-view shell on Linux: a loopback HTTP server inside the program that a browser
// opens as the application's window. It serves the embedded front-end under the
// content-security policy, carries the command bridge (POST /__tavo/invoke/<name>) and
// pushes events to every open page (GET /__tavo/events, a WebSocket).
//
// Only the page that the program launched may act: it trades the one-time code of the
// printed address for the run's token (POST /__tavo/session) and shows the token on every
// command and on the events socket. Each connection runs on a strand of its own; every
// wait is bounded; each page's event queue has a byte budget; connections that showed no
// token share what the page's own leave free.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "base/result.hpp"

namespace tavo::app::shell {

struct ApplicationContext;

/// A command's answer: JSON, or bytes (sent as application/octet-stream).
using CommandOutput = std::variant<boost::json::value, std::vector<std::uint8_t>>;

/// Runs one application command (a name without the "plugin:" prefix) with its
/// arguments as the page sent them (the request body, unparsed: the handler reads what
/// the command needs, and answers a body that is no JSON object with its own error): none
/// when there is no such command, else its output or its error text (which the page
/// receives exactly). Runs on the calling connection's strand.
using AppCommandHandler = std::function<boost::asio::awaitable<std::optional<Result<CommandOutput>>>(
    std::string name, std::string args, std::string window)>;

struct WebShellOptions {
  AppCommandHandler commands;  // none yet: every application command is unknown
  std::uint16_t port = 0;      // 0: a free port the system picks
  std::size_t max_connections = 64;
  /// Of max_connections, the places only connections that showed the page's token (a
  /// command, the launch code, an events socket) may hold: connections without one take the
  /// rest, the oldest of them giving way to a newcomer, so that any local process holding
  /// many connections open cannot keep the page out.
  std::size_t page_reserved_connections = 16;
  std::chrono::milliseconds head_deadline{10'000};  // a whole request head; also the idle bound
  std::chrono::milliseconds body_deadline{60'000};  // a whole request body
  std::chrono::milliseconds write_timeout{10'000};  // each write to a client
  std::chrono::milliseconds events_auth_deadline{5'000};
  std::chrono::milliseconds events_ping_interval{30'000};
  std::size_t events_queue_max = 4 * 1024 * 1024;   // a page that falls this far behind is cut
  std::chrono::milliseconds launch_code_life{60'000};  // each printed address works this long
  /// The command that gives a new address of the page (new_address_command of
  /// launch_address.hpp), served as text at "/__tavo/new-address"; none when empty.
  std::string new_address_command;
};

/// A running shell. Copies share it; any thread may use it. Drop every copy before the
/// runtime that serves it.
class WebShell {
 public:
  struct State;
  explicit WebShell(std::shared_ptr<State> state) : st_(std::move(state)) {}

  std::uint16_t port() const;
  /// "http://127.0.0.1:PORT": the origin of the page the launch address opens.
  std::string origin() const;
  /// The page origins this server answers to ("http://127.0.0.1:PORT",
  /// "http://localhost:PORT"); the frame socket admits exactly these.
  std::vector<std::string> origins() const;
  /// "http://127.0.0.1:PORT/#code=<fresh one-time code>". Error "SHELL_RANDOM: ...".
  Result<std::string> launch_url();

  /// Sends {"event": event, "payload": payload} to every open page. Never blocks.
  void emit(std::string_view event, const boost::json::value& payload);
  /// Pages whose events socket is open and authenticated.
  std::size_t open_event_pages() const;

  /// Stops accepting and closes the events sockets; requests under way finish.
  void stop();

 private:
  std::shared_ptr<State> st_;
};

/// Decodes the context's front-end, binds 127.0.0.1 and serves on `ex` (a multi-threaded
/// executor is fine: each connection gets a strand). Errors: "ASSET_DECODE: ...",
/// "SHELL_LISTEN: ..." and "SHELL_RANDOM: ...".
Result<WebShell> start_web_shell(boost::asio::any_io_executor ex, const ApplicationContext& context,
                                 WebShellOptions options = {});

/// The first event on every events socket: the page's token was accepted and events
/// follow from here on.
inline constexpr std::string_view kReadyEvent = "__tavo:ready";

}  // namespace tavo::app::shell
