/*
 * Decides from a parsed request head whether the shell serves the request, and reads the small
 * JSON bodies. request_head_of() turns a finished parser into a ShellRequestHead, and
 * route_request() checks that against the ShellAuthority and yields a Route or an HttpRefusal. The
 * checks run in a fixed order, Host before Origin and both before the path, because the later ones
 * build on the earlier. No function here keeps state or reads from a socket; the caller reads the
 * body afterwards, using the length and limit in the Route.
 */
#include "app/shell/request_gate.hpp"

#include <boost/json/parse.hpp>

#include <charconv>

#include "base/utf8.hpp"

namespace tavo::app::shell {
namespace {

HttpRefusal refuse(int status, std::string text) { return {status, std::move(text)}; }
std::unexpected<HttpRefusal> refused(int status, std::string text) {
  return std::unexpected(refuse(status, std::move(text)));
}

bool is_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == ':' ||
         c == '|' || c == '-';
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "application/json" with at most a charset parameter of utf-8.
bool is_json_type(std::string_view value) {
  // Without a semicolon the position is npos and substr() yields the whole value. Everything after
  // the first semicolon is compared as one parameter, so a second parameter makes the type fail.
  const std::size_t semi = value.find(';');
  if (!ascii_iequals(trim_white_space(value.substr(0, semi)), "application/json")) return false;
  if (semi == std::string_view::npos) return true;
  const std::string param = ascii_lower(trim_white_space(value.substr(semi + 1)));
  return param == "charset=utf-8" || param == "charset=\"utf-8\"";
}

Gate<std::size_t> body_length(const ShellRequestHead& head, std::size_t max) {
  // Content-Length is the one way a body is measured here, so a coded body is refused before the
  // length is looked at.
  if (head.transfer_encoding) return refused(501, "transfer codings are not accepted");
  if (!head.content_length) return refused(411, "Content-Length required");
  const std::string_view s = *head.content_length;
  std::size_t n = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  // from_chars takes neither a plus sign nor leading white space, and it stops at the first other
  // character: "12a" parses as 12 but ends before the "a", which the end check catches.
  if (s.empty() || ec != std::errc{} || end != s.data() + s.size()) {
    // Digits too many for size_t are a body that is too large, not a malformed number, hence 413.
    if (ec == std::errc::result_out_of_range) return refused(413, "body too large");
    return refused(400, "malformed Content-Length");
  }
  if (n > max) return refused(413, "body too large");
  return n;
}

}  // namespace

remote::ws::HttpHeadParser make_request_head_parser() {
  return remote::ws::HttpHeadParser({"host", "origin", "content-type", "content-length", "transfer-encoding",
                                     std::string(kTokenHeader), "connection", "upgrade", "sec-websocket-key"},
                                    "HTTP header count exceeds limit");
}

Gate<ShellRequestHead> request_head_of(const remote::ws::HttpHeadParser& parser) {
  std::string_view line = parser.first_line();
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  const std::size_t sp1 = line.find(' ');
  // A missing first space is passed on as npos, so that one test covers both. In "GET /a HTTP/1.1"
  // the spaces are at 3 and 6, which makes the target two characters long; a third space is
  // refused.
  const std::size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos || line.find(' ', sp2 + 1) != std::string_view::npos)
    return refused(400, "malformed request line");
  ShellRequestHead h;
  h.method = std::string(line.substr(0, sp1));
  const std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  const std::string_view version = line.substr(sp2 + 1);
  if (h.method.empty() || target.empty() || target[0] != '/') return refused(400, "malformed request line");
  if (version == "HTTP/1.0") h.http10 = true;
  else if (version != "HTTP/1.1") return refused(505, "HTTP version not supported");
  // Cuts at whichever of the two marks comes first: "/a?b#c" becomes "/a". Without either, the
  // whole target is kept.
  h.path = std::string(target.substr(0, target.find_first_of("?#")));
  // Each names one thing: which of two to believe is the client's guess, and another
  // reader on the way could have believed the other.
  if (parser.count("host") > 1) return refused(400, "more than one Host header");
  if (parser.count("origin") > 1) return refused(400, "more than one Origin header");
  // Copies the value, so that the head does not depend on the parser's storage; a header that did
  // not come stays nullopt, distinct from an empty one.
  auto keep = [&](std::string_view name) -> std::optional<std::string> {
    if (auto v = parser.header(name)) return std::string(*v);
    return std::nullopt;
  };
  h.host = keep("host");
  h.origin = keep("origin");
  h.content_type = keep("content-type");
  h.content_length = keep("content-length");
  h.transfer_encoding = keep("transfer-encoding");
  h.token = keep(kTokenHeader);
  h.connection = keep("connection");
  h.upgrade = keep("upgrade");
  h.ws_key = keep("sec-websocket-key");
  return h;
}

bool ShellAuthority::host_ok(std::string_view host) const {
  const std::string p = ":" + std::to_string(port);
  // An exact match: the port must be written out and "LOCALHOST" is not taken for "localhost".
  return host == "127.0.0.1" + p || host == "localhost" + p;
}

bool ShellAuthority::origin_ok(std::string_view origin, std::string_view host) const {
  return host_ok(host) && origin.size() == host.size() + 7 && origin.starts_with("http://") &&
         origin.substr(7) == host;
}

