#include "app/mcp/request_reader.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tavo::app::mcp {
namespace {

std::string describe(const Result<ParsedHttpIncoming>& outcome) {
  if (!outcome) return "error: " + outcome.error();
  return std::visit(
      [](const auto& o) -> std::string {
        using T = std::decay_t<decltype(o)>;
        if constexpr (std::is_same_v<T, McpHttpClosed>) {
          return "closed";
        } else if constexpr (std::is_same_v<T, McpHttpMalformed>) {
          return "malformed: " + std::string(o.code);
        } else if constexpr (std::is_same_v<T, McpHttpTooLarge>) {
          return "too large: " + o.message + " sid=" + o.session_id.value_or("-");
        } else {
          const auto opt = [](const std::optional<std::string>& v) { return v ? "[" + *v + "]" : std::string("-"); };
          return o.method + " " + o.path + " host=" + opt(o.host) + " origin=" + opt(o.origin) + " token=" +
                 opt(o.bearer_token) + " sid=" + opt(o.session_id) + " nonce=" + opt(o.health_nonce) +
                 (o.one_time_pin ? " pin=" + opt(o.one_time_pin) : std::string()) + " dup=" + (o.duplicate_host_or_origin ? "1" : "0") + " body=" + std::to_string(o.body.size()) + ":" +
                 o.body.substr(0, 16);
        }
      },
      *outcome);
}

// The outcome of `input` fed in pieces of at most `piece` bytes (0: whole), then its end.
std::string read_in_pieces(std::string_view input, std::size_t piece) {
  McpHttpRequestReader reader;
  const std::size_t step = piece == 0 ? std::max<std::size_t>(input.size(), 1) : piece;
  for (std::size_t at = 0; at < input.size(); at += step) {
    if (auto outcome = reader.feed(input.substr(at, step))) return describe(*outcome);
  }
  return describe(reader.finish());
}

// The same split once at `split`.
std::string read_split(std::string_view input, std::size_t split) {
  McpHttpRequestReader reader;
  if (auto outcome = reader.feed(input.substr(0, split))) return describe(*outcome);
  if (auto outcome = reader.feed(input.substr(split))) return describe(*outcome);
  return describe(reader.finish());
}

std::string headers(std::size_t n, std::string_view line) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out.append(line);
  return out;
}

struct Case {
  std::string name;
  std::string input;
  std::string outcome;
};

