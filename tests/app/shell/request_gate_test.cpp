// What the shell admits from a request's head and body, before anything runs.
#include <gtest/gtest.h>

#include "app/shell/request_gate.hpp"
#include "remote/net/text_util.hpp"

namespace tavo::app::shell {
namespace {

// Builds a head that route_request admits for a command path, so that a test can spoil one field
// and know that this field caused the refusal. The length "2" is that of the body {}, though no
// body is needed to judge a head.
ShellRequestHead post(std::string path) {
  ShellRequestHead h;
  h.method = "POST";
  h.path = std::move(path);
  h.host = "127.0.0.1:4000";
  h.origin = "http://127.0.0.1:4000";
  h.content_type = "application/json";
  h.content_length = "2";
  return h;
}

// One change to a good head and the status it must lead to. The edit is a plain function pointer,
// so the lambdas in the table cannot capture anything.
struct GateCase {
  std::string_view name;
  void (*edit)(ShellRequestHead&);
  int status;  // 0: admitted
};

// The statuses also fix the order of the checks. A Host on port 4001 no longer agrees with the
// Origin either, yet the answer is 421 and not 403, so Host is judged first. In "mixed forms" both
// names are good by themselves, but the Origin must use the same form as the Host. The limit of 1
// MiB is 1048576, so 1048577 is the first length refused, and a length too big for 64 bits must
// also end as 413, not wrap round to a small number or count as malformed.
const GateCase kInvokeCases[] = {
    {"as sent", [](ShellRequestHead&) {}, 0},
    {"localhost form", [](ShellRequestHead& h) { h.host = "localhost:4000"; h.origin = "http://localhost:4000"; }, 0},
    {"json with charset", [](ShellRequestHead& h) { h.content_type = "application/json; charset=UTF-8"; }, 0},
    {"no Host", [](ShellRequestHead& h) { h.host.reset(); }, 421},
    {"other port", [](ShellRequestHead& h) { h.host = "127.0.0.1:4001"; }, 421},
    {"rebound name", [](ShellRequestHead& h) { h.host = "evil.example:4000"; }, 421},
    {"bare address", [](ShellRequestHead& h) { h.host = "127.0.0.1"; }, 421},
    {"no Origin", [](ShellRequestHead& h) { h.origin.reset(); }, 403},
    {"foreign Origin", [](ShellRequestHead& h) { h.origin = "http://evil.example"; }, 403},
    {"other loopback port", [](ShellRequestHead& h) { h.origin = "http://127.0.0.1:4001"; }, 403},
    {"null Origin", [](ShellRequestHead& h) { h.origin = "null"; }, 403},
    {"mixed forms", [](ShellRequestHead& h) { h.origin = "http://localhost:4000"; }, 403},
    {"https Origin", [](ShellRequestHead& h) { h.origin = "https://127.0.0.1:4000"; }, 403},
    {"GET", [](ShellRequestHead& h) { h.method = "GET"; }, 405},
    {"OPTIONS", [](ShellRequestHead& h) { h.method = "OPTIONS"; }, 405},
    {"form post", [](ShellRequestHead& h) { h.content_type = "application/x-www-form-urlencoded"; }, 415},
    {"text post", [](ShellRequestHead& h) { h.content_type = "text/plain"; }, 415},
    {"no type", [](ShellRequestHead& h) { h.content_type.reset(); }, 415},
    {"other charset", [](ShellRequestHead& h) { h.content_type = "application/json; charset=latin1"; }, 415},
    {"no length", [](ShellRequestHead& h) { h.content_length.reset(); }, 411},
    {"chunked", [](ShellRequestHead& h) { h.transfer_encoding = "chunked"; }, 501},
    {"signed length", [](ShellRequestHead& h) { h.content_length = "+2"; }, 400},
    {"length over 1 MiB", [](ShellRequestHead& h) { h.content_length = "1048577"; }, 413},
    {"huge length", [](ShellRequestHead& h) { h.content_length = "99999999999999999999999"; }, 413},
    {"bad name", [](ShellRequestHead& h) { h.path = "/__tavo/invoke/a%2Fb"; }, 400},
    {"empty name", [](ShellRequestHead& h) { h.path = "/__tavo/invoke/"; }, 400},
    {"cut escape", [](ShellRequestHead& h) { h.path = "/__tavo/invoke/a%7"; }, 400},
};

TEST(RouteRequest, InvokeNeedsHostOriginJsonAndALength) {
  const ShellAuthority authority{4000};
  for (const auto& c : kInvokeCases) {
    SCOPED_TRACE(c.name);
    // The command name arrives percent-encoded and is compared decoded below: %3A becomes a colon
    // and %7C a bar, which gives plugin:app|version.
    auto h = post("/__tavo/invoke/plugin%3Aapp%7Cversion");
    c.edit(h);
    const auto r = route_request(h, authority);
    if (c.status == 0) {
      // Fatal on purpose: the lines after it dereference the result, which holds no route when the
      // head was refused.
      ASSERT_TRUE(r) << r.error().text;
      EXPECT_EQ(r->kind, RouteKind::invoke);
      EXPECT_EQ(r->command, "plugin:app|version");
      EXPECT_EQ(r->body_length, 2u);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().status, c.status) << r.error().text;
    }
  }
}

TEST(RouteRequest, LargerBodiesOnlyForTheCommandsThatNeedThem) {
  const ShellAuthority authority{4000};
  struct Case {
    std::string_view command;
    std::size_t length;
    bool ok;
  };
  // The limits are inclusive: a body of exactly the maximum passes and one byte more does not.
  // Only the declared length is set, so the refusal comes from the head before a body has to be
  // read.
  constexpr Case kCases[] = {{"get_ui_preferences", kDefaultBodyMax, true},
                             {"get_ui_preferences", kDefaultBodyMax + 1, false},
                             {"stage_local_package_chunk", kPackageChunkBodyMax, true},
                             {"stage_local_package_chunk", kPackageChunkBodyMax + 1, false},
                             {"paste_image_to_remote_terminal", kImagePasteBodyMax, true},
                             {"paste_image_to_remote_terminal", kImagePasteBodyMax + 1, false}};
  for (const auto& c : kCases) {
    auto h = post("/__tavo/invoke/" + std::string(c.command));
    h.content_length = std::to_string(c.length);
    EXPECT_EQ(route_request(h, authority).has_value(), c.ok) << c.command << " " << c.length;
  }
  auto s = post("/__tavo/session");
  // The session path has a limit of its own, checked here one byte above it.
  s.content_length = std::to_string(kSessionBodyMax + 1);
  EXPECT_EQ(route_request(s, authority).error().status, 413);
}

TEST(RouteRequest, AssetsEventsAndTheShellsOwnPaths) {
  const ShellAuthority authority{4000};
  // No Origin is set, unlike in post(): a plain page load sends none, so assets have to be served
  // without it. An Origin that is present must still be the shell's own.
  ShellRequestHead get;
  get.method = "GET";
  get.host = "127.0.0.1:4000";
  struct Case {
    std::string_view path;
    std::optional<std::string_view> origin;
    int status;  // 0: admitted
  };
  // An unknown name under /__tavo/ is 404 and a known one with the wrong method is 405. The events
  // path without an Origin is 403 even though the upgrade is missing too, so the Origin is judged
  // before the upgrade.
  const Case kCases[] = {
      {"/", std::nullopt, 0},
      {"/assets/x.js", "http://127.0.0.1:4000", 0},
      {"/assets/x.js", "http://evil.example", 403},
      {"/__tavo/bridge.js", std::nullopt, 0},
      {"/__tavo/new-address", std::nullopt, 0},
      {"/__tavo/new-address", "http://evil.example", 403},
      {"/__tavo/unknown", std::nullopt, 404},
      {"/__tavo/invoke/x", std::nullopt, 405},
      {"/__tavo/events", std::nullopt, 403},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.path);
    auto h = get;
    h.path = std::string(c.path);
    if (c.origin) h.origin = std::string(*c.origin);
    const auto r = route_request(h, authority);
    if (c.status == 0) {
      EXPECT_TRUE(r);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().status, c.status);
    }
  }
  auto command = get;
  command.path = "/__tavo/new-address";
  EXPECT_EQ(route_request(command, authority)->kind, RouteKind::new_address);
  command.method = "POST";
  EXPECT_EQ(route_request(command, authority).error().status, 405);
  // The events head is completed step by step: with the Origin right the answer moves from 403 to
  // 400, and with the upgrade and its key it is admitted.
  auto events = get;
  events.path = "/__tavo/events";
  events.origin = "http://127.0.0.1:4000";
  EXPECT_EQ(route_request(events, authority).error().status, 400);  // no upgrade
  events.upgrade = "websocket";
  events.ws_key = "dGhlIHNhbXBsZSBub25jZQ==";
  EXPECT_EQ(route_request(events, authority)->kind, RouteKind::events);
}