std::size_t body_limit_for(std::string_view command) {
  if (command == "stage_local_package_chunk") return kPackageChunkBodyMax;
  if (command == "paste_image_to_remote_terminal") return kImagePasteBodyMax;
  return kDefaultBodyMax;
}

std::optional<std::string> decode_command_name(std::string_view segment) {
  std::string out;
  for (std::size_t i = 0; i < segment.size(); ++i) {
    char c = segment[i];
    if (c == '%') {
      // Both digits must lie inside the segment: "%4" has size 2, so at i = 0 the test 2 >= 2
      // refuses it, while "%41" passes.
      if (i + 2 >= segment.size()) return std::nullopt;
      const int hi = hex_value(segment[i + 1]);
      const int lo = hex_value(segment[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      // "%7C" gives 7 * 16 + 12 = 124, the character "|". The decoded character goes through the
      // same name check as a plain one, so "%2F" cannot bring in a slash.
      c = static_cast<char>(hi * 16 + lo);
      i += 2;
    }
    if (!is_name_char(c)) return std::nullopt;
    out.push_back(c);
    if (out.size() > kCommandNameMax) return std::nullopt;
  }
  if (out.empty()) return std::nullopt;
  return out;
}

Gate<Route> route_request(const ShellRequestHead& head, const ShellAuthority& authority) {
  // Comes first because the Origin check below dereferences the Host.
  if (!head.host || !authority.host_ok(*head.host)) return refused(421, "unknown Host");
  // A browser sends Origin with every cross-origin request and with every POST and
  // WebSocket; where it is present it must be ours.
  if (head.origin && !authority.origin_ok(*head.origin, *head.host)) return refused(403, "foreign Origin");
  const std::string_view path = head.path;
  constexpr std::string_view kShell = "/__tavo/";
  if (path == "/__tavo/events") {
    if (head.method != "GET") return refused(405, "method not allowed");
    if (!head.origin) return refused(403, "Origin required");
    // ws_key is required here, so the caller may dereference it for an events route.
    if (!head.upgrade || !ascii_iequals(*head.upgrade, "websocket") || !head.ws_key)
      return refused(400, "WebSocket upgrade required");
    return Route{.kind = RouteKind::events};
  }
  if (path == "/__tavo/session" || path.starts_with("/__tavo/invoke/")) {
    if (head.method != "POST") return refused(405, "method not allowed");
    if (!head.origin) return refused(403, "Origin required");
    if (!head.content_type || !is_json_type(*head.content_type))
      return refused(415, "Content-Type must be application/json");
    Route r;
    if (path == "/__tavo/session") {
      r.kind = RouteKind::session;
      r.body_max = kSessionBodyMax;
    } else {
      auto name = decode_command_name(path.substr(std::string_view("/__tavo/invoke/").size()));
      if (!name) return refused(400, "malformed command name");
      r.kind = RouteKind::invoke;
      // The limit is looked up before the name is moved into the route.
      r.body_max = body_limit_for(*name);
      r.command = std::move(*name);
    }
    // The length is held against this route's own limit, so a body that is too large is refused
    // before a byte of it is read.
    auto n = body_length(head, r.body_max);
    if (!n) return std::unexpected(std::move(n.error()));
    r.body_length = *n;
    return r;
  }
  if (head.method != "GET" && head.method != "HEAD") return refused(405, "method not allowed");
  if (path == kNewAddressPath) return Route{.kind = RouteKind::new_address};
  // The bridge script is an asset; every other shell path is a miss, never the page.
  if (path.starts_with(kShell) && path != "/__tavo/bridge.js") return refused(404, "not found");
  return Route{.kind = RouteKind::asset};
}

Gate<boost::json::object> read_json_object_body(std::string_view body) {
  // A body of white space alone counts as empty too; the parser would report it as an error.
  if (trim_white_space(body).empty()) return boost::json::object{};
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(body, ec);
  if (ec) return refused(400, "INVALID_ARGUMENT: the body is not a JSON object: " + ec.message());
  if (!v.is_object()) return refused(400, "INVALID_ARGUMENT: the body is not a JSON object");
  return std::move(v.get_object());
}

Gate<std::string> read_session_body(std::string_view body) {
  auto o = read_json_object_body(body);
  if (!o) return std::unexpected(std::move(o.error()));
  const auto* code = o->if_contains("code");
  // The size test refuses any member beside "code".
  if (code == nullptr || !code->is_string() || o->size() != 1)
    return refused(400, "INVALID_ARGUMENT: expected {\"code\": \"...\"}");
  return std::string(code->get_string());
}

std::optional<std::string> token_of_first_event_message(std::string_view text) {
  // Checked before parsing, so that a text of any length costs no parse.
  if (text.size() > kEventsAuthMessageMax) return std::nullopt;
  boost::system::error_code ec;
  const boost::json::value v = boost::json::parse(text, ec);
  if (ec || !v.is_object()) return std::nullopt;
  const auto* t = v.get_object().if_contains("token");
  // Other members are ignored here, unlike in a session body.
  if (t == nullptr || !t->is_string()) return std::nullopt;
  return std::string(t->get_string());
}

}  // namespace tavo::app::shell
