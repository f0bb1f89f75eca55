#pragma once
// What the web shell admits, decided from a request's head before any body is read, and
// the body rules of the JSON endpoints. Pure functions over parsed values, so that every
// rule can be tested and fuzzed without a socket.
//
// The page is reachable by every local process and every website the browser shows, so
// each request must name this server exactly (Host), come from its own origin (Origin,
// required on everything that acts), carry JSON as JSON, and stay within its size.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>

#include "remote/ws/http_head.hpp"

namespace tavo::app::shell {

/// A refusal: the status line's code and the text/plain body the client sees.
struct HttpRefusal {
  int status = 400;
  std::string text;
  friend bool operator==(const HttpRefusal&, const HttpRefusal&) = default;
};

template <class T>
using Gate = std::expected<T, HttpRefusal>;

inline constexpr std::size_t kDefaultBodyMax = 1024 * 1024;
inline constexpr std::size_t kPackageChunkBodyMax = 8 * 1024 * 1024;
inline constexpr std::size_t kImagePasteBodyMax = 40 * 1024 * 1024;
inline constexpr std::size_t kSessionBodyMax = 1024;
inline constexpr std::size_t kCommandNameMax = 128;

inline constexpr std::string_view kTokenHeader = "x-tavo-token";

/// The head of one request as the shell reads it.
struct ShellRequestHead {
  std::string method;
  std::string path;  // decoded form is not applied: the raw path, query removed
  bool http10 = false;
  std::optional<std::string> host, origin, content_type, content_length, transfer_encoding, token,
      connection, upgrade, ws_key;
};

/// The parser for a request head (the headers above are kept, the rest skipped).
remote::ws::HttpHeadParser make_request_head_parser();

/// The request line and kept headers of a finished head. Refusals: 400 for a malformed
/// request line or a second Host or Origin header, 505 for a version other than HTTP/1.0
/// or HTTP/1.1.
Gate<ShellRequestHead> request_head_of(const remote::ws::HttpHeadParser& parser);

/// This server's name: its port, and the two Host forms it answers to.
struct ShellAuthority {
  std::uint16_t port = 0;
  bool host_ok(std::string_view host) const;
  /// "http://" + the request's own Host form: the only Origin admitted.
  bool origin_ok(std::string_view origin, std::string_view host) const;
};

enum class RouteKind { asset, session, invoke, events, new_address };

/// The command that gives a new address of the page, as text: asked by the page when it
/// loads, so that it can say it once its address is used, expired or its program stopped.
inline constexpr std::string_view kNewAddressPath = "/__tavo/new-address";

struct Route {
  RouteKind kind = RouteKind::asset;
  std::string command;          // invoke: the decoded command name
  std::size_t body_max = 0;     // session and invoke: the largest body admitted
  std::size_t body_length = 0;  // session and invoke: Content-Length
};

/// Where a request goes, or why it is refused: Host (421), Origin (403), method (405),
/// content type (415), length (411, 413), transfer coding (501), upgrade form (400),
/// unknown "/__tavo/" path (404), malformed command name (400). The token is checked by
/// the caller (it differs by route).
Gate<Route> route_request(const ShellRequestHead& head, const ShellAuthority& authority);

/// The largest body the command admits.
std::size_t body_limit_for(std::string_view command);

/// A command name from its path segment: percent-decoded, 1..128 characters of
/// [A-Za-z0-9_:|-]. None otherwise.
std::optional<std::string> decode_command_name(std::string_view segment);

/// The JSON object of an invoke body (an empty body is an empty object). Refusal 400:
/// "INVALID_ARGUMENT: the body is not a JSON object" and the parser's reason.
Gate<boost::json::object> read_json_object_body(std::string_view body);

/// The launch code of a session body {"code": "..."}; refusal 400 otherwise.
Gate<std::string> read_session_body(std::string_view body);

/// The token of the events socket's first message {"token": "..."} (at most 512 bytes of
/// text); none otherwise.
std::optional<std::string> token_of_first_event_message(std::string_view text);
inline constexpr std::size_t kEventsAuthMessageMax = 512;

}  // namespace tavo::app::shell