TEST(RequestHead, ReadsTheRequestLineStrictly) {
  struct Case {
    std::string_view head;
    int status;  // 0: read
  };
  // Header names are compared without regard to case, and a space before the colon does not hide a
  // repeat. Other headers such as X-A may come twice. A head without a Host is still read here;
  // refusing it with 421 is the work of route_request.
  constexpr Case kCases[] = {
      {"GET / HTTP/1.1\r\nHost: a\r\n\r\n", 0},
      {"GET /x?y=1 HTTP/1.0\r\n\r\n", 0},
      {"GET / HTTP/2.0\r\n\r\n", 505},
      {"GET  / HTTP/1.1\r\n\r\n", 400},
      {"GET / HTTP/1.1 x\r\n\r\n", 400},
      {"GET x HTTP/1.1\r\n\r\n", 400},
      {"\r\n\r\n", 400},
      // one Host and at most one Origin, in whatever spelling they come twice
      {"GET / HTTP/1.1\r\nHost: a\r\nhost: b\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nHost: a\r\nHOST : a\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nHost: a\r\nOrigin: http://a\r\nOrigin: http://a\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nHost: a\r\nX-A: 1\r\nX-A: 2\r\n\r\n", 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.head);
    auto parser = make_request_head_parser();
    // The parser takes in even the malformed heads without an error. The verdict and its status
    // come from request_head_of.
    ASSERT_TRUE(parser.feed(remote::net::as_bytes_span(c.head)));
    const auto h = request_head_of(parser);
    if (c.status == 0) {
      ASSERT_TRUE(h);
      // The query is cut off, so /x?y=1 is routed by its path alone.
      EXPECT_EQ(h->path.find('?'), std::string::npos);
    } else {
      ASSERT_FALSE(h);
      EXPECT_EQ(h.error().status, c.status);
    }
  }
}

