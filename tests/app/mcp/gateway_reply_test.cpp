/*
 * Checks that a reply reader fed in pieces gives the same outcome wherever the stream is cut. A
 * table pairs raw input with the expected outcome as one line of text, so replies and errors
 * compare alike. A loop cuts each input at many points, feeds both pieces, announces the end if no
 * outcome came yet, and compares the text. Two smaller tests cover what a reader gives after its
 * outcome and how headers are looked up.
 */
#include "app/mcp/gateway_reply.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tavo::app::mcp {
namespace {

std::string describe_reply(const Result<GatewayReply>& r) {
  if (!r) return "error: " + r.error();
  std::string out = std::to_string(r->status);
  for (const auto& [name, value] : r->headers) out += " [" + name + "=" + value + "]";
  return out + " body=" + r->body;
}

// The reply of `input` fed in pieces split once at `split`, then its end.
std::string read_reply_split(std::string_view input, std::size_t split, std::size_t max_body = 64) {
  // Each run needs a fresh reader, since a reader gives its reply once. feed() returns an empty
  // optional while more bytes are needed, so reaching finish() means the reply is still
  // incomplete, as in "body cut short".
  GatewayReplyReader reader(max_body);
  if (auto r = reader.feed(input.substr(0, split))) return describe_reply(*r);
  if (auto r = reader.feed(input.substr(split))) return describe_reply(*r);
  return describe_reply(reader.finish());
}

struct ReplyCase {
  std::string name;
  std::string input;
  std::string reply;
};

std::vector<ReplyCase> reply_cases() {
  const std::string ok = "HTTP/1.1 200 OK\r\n";
  // The limit is the 64 of read_reply_split's default: a length of 65 is refused from the head
  // alone, 64 is read. 18446744073709551616 is 2^64, one more than 64 bits hold.
  std::vector<ReplyCase> c = {
      {"a reply", ok + "Content-Type: application/json\r\ncontent-length: 2\r\nConnection: close\r\n\r\n{}",
       "200 [Content-Type=application/json] [content-length=2] [Connection=close] body={}"},
      {"bytes after the body", ok + "Content-Length: 2\r\n\r\n{}HTTP/1.1 500 x\r\n", "200 [Content-Length=2] body={}"},
      {"no reason, LF only", "HTTP/1.0 202\nContent-Length: 0\n\n", "202 [Content-Length=0] body="},
      {"a value trimmed", ok + "Tavo-Health-Proof:   ab  \r\nContent-Length: 0\r\n\r\n",
       "200 [Tavo-Health-Proof=ab] [Content-Length=0] body="},
      {"the same length twice", ok + "Content-Length: 1\r\nContent-Length: 1\r\n\r\nx",
       "200 [Content-Length=1] [Content-Length=1] body=x"},
      {"nothing", "", "error: reply ended early"},
      {"body cut short", ok + "Content-Length: 5\r\n\r\nab", "error: reply ended early"},
      {"HTTP/2", "HTTP/2 200 OK\r\n\r\n", "error: malformed status line"},
      {"a status of letters", "HTTP/1.1 2x0 OK\r\n\r\n", "error: malformed status line"},
      {"a status of four digits", "HTTP/1.1 2000 OK\r\n\r\n", "error: malformed status line"},
      {"not HTTP", "SSH-2.0-OpenSSH\r\n", "error: malformed status line"},
      {"a line without a colon", ok + "nocolon\r\n\r\n", "error: malformed header line"},
      {"a name with space", ok + "Content-Length : 0\r\n\r\n", "error: malformed header line"},
      {"two lengths", ok + "Content-Length: 1\r\nContent-Length: 2\r\n\r\nxx", "error: invalid Content-Length"},
      {"a signed length", ok + "Content-Length: +1\r\n\r\nx", "error: invalid Content-Length"},
      {"an empty length", ok + "Content-Length:\r\n\r\n", "error: invalid Content-Length"},
      {"an overflowing length", ok + "Content-Length: 18446744073709551616\r\n\r\n", "error: invalid Content-Length"},
      {"no length", ok + "Connection: close\r\n\r\n{}", "error: reply without Content-Length"},
      {"chunked", ok + "Transfer-Encoding: chunked\r\nContent-Length: 2\r\n\r\n{}", "error: chunked reply"},
      {"a body over the limit, never read", ok + "Content-Length: 65\r\n\r\n", "error: reply body over 64 bytes"},
      {"the limit", ok + "Content-Length: 64\r\n\r\n" + std::string(64, 'b'),
       "200 [Content-Length=64] body=" + std::string(64, 'b')},
  };
  // With the status line and the blank line this is 17 + 65 * 6 + 2 = 409 bytes, far below the
  // byte limit, so the number of lines alone must cause the error.
  std::string many = ok;
  for (int i = 0; i < 65; ++i) many += "X: 1\r\n";
  c.push_back({"65 header lines", many + "\r\n", "error: reply head too large"});
  c.push_back({"a head of 16 KiB and one", ok + "X: " + std::string(kMaxReplyHeadBytes, 'y') + "\r\n\r\n",
               "error: reply head too large"});
  return c;
}

TEST(GatewayReplyReader, ReadsEverySplitAlike) {
  for (const auto& c : reply_cases()) {
    SCOPED_TRACE(c.name);
    // Split 0 makes the first piece empty and the last split the second one. Inputs over 600 bytes
    // advance by 97, which turns some 16,400 splits of the longest head into 170.
    for (std::size_t split = 0; split <= c.input.size(); split += c.input.size() > 600 ? 97 : 1) {
      EXPECT_EQ(read_reply_split(c.input, split), c.reply) << split;
    }
  }
}

TEST(GatewayReplyReader, GivesItsOutcomeOnce) {
  GatewayReplyReader reader(16);
  ASSERT_TRUE(reader.feed("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"));
  // The star unwraps the optional, so this expects an outcome that is an error, not the absence of
  // one.
  EXPECT_FALSE(*reader.feed("x"));
  EXPECT_FALSE(reader.finish());
}

TEST(GatewayReplyReader, FindsHeadersInAnyCase) {
  GatewayReplyReader reader(16);
  const auto reply = reader.feed("HTTP/1.1 200 OK\r\nmcp-session-id: a\r\nMCP-Session-Id: b\r\nContent-Length: 0\r\n\r\n");
  ASSERT_TRUE(reply && *reply);
  // Both spellings match the lookup, and the first line in the reply wins.
  EXPECT_EQ((*reply)->header("Mcp-Session-Id"), "a");
  EXPECT_EQ((*reply)->header("Tavo-Health-Proof"), std::nullopt);
}

}  // namespace
}  // namespace tavo::app::mcp