std::vector<Case> cases() {
  const std::string head = "POST /mcp HTTP/1.1\r\n";
  std::vector<Case> c = {
      {"nothing", "", "closed"},
      {"blank line", "\r\n", "malformed: EMPTY_REQUEST_LINE"},
      {"method alone", "GET\r\n\r\n", "GET / host=- origin=- token=- sid=- nonce=- dup=0 body=0:"},
      {"partial line at the end", "GET /healthz",
       "GET /healthz host=- origin=- token=- sid=- nonce=- dup=0 body=0:"},
      {"fields", "POST /mcp?x HTTP/1.1\r\nHOST:  127.0.0.1:1 \r\norigin: null\r\nAuthorization: bearer  tok1 \r\n"
                 "Mcp-Session-Id: ab c/_9\r\nTavo-Health-Nonce: 0123456789abcdefABCDEF0123456789\r\nno colon here\r\n"
                 "Content-Length: +4\r\n\r\nbody",
       "POST /mcp?x host=[127.0.0.1:1] origin=[null] token=[tok1] sid=[abc_9] nonce=[0123456789abcdefABCDEF0123456789] "
       "dup=0 body=4:body"},
      {"BEARER is no bearer", "GET / x\r\nAuthorization: BEARER t\r\n\r\n",
       "GET / host=- origin=- token=- sid=- nonce=- dup=0 body=0:"},
      {"short nonce", "GET / x\r\nTavo-Health-Nonce: 0123\r\n\r\n",
       "GET / host=- origin=- token=- sid=- nonce=- dup=0 body=0:"},
      {"session id of nothing usable", "GET / x\r\nMcp-Session-Id: /// \r\n\r\n",
       "GET / host=- origin=- token=- sid=- nonce=- dup=0 body=0:"},
      {"two hosts", "GET / x\r\nHost: a\r\nHost: b\r\n\r\n", "GET / host=[b] origin=- token=- sid=- nonce=- dup=1 body=0:"},
      {"two origins", "GET / x\r\nOrigin: a\r\norigin: a\r\n\r\n", "GET / host=- origin=[a] token=- sid=- nonce=- dup=1 body=0:"},
      {"a GET keeps no body", "GET /mcp x\r\nContent-Length: 5\r\n\r\nhello",
       "GET /mcp host=- origin=- token=- sid=- nonce=- dup=0 body=0:"},
      {"lower-case post is no POST", "post /mcp x\r\nContent-Length: 5\r\n\r\nhello",
       "post /mcp host=- origin=- token=- sid=- nonce=- dup=0 body=0:"},
      {"-0", head + "Content-Length: -0\r\n\r\n", "malformed: INVALID_CONTENT_LENGTH"},
      {"empty length", head + "Content-Length:\r\n\r\n", "malformed: INVALID_CONTENT_LENGTH"},
      {"1e3", head + "content-length: 1e3\r\n\r\n", "malformed: INVALID_CONTENT_LENGTH"},
      {"lone +", head + "Content-Length: +\r\n\r\n", "malformed: INVALID_CONTENT_LENGTH"},
      {"overflow", head + "Content-Length: 18446744073709551616\r\n\r\n", "malformed: INVALID_CONTENT_LENGTH"},
      {"body cut short", head + "Content-Length: 10\r\n\r\nabc", "error: HTTP body ended early"},
      {"512 KiB and one", head + "Mcp-Session-Id: s1\r\nContent-Length: 524289\r\n\r\n",
       "too large: MCP request exceeds 512 KiB hard limit sid=s1"},
      {"chunked", head + "Transfer-Encoding: gzip, Chunked\r\nContent-Length: 1\r\n\r\n4;ext=1\r\nab\r\n\r\n\r\n3\r\nc\r\n\r\n0\r\nX-T: 1\r\n\r\n",
       "POST /mcp host=- origin=- token=- sid=- nonce=- dup=0 body=7:ab\r\nc\r\n"},
      {"chunked without a last chunk", head + "Transfer-Encoding: chunked\r\n\r\n2\r\nok",
       "POST /mcp host=- origin=- token=- sid=- nonce=- dup=0 body=2:ok"},
      {"chunked size +a", head + "Transfer-Encoding: chunked\r\n\r\n+A\r\n0123456789\r\n0\r\n\r\n",
       "POST /mcp host=- origin=- token=- sid=- nonce=- dup=0 body=10:0123456789"},
      {"bad chunk size", head + "Transfer-Encoding: chunked\r\n\r\n-1\r\n", "error: invalid chunk size"},
      {"chunk size 0x", head + "Transfer-Encoding: chunked\r\n\r\n0x10\r\n", "error: invalid chunk size"},
      {"chunks over 512 KiB", head + "Mcp-Session-Id: s2\r\nTransfer-Encoding: chunked\r\n\r\n80000\r\n" +
                                  std::string(0x80000, 'x') + "\r\n1\r\n",
       "too large: MCP request exceeds 512 KiB hard limit sid=s2"},
      {"a huge chunk size", head + "Transfer-Encoding: chunked\r\n\r\nffffffffffffffff\r\n",
       "too large: MCP request exceeds 512 KiB hard limit sid=-"},
      {"32 trailers", head + "Transfer-Encoding: chunked\r\n\r\n0\r\n" + headers(32, "T: 1\r\n") + "\r\n",
       "POST /mcp host=- origin=- token=- sid=- nonce=- dup=0 body=0:"},
      {"33 trailers", head + "Transfer-Encoding: chunked\r\n\r\n0\r\n" + headers(33, "T: 1\r\n") + "\r\n",
       "error: too many chunked trailer lines"},
      {"chunk-size line of 257 bytes", head + "Transfer-Encoding: chunked\r\n\r\n" + std::string(255, '0') + "\r\n",
       "error: HTTP line exceeds maximum byte bound"},
      {"request line of 4096 bytes", "GET /" + std::string(4087, 'a') + " x\r\n\r\n",
       "GET /" + std::string(4087, 'a') + " host=- origin=- token=- sid=- nonce=- dup=0 body=0:"},
      {"request line of 4097 bytes", "GET /" + std::string(4088, 'a') + " x\r\n\r\n",
       "error: HTTP line exceeds maximum byte bound"},
      {"64 header lines", "GET / x\r\n" + headers(64, "nocolon\r\n") + "\r\n",
       "GET / host=- origin=- token=- sid=- nonce=- dup=0 body=0:"},
      {"65 header lines", "GET / x\r\n" + headers(65, "nocolon\r\n") + "\r\n", "malformed: HEADERS_TOO_LARGE"},
      {"not UTF-8", "GET / x\r\nX: \xff\r\n\r\n", "error: invalid UTF-8 in HTTP line"},
      // Which of two tokens counts is no question the gateway answers.
      {"two authorizations", "POST /mcp x\r\nAuthorization: Bearer a\r\nauthorization: Bearer a\r\n\r\n",
       "malformed: DUPLICATE_AUTHORIZATION"},
      {"a bearer and another scheme", "GET / x\r\nAuthorization: Basic eA==\r\nAuthorization: Bearer t\r\n\r\n",
       "malformed: DUPLICATE_AUTHORIZATION"},
      {"one-time PIN", "GET / x\r\nTavo-One-Time-Pin: a\r\ntavo-one-time-pin:  eyJ9 \r\n\r\n",
       "GET / host=- origin=- token=- sid=- nonce=- pin=[eyJ9] dup=0 body=0:"},
  };
  // A head of exactly 16,384 bytes before its blank line is too large; a line past the
  // budget is a line error.
  const std::string request = "GET / x\r\n";  // 9 bytes
  const std::string filler = "X: " + std::string(16'384 - 9 - 2 - 3, 'y') + "\r\n";
  c.push_back({"head of 16,384 bytes", request + filler + "\r\n", "malformed: HEADERS_TOO_LARGE"});
  c.push_back({"header past the budget", request + "X: " + std::string(16'384 - 9 - 3, 'y') + "\r\n\r\n",
               "error: HTTP line exceeds maximum byte bound"});
  c.push_back({"512 KiB", head + "Content-Length: 524288\r\n\r\n" + std::string(524'288, 'b'),
               "POST /mcp host=- origin=- token=- sid=- nonce=- dup=0 body=524288:bbbbbbbbbbbbbbbb"});
  return c;
}

TEST(McpRequestReader, OutcomesWholeAndByteByByte) {
  for (const auto& c : cases()) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(read_in_pieces(c.input, 0), c.outcome);
    EXPECT_EQ(read_in_pieces(c.input, 1), c.outcome);
    EXPECT_EQ(read_in_pieces(c.input, 8192), c.outcome);
  }
}

TEST(McpRequestReader, EverySplitOfShortRequestsReadsAlike) {
  for (const auto& c : cases()) {
    if (c.input.size() > 600) continue;
    SCOPED_TRACE(c.name);
    for (std::size_t split = 0; split <= c.input.size(); ++split) EXPECT_EQ(read_split(c.input, split), c.outcome) << split;
  }
}

TEST(McpRequestReader, TheOutcomeComesOnceAndLaterBytesAreNotRead) {
  McpHttpRequestReader reader;
  const std::string_view first = "GET /healthz x\r\n\r\n";
  const auto outcome = reader.feed(std::string(first) + "GET /again x\r\n\r\n");
  ASSERT_TRUE(outcome);
  EXPECT_EQ(describe(*outcome), "GET /healthz host=- origin=- token=- sid=- nonce=- dup=0 body=0:");
  // What the request took of the bytes, so that the next one is read from the rest.
  EXPECT_EQ(reader.consumed(), first.size());
  EXPECT_FALSE(*reader.feed("more"));
  EXPECT_FALSE(reader.finish());
}

TEST(McpRequestReader, TakesOnlyItsOwnBytes) {
  const std::string post = "POST /mcp x\r\nContent-Length: 2\r\n\r\n{}";
  const std::string chunked = "POST /mcp x\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n";
  for (const std::string& request : {post, chunked, std::string("GET / x\r\n\r\n")}) {
    for (std::size_t split = 0; split <= request.size(); ++split) {
      SCOPED_TRACE(request + " split at " + std::to_string(split));
      McpHttpRequestReader reader;
      std::size_t taken = 0;
      std::optional<Result<ParsedHttpIncoming>> outcome = reader.feed(request.substr(0, split));
      if (outcome) {
        taken = reader.consumed();
      } else {
        taken = split;
        outcome = reader.feed(request.substr(split) + "NEXT");
        ASSERT_TRUE(outcome);
        taken += reader.consumed();
      }
      EXPECT_EQ(taken, request.size());
    }
  }
}

}  // namespace
}  // namespace tavo::app::mcp