TEST(RequestBodies, InvokeTakesAnObjectAndSessionTakesACode) {
  // An empty body counts as an object without members, so a command without arguments may send
  // nothing. The text null gets no such treatment and is refused below.
  EXPECT_TRUE(read_json_object_body("")->empty());
  EXPECT_EQ(read_json_object_body(R"({"a":1})")->at("a").as_int64(), 1);
  for (std::string_view bad : {"[]", "1", "\"x\"", "{", "{\"a\":1} x", "null"}) {
    const auto r = read_json_object_body(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().status, 400);
    EXPECT_TRUE(r.error().text.starts_with("INVALID_ARGUMENT: ")) << r.error().text;
  }
  EXPECT_EQ(read_session_body(R"({"code":"abc"})"), "abc");
  // The session body is matched exactly: one string member named code, and an extra member is
  // enough to refuse it.
  for (std::string_view bad : {R"({})", R"({"code":1})", R"({"code":"a","x":1})", "[]"})
    EXPECT_FALSE(read_session_body(bad)) << bad;
  EXPECT_EQ(token_of_first_event_message(R"({"token":"t"})"), "t");
  EXPECT_EQ(token_of_first_event_message(R"({"token":1})"), std::nullopt);
  // This message is well formed and its token is a string, so it is the length that makes it count
  // as no token.
  EXPECT_EQ(token_of_first_event_message(R"({"token":")" + std::string(600, 'a') + "\"}"), std::nullopt);
}

}  // namespace
}  // namespace tavo::app::shell
