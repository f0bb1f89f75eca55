// The QR listener's request reader and replies over bytes: routing by the exact request
// line, the declared body length, requests split at every point, and the limits.
#include "app/qr_login/desktop_lan_request.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace tavo::app::desktop_lan_request_tests {
namespace {

using Step = QrRequestReader::Step;

TEST(QrRequestLine, RoutesOnlyExactLines) {
  struct Case {
    std::string_view line;
    QrRoute route;
  };
  constexpr Case kCases[] = {
      {"POST /qr/scan HTTP/1.1", QrRoute::scan},
      {"POST /qr/confirm HTTP/1.1", QrRoute::confirm},
      {"OPTIONS /qr/confirm HTTP/1.1", QrRoute::options},
      {"OPTIONS * HTTP/1.1", QrRoute::options},
      {"POST /qr/scanner HTTP/1.1", QrRoute::not_found},
      {"POST /qr/scan?x=1 HTTP/1.1", QrRoute::not_found},
      {"POST /qr/scan HTTP/1.0", QrRoute::not_found},
      {"POST /qr/scan", QrRoute::not_found},
      {"POST /qr/scan HTTP/1.1 ", QrRoute::not_found},
      {"post /qr/scan HTTP/1.1", QrRoute::not_found},
      {"POST  /qr/scan HTTP/1.1", QrRoute::not_found},
      {"GET /qr/scan HTTP/1.1", QrRoute::not_found},
      {"OPTIONS  HTTP/1.1", QrRoute::not_found},
      {"OPTIONS /a b HTTP/1.1", QrRoute::not_found},
      {"OPTIONS ", QrRoute::not_found},
      {"GET /", QrRoute::not_found},
      {"", QrRoute::not_found},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(route_qr_request_line(c.line), c.route);
  }
}

TEST(QrRequestHead, ReadsTheLastContentLengthOrZero) {
  struct Case {
    std::string_view head;
    std::uint64_t length;
  };
  constexpr Case kCases[] = {
      {"POST / HTTP/1.1\r\nContent-Length: 12\r\n\r\n", 12},
      {"POST / HTTP/1.1\r\ncontent-LENGTH:+7\r\n\r\n", 7},
      {"POST / HTTP/1.1\r\n  Content-Length \t:  9 \r\n\r\n", 9},
      {"POST / HTTP/1.1\nContent-Length: 5\nContent-Length: 3\n\n", 3},
      {"POST / HTTP/1.1\r\nContent-Length: 5\r\nContent-Length: x\r\n\r\n", 0},
      {"POST / HTTP/1.1\r\nContent-Length: 18446744073709551615\r\n\r\n", 18446744073709551615ull},
      {"POST / HTTP/1.1\r\nContent-Length: 18446744073709551616\r\n\r\n", 0},
      {"POST / HTTP/1.1\r\nContent-Length: -1\r\n\r\n", 0},
      {"POST / HTTP/1.1\r\nContent-Length: 1 2\r\n\r\n", 0},
      {"POST / HTTP/1.1\r\nContent-Length: ++1\r\n\r\n", 0},
      {"POST / HTTP/1.1\r\nContent-Length:\r\n\r\n", 0},
      {"POST / HTTP/1.1\r\nX-Content-Length: 4\r\n\r\n", 0},
      {"POST / HTTP/1.1\r\n\r\n", 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.head);
    EXPECT_EQ(declared_qr_body_length(c.head), c.length);
  }
}

TEST(QrReply, IsWrittenByteForByteWithoutCrossOriginHeaders) {
  struct Case {
    std::uint16_t status;
    std::string_view body;
    std::string_view bytes;
  };
  constexpr Case kCases[] = {
      {200, R"({"ok":true})",
       "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 11\r\nConnection: close\r\n\r\n"
       R"({"ok":true})"},
      {204, "", "HTTP/1.1 204 No Content\r\nContent-Type: application/json\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"},
      {400, "x", "HTTP/1.1 400 Bad Request\r\nContent-Type: application/json\r\nContent-Length: 1\r\nConnection: close\r\n\r\nx"},
      {401, "", "HTTP/1.1 401 Unauthorized\r\nContent-Type: application/json\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"},
      {404, "", "HTTP/1.1 404 Not Found\r\nContent-Type: application/json\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"},
      {403, "", "HTTP/1.1 403 Error\r\nContent-Type: application/json\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.status);
    EXPECT_EQ(qr_http_json_reply(c.status, c.body), c.bytes);
  }
}

/// Feeds `bytes` in pieces of `piece` bytes; the last step, and the reader.
Step feed(QrRequestReader& reader, std::string_view bytes, std::size_t piece, bool close_after) {
  Step step = Step::more;
  while (!bytes.empty() && step == Step::more) {
    const std::size_t n = std::min({piece, bytes.size(), reader.space().size()});
    std::memcpy(reader.space().data(), bytes.data(), n);
    bytes.remove_prefix(n);
    step = reader.commit(n);
  }
  if (step == Step::more && close_after) step = reader.peer_closed();
  return step;
}

TEST(QrRequestReader, GivesTheSameRequestHoweverTheBytesArrive) {
  const std::string request = "POST /qr/scan HTTP/1.1\r\nHost: x\r\nContent-Length: 6\r\n\r\n{\"a\":1}trailing";
  for (std::size_t piece = 1; piece <= request.size(); ++piece) {
    SCOPED_TRACE(piece);
    QrRequestReader reader;
    ASSERT_EQ(feed(reader, request, piece, false), Step::ready);
    EXPECT_EQ(reader.request_line(), "POST /qr/scan HTTP/1.1");
    EXPECT_EQ(reader.body(), "{\"a\":1");  // the declared length, not what followed
  }
}

TEST(QrRequestReader, EndsAsEachLimitSays) {
  const std::string head_only_32k(kQrRequestBufferBytes, 'a');
  const std::string fits_exactly = [] {
    std::string head = "POST /qr/scan HTTP/1.1\r\nContent-Length: ";
    const std::size_t body = kQrRequestBufferBytes - head.size() - 5 - 4;  // 5 digits, "\r\n\r\n"
    head += std::to_string(body) + "\r\n\r\n";
    return head + std::string(body, 'b');
  }();
  const std::string one_too_many = [&] {
    std::string r = fits_exactly;
    const auto at = r.find("Content-Length: ") + 16;
    r.replace(at, 5, std::to_string(std::stoul(r.substr(at, 5)) + 1));
    return r;
  }();
  struct Case {
    std::string_view name;
    std::string_view bytes;
    bool close_after;
    Step step;
    std::string_view body;
  };
  const Case kCases[] = {
      {"no head end, then close", "POST /qr/scan HTTP/1.1\r\n", true, Step::drop, ""},
      {"no head end in 32 KiB", head_only_32k, false, Step::drop, ""},
      {"waits for the declared body", "POST /qr/scan HTTP/1.1\r\nContent-Length: 500\r\n\r\n{}", false, Step::more, ""},
      {"a close ends a short body", "POST /qr/scan HTTP/1.1\r\nContent-Length: 500\r\n\r\n{}", true, Step::ready, "{}"},
      {"a length near 2^64", "POST /qr/scan HTTP/1.1\r\nContent-Length: 18446744073709551615\r\n\r\n", false,
       Step::too_long, ""},
      {"one byte beyond the buffer", one_too_many, false, Step::too_long, ""},
      {"exactly the buffer", fits_exactly, false, Step::ready, std::string_view(fits_exactly).substr(fits_exactly.find("\r\n\r\n") + 4)},
      {"no body", "OPTIONS /qr/scan HTTP/1.1\r\n\r\n", false, Step::ready, ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    QrRequestReader reader;
    const Step step = feed(reader, c.bytes, 1000, c.close_after);
    EXPECT_EQ(step, c.step);
    if (step == Step::ready) EXPECT_EQ(reader.body(), c.body);
  }
}

}  // namespace
}  // namespace tavo::app::desktop_lan_request_tests
