/*
 * Tests the HTTP head parser and the upgrade checks on strings alone, without sockets. feed_all()
 * passes a head to the parser in pieces, so results must not depend on where reads happen to
 * split. A head is complete at its blank line, or at the end of the stream through finish(), and
 * only then are path, key and origin taken from it. Request and response parsers are set up by
 * separate factories and report the header limit with different messages.
 */
#include <gtest/gtest.h>

#include <string>

#include "remote/ws/client_connect.hpp"
#include "remote/ws/server_upgrade.hpp"
#include "remote/net/text_util.hpp"

namespace tavo::remote::ws {
namespace {

using namespace net;

/// Feeds `head` in pieces of `step` bytes, then the end of the stream when `eof`.
net::IoResult<std::size_t> feed_all(HttpHeadParser& p, std::string_view head, std::size_t step, bool eof) {
  // Counts the bytes the parser took, which is less than the input when the head ends early.
  std::size_t used = 0;
  while (used < head.size() && !p.done()) {
    // The last piece is cut to what remains: 20 bytes in steps of 7 go in as 7, 7 and 6.
    const auto piece = head.substr(used, std::min(step, head.size() - used));
    auto n = p.feed(net::as_bytes_span(piece));
    if (!n) return std::unexpected(n.error());
    used += *n;
    // A piece taken only in part means the head ended inside it; the rest belongs to whatever
    // follows.
    if (*n < piece.size()) break;
  }
  // finish() is only for a head still open. It completes one without a blank line and is also
  // where an empty stream turns into an error.
  if (eof && !p.done()) {
    if (auto r = p.finish(); !r) return std::unexpected(r.error());
  }
  return used;
}

std::string headers(int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += "X-H" + std::to_string(i) + ": v\r\n";
  return s;
}

TEST(UpgradeRequest, ReadsPathKeyAndOrigin) {
  struct Case {
    std::string head;
    bool eof;
    std::string path;
    // An absent header is nullopt while a header with no value is an empty string, and the cases
    // keep the two apart.
    std::optional<std::string> key, origin;
  };
  // A missing path falls back to "/". Bare line feeds, odd case and spaces around names and values
  // are accepted, a repeated key keeps its last value, and a line without a colon is passed over.
  // 63 headers still fit; the limits test shows 64 refused.
  const Case kCases[] = {
      {"GET /trp HTTP/1.1\r\nSec-WebSocket-Key: k1\r\n\r\n", false, "/trp", "k1", std::nullopt},
      {"GET\r\n\r\n", false, "/", std::nullopt, std::nullopt},
      {"POST /x HTTP/1.0\nsec-websocket-key:k\nOrigin: https://evil.example\n\n", false, "/x", "k",
       "https://evil.example"},
      {"GET / HTTP/1.1\r\n  SEC-WEBSOCKET-KEY  :  spaced  \r\n\r\n", false, "/", "spaced", std::nullopt},
      {"GET / HTTP/1.1\r\nSec-WebSocket-Key:\r\n\r\n", false, "/", "", std::nullopt},
      {"GET / HTTP/1.1\r\nSec-WebSocket-Key: a\r\nSec-WebSocket-Key: b\r\nno colon\r\n\r\n", false,
       "/", "b", std::nullopt},
      // Headers that end with the stream instead of a blank line still count.
      {"GET /late HTTP/1.1\r\nSec-WebSocket-Key: k", true, "/late", "k", std::nullopt},
      {"GET / HTTP/1.1\r\n" + headers(63) + "\r\n", false, "/", std::nullopt, std::nullopt},
  };
  for (const auto& c : kCases) {
    // A step of 1 splits at every position, even between CR and LF; the full size gives the parser
    // the head in one call. Each step needs a fresh parser.
    for (std::size_t step : {std::size_t{1}, std::size_t{7}, c.head.size()}) {
      SCOPED_TRACE(c.head.substr(0, 40) + " step " + std::to_string(step));
      HttpHeadParser p = make_upgrade_request_parser();
      auto used = feed_all(p, c.head, step, c.eof);
      ASSERT_TRUE(used) << used.error().message;
      ASSERT_TRUE(p.done());
      auto r = upgrade_request_of(p);
      ASSERT_TRUE(r);
      EXPECT_EQ(r->path, c.path);
      EXPECT_EQ(r->key, c.key);
      EXPECT_EQ(r->origin, c.origin);
    }
  }
}

TEST(UpgradeRequest, StopsRightAfterTheHead) {
  const std::string head = "GET / HTTP/1.1\r\nSec-WebSocket-Key: k\r\n\r\n";
  // An empty masked text frame: two header bytes and a four-byte mask. The literal is split
  // because "a" to "d" are hex digits and would otherwise extend the \x80 escape.
  const std::string with_frame = head + "\x81\x80" "abcd";
  HttpHeadParser p = make_upgrade_request_parser();
  auto used = p.feed(net::as_bytes_span(with_frame));
  ASSERT_TRUE(used);
  // The six frame bytes stay unconsumed, so the caller can hand them to the connection.
  EXPECT_EQ(*used, head.size());
  EXPECT_TRUE(p.done());
}

TEST(UpgradeRequest, RefusesHeadsOutsideTheLimits) {
  struct Case {
    std::string head;
    bool eof;
    net::IoErrorKind kind;
    std::string error;
  };
  // "GET /" is 5 bytes and CRLF is 2, so 8185 letters bring the line to exactly 8192.
  const std::string line8192 = "GET /" + std::string(8192 - 7, 'a') + "\r\n";
  // An empty stream is an end-of-file error, the others are invalid data. The third case drops the
  // line feed and adds three bytes, making a line of 8194.
  const Case kCases[] = {
      {"", true, net::IoErrorKind::unexpected_eof, "empty HTTP request"},
      {"GET / HTTP/1.1\r\n" + headers(64) + "\r\n", false, net::IoErrorKind::invalid_data,
       "HTTP upgrade header count exceeds limit"},
      {line8192.substr(0, 8191) + "aa\n", false, net::IoErrorKind::invalid_data,
       "HTTP upgrade header line exceeds limit"},
      {std::string(9000, 'G'), false, net::IoErrorKind::invalid_data, "HTTP upgrade header line exceeds limit"},
      {"GET / HTTP/1.1\r\nX: \xff\r\n\r\n", false, net::IoErrorKind::invalid_data, "invalid UTF-8 in HTTP header"},
      {"GET /\xc3 HTTP/1.1\r\n\r\n", false, net::IoErrorKind::invalid_data, "invalid UTF-8 in HTTP header"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.error);
    HttpHeadParser p = make_upgrade_request_parser();
    auto used = feed_all(p, c.head, 5, c.eof);
    net::IoError error;
    // A refusal may come while feeding or only when the request is extracted; the test accepts
    // either place but checks kind and text.
    if (!used) {
      error = used.error();
    } else {
      auto r = upgrade_request_of(p);
      ASSERT_FALSE(r);
      error = r.error();
    }
    EXPECT_EQ(error.kind, c.kind);
    EXPECT_EQ(error.message, c.error);
  }
  // Exactly 8192 bytes with the line feed is accepted.
  HttpHeadParser p = make_upgrade_request_parser();
  // Guards the arithmetic above: with another length the check below would no longer sit on the
  // limit.
  ASSERT_EQ(line8192.size(), 8192u);
  EXPECT_TRUE(feed_all(p, line8192 + "\r\n", 100, false));
  EXPECT_TRUE(p.done());
}

TEST(UpgradeResponse, StatusCodeMustBe101) {
  struct Case {
    std::string_view line;
    bool ok;
  };
  // The code must be the second word and exactly 101, behind an HTTP version. So "1010" fails, and
  // so does a 101 that follows another status.
  constexpr Case kCases[] = {
      {"HTTP/1.1 101 Switching Protocols\r\n", true},
      {"HTTP/1.0 101 OK\r\n", true},
      {"HTTP/1.1 101\r\n", true},
      {"HTTP/1.1 403 Forbidden\r\n", false},
      {"HTTP/1.1 200 101 Switching Protocols\r\n", false},
      {"HTTP/1.1 1010 Nope\r\n", false},
      {"XTTP/1.1 101 Switching\r\n", false},
      {"101\r\n", false},
      {"", false},
  };
  for (const auto& c : kCases) EXPECT_EQ(is_switching_protocols_status(c.line), c.ok) << c.line;
}

TEST(UpgradeResponse, KeepsTheLastAcceptAndCapsHeaders) {
  // Three named headers and 60 fillers make 63, just inside the limit. The second accept value
  // replaces the first and loses its spaces.
  const std::string head =
      "HTTP/1.1 101 Switching Protocols\r\nSEC-WEBSOCKET-ACCEPT: one\r\nx-TaVo-Relay-Caps: {}\r\n"
      "Sec-WebSocket-Accept:  two \r\n" + headers(60) + "\r\n";
  HttpHeadParser p = make_upgrade_response_parser();
  ASSERT_TRUE(feed_all(p, head, 3, false));
  // Looked up in lower case although the head spells the names in mixed case.
  EXPECT_EQ(p.header("sec-websocket-accept"), "two");
  EXPECT_EQ(p.header("x-tavo-relay-caps"), "{}");
  HttpHeadParser q = make_upgrade_response_parser();
  // One header more than above, 64, is refused.
  auto r = feed_all(q, "HTTP/1.1 101 Switching Protocols\r\n" + headers(64) + "\r\n", 64, false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "WebSocket response header count exceeds limit");
}

}  // namespace
}  // namespace tavo::remote::ws
