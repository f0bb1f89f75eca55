/*
 * Runs the gateway on a loopback port and talks to it over plain sockets, checking whole answers
 * or their status, headers and body. Each fixture test has its own directory, policy, engine and
 * runtime: start() spawns the server and notes its port and token, post() builds a request that
 * carries the token, and exchange() sends a request on a new connection. Tests that need other
 * limits replace the runtime, which ends the first gateway, and call start() again before they
 * build requests. The last tests call the rules for hosts, origins, messages, tokens and PINs
 * directly, without a server.
 */
#include "app/mcp/gateway.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/json/parse.hpp>

#include "app/mcp/credential_fd.hpp"
#include "app/mcp/gateway_reply.hpp"
#include "app/mcp/gateway_switch.hpp"
#include "app/mcp/token_files.hpp"
#include "base/runtime.hpp"
#include "base/unique_fd.hpp"
#include "diag/diag_log.hpp"
#include "remote/mcp_core/json_text.hpp"
#include "remote/vault/mcp_policy.hpp"
#include "support/child_process.hpp"
#include "support/peer_program.hpp"
#include "support/scripted_mcp.hpp"
#include "support/temp_dir.hpp"

namespace tavo::app::mcp {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;
using remote::mcp_core::McpToolOutcome;
using remote::mcp_core::McpToolSuccess;

UniqueFd dial(std::uint16_t port) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in where{};
  where.sin_family = AF_INET;
  where.sin_port = htons(port);
  where.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // When the connect fails, the socket is closed on return and the caller gets an empty UniqueFd.
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&where), sizeof where) != 0) return {};
  return fd;
}

void send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error; without it SIGPIPE would
    // end the whole test program. The error is not reported, because the gateway may answer and
    // close before it has read everything, and the tests judge the answer.
    const auto n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// The gateway's bytes until it closes, `done` holds, or `limit` passed ("(no end)" added).
template <class Done>
std::string read_until(int fd, std::chrono::milliseconds limit, Done done) {
  std::string out;
  const auto until = std::chrono::steady_clock::now() + limit;
  char buf[16384];
  // `done` is asked before each wait, so an answer that is already whole returns at once even if
  // the connection stays open. The time left is worked out anew each round, so bytes that trickle
  // in cannot stretch the limit.
  while (!done(out)) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return out + "(no end)";
    const auto n = ::recv(fd, buf, sizeof buf, 0);
    // A close and a receive error both end the read without the "(no end)" mark. A test that
    // expects an empty string therefore shows that the connection ended, not that the gateway
    // merely stayed silent.
    if (n <= 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

// Everything the gateway writes until it closes (bounded).
std::string read_to_end(int fd, std::chrono::milliseconds limit = 20s) {
  return read_until(fd, limit, [](const std::string&) { return false; });
}

// The gateway's bytes until it closes or one whole answer with a length came (bounded).
std::string read_one_answer(int fd, std::chrono::milliseconds limit = 20s) {
  return read_until(fd, limit, [](const std::string& out) {
    const auto head_end = out.find("\r\n\r\n");
    if (head_end == std::string::npos) return false;
    std::string head = out.substr(0, head_end + 2);
    std::ranges::transform(head, head.begin(), [](unsigned char c) { return std::tolower(c); });
    const auto at = head.find("\r\ncontent-length: ");
    // An answer without a length has no end that can be seen in its bytes, so reading goes on
    // until the close.
    if (at == std::string::npos) return false;
    // The text searched for is 18 characters long, so at + 18 is the first digit, and stoul stops
    // at the CR behind the number. With a length of 30 the answer is whole once 4 + 30 bytes stand
    // from head_end on.
    return out.size() >= head_end + 4 + std::stoul(head.substr(at + 18));
  });
}

struct Response {
  std::string raw;
  std::string status;  // "200 OK"
  std::map<std::string, std::string> headers;  // names lower-cased
  std::string body;
  std::string header(const std::string& name) const {
    const auto found = headers.find(name);
    return found == headers.end() ? std::string() : found->second;
  }
};

// Bytes that do not start with an HTTP/1.1 status line, or that lack a whole head, leave `status`
// empty and only `raw` filled, so a status check fails and can print what came. Of a repeated
// header the last value is kept.
Response parse_response(std::string raw) {
  Response r;
  r.raw = raw;
  const auto head_end = raw.find("\r\n\r\n");
  if (!raw.starts_with("HTTP/1.1 ") || head_end == std::string::npos) return r;
  std::string_view head(raw.data(), head_end);
  auto line_end = head.find("\r\n");
  // "HTTP/1.1 " takes 9 characters, so "HTTP/1.1 200 OK" gives "200 OK". A head of one line has no
  // line end inside it; its status runs to the end and the header loop is skipped.
  r.status = std::string(head.substr(9, line_end == std::string_view::npos ? std::string_view::npos : line_end - 9));
  while (line_end != std::string_view::npos) {
    head.remove_prefix(line_end + 2);
    line_end = head.find("\r\n");
    const auto line = head.substr(0, line_end);
    const auto colon = line.find(": ");
    std::string name(line.substr(0, colon));
    std::ranges::transform(name, name.begin(), [](unsigned char c) { return std::tolower(c); });
    r.headers[name] = std::string(line.substr(colon + 2));
  }
  r.body = raw.substr(head_end + 4);
  return r;
}

std::string upper(std::string text) {
  std::ranges::transform(text, text.begin(), [](unsigned char c) { return std::toupper(c); });
  return text;
}

class Gateway : public ::testing::Test {
 protected:
  void SetUp() override {
    // The policy must be on disk before start(), because the gateway sets the switch from it when
    // it starts.
    ASSERT_TRUE(remote::vault::save_mcp_local_policy(dir_.path(), {true, false, false}));
    start();
  }
  void TearDown() override {
    runtime_.reset();  // ends the accept loops of this test
  }

  // Spawns a gateway and renews port_ and token_, so host() and post() address the latest one. A
  // test that calls this again replaces runtime_ first; otherwise the earlier gateway would go on
  // running beside the new one.
  void start(McpGatewayOptions options = {}, std::uint16_t preferred = 0, std::shared_ptr<test::CallGate> gate = nullptr) {
    auto executor = std::make_shared<test::ScriptedExecutor>([](const std::string& name, const json::value& args) -> McpToolOutcome {
      // The one tool that succeeds returns its arguments under `echo`, which lets a test see that
      // a request body arrived intact. Every other name gives a backend error. A `gate`, when
      // given, holds the calls until the test opens it.
      if (name == "tavo_fs_read_text") return McpToolSuccess{json::object{{"ok", true}, {"echo", args}}};
      return std::unexpected(remote::mcp_core::McpStructuredError::from_backend_err("remote connection closed", false));
    }, std::move(gate));
    engine_ = remote::mcp_core::McpAdapterEngine::create(std::make_shared<test::EmptyMcpBackend>(dir_.path()),
                                                         {.executor = executor, .display_version = "1.2.3"});
    // The gateway is spawned while runtime_ is entered, so its loops belong to that runtime and
    // end with it.
    Runtime::Enter enter(runtime_.get());
    // Unless the options bring a switch of their own, the gateway shares switch_ with the test,
    // which can then turn the running gateway off and on.
    if (!options.gateway_switch) options.gateway_switch = switch_;
    port_ = spawn_mcp_http_server(engine_, dir_.path(), preferred, std::move(options));
    ASSERT_NE(port_, 0);
    token_ = resolve_or_create_mcp_token(dir_.path());
  }

  std::string host() const { return "127.0.0.1:" + std::to_string(port_); }

  // One request on a new connection and the answer to it: all the gateway writes until it
  // closes, or until the answer's whole body (a proven health check keeps the connection).
  Response exchange(std::string_view request) {
    auto fd = dial(port_);
    send_all(fd.get(), request);
    return parse_response(read_one_answer(fd.get()));
  }

  // `extra_headers` is pasted in front of Content-Length, so each header in it needs its own CRLF.
  // Port and token are read at the time of the call: a request built before a second start() would
  // address the old gateway.
  std::string post(std::string_view body, std::string extra_headers = {}) {
    return "POST /mcp HTTP/1.1\r\nHost: " + host() + "\r\nAuthorization: Bearer " + token_ +
           "\r\nContent-Type: application/json\r\n" + extra_headers + "Content-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + std::string(body);
  }

  test::TempDir dir_{"tavo-mcp-gateway"};
  std::unique_ptr<Runtime> runtime_ = *Runtime::create(2);
  std::shared_ptr<remote::mcp_core::McpAdapterEngine> engine_;
  std::shared_ptr<McpGatewaySwitch> switch_ = std::make_shared<McpGatewaySwitch>();
  std::uint16_t port_ = 0;
  std::string token_;
};

TEST_F(Gateway, PublishesItsPortAndToken) {
  EXPECT_EQ(test::slurp(dir_ / ".mcp_port"), std::to_string(port_));
  EXPECT_EQ(test::mode_of(dir_ / ".mcp_port"), 0600u);
  EXPECT_EQ(token_.size(), 64u);
  EXPECT_EQ(test::slurp(dir_ / ".mcp_token"), token_);
}

// The gateway's answers in the order it decides them.
TEST_F(Gateway, AnswersInItsOrder) {
  const std::string h = "Host: " + host() + "\r\n";
  const std::string auth = "Authorization: Bearer " + token_ + "\r\n";
  struct Case {
    std::string name;
    std::string request;
    std::string status;
    std::string body;  // "*": not compared
  };
  // A row's status shows which check answered first: "malformed head" lacks a Host too, yet gets
  // 400, and the foreign host gets 403 in spite of the right token. The "x" in many request lines
  // stands where the HTTP version belongs and does not prevent an answer. In the last row
  // replace(5, 4, ...) swaps the "/mcp" behind "POST " for "/mcpx?y", so a longer path that begins
  // with "/mcp" is served as well, with its query.
  const Case cases[] = {
      {"malformed head", "GET / x\r\nContent-Length: -1\r\n\r\n", "400 Bad Request", R"({"error":"INVALID_CONTENT_LENGTH"})"},
      {"blank request line", "\r\n", "400 Bad Request", R"({"error":"EMPTY_REQUEST_LINE"})"},
      {"reader error", "GET / x\r\nX: \xff\r\n\r\n", "400 Bad Request", R"({"error":"MALFORMED_HTTP_REQUEST"})"},
      {"no host", "GET /healthz x\r\n\r\n", "403 Forbidden", R"({"error":"FORBIDDEN_ORIGIN_OR_HOST"})"},
      {"ipv6 host", "GET /healthz x\r\nHost: [::1]:" + std::to_string(port_) + "\r\n\r\n", "403 Forbidden", "*"},
      {"another port", "GET /healthz x\r\nHost: 127.0.0.1:1\r\n\r\n", "403 Forbidden", "*"},
      {"attacker host, right token", post("{}").replace(post("{}").find(host()), host().size(),
                                                        "attacker.example:" + std::to_string(port_)),
       "403 Forbidden", R"({"error":"FORBIDDEN_ORIGIN_OR_HOST"})"},
      {"two hosts", "GET /healthz x\r\n" + h + h + "\r\n", "403 Forbidden", "*"},
      {"origin null", "OPTIONS /mcp x\r\n" + h + "Origin: null\r\n\r\n", "403 Forbidden", "*"},
      {"a website", "POST /mcp x\r\n" + h + auth + "Origin: http://evil.example\r\nContent-Length: 2\r\n\r\n{}",
       "403 Forbidden", "*"},
      {"health, any case of localhost", "GET /healthz x\r\nHost: LocalHost:" + std::to_string(port_) + "\r\n\r\n",
       "200 OK", R"({"ok":true,"service":"tavo-remote-mcp","version":"1.2.3"})"},
      {"no token", "POST /mcp x\r\n" + h + "Content-Length: 2\r\n\r\n{}", "401 Unauthorized", R"({"error":"UNAUTHORIZED"})"},
      {"two tokens, both right", "POST /mcp x\r\n" + h + auth + auth + "Content-Length: 2\r\n\r\n{}",
       "400 Bad Request", R"({"error":"DUPLICATE_AUTHORIZATION"})"},
      {"a wrong token, then the right one", "POST /mcp x\r\n" + h + "Authorization: Bearer 00\r\n" + auth +
                                                "Content-Length: 2\r\n\r\n{}",
       "400 Bad Request", R"({"error":"DUPLICATE_AUTHORIZATION"})"},
      {"token in another case", "POST /mcp x\r\n" + h + "Authorization: Bearer " + upper(token_) +
                                    "\r\nContent-Length: 2\r\n\r\n{}",
       "401 Unauthorized", "*"},
      {"token in a query only", "POST /mcp?token=" + token_ + " x\r\n" + h + "Content-Length: 2\r\n\r\n{}",
       "401 Unauthorized", "*"},
      {"other path", "POST /other x\r\n" + h + auth + "Content-Length: 2\r\n\r\n{}", "404 Not Found",
       R"({"error":"NOT_FOUND"})"},
      {"ping on /mcpx", post(R"({"jsonrpc":"2.0","id":1,"method":"ping"})").replace(5, 4, "/mcpx?y"), "200 OK",
       R"({"id":1,"jsonrpc":"2.0","result":{}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = exchange(c.request);
    EXPECT_EQ(r.status, c.status) << r.raw;
    if (c.body != "*") EXPECT_EQ(r.body, c.body);
    if (!r.status.starts_with("204")) EXPECT_EQ(r.header("connection"), "close");
    // Without this header a browser does not let scripts of another origin read the answer.
    EXPECT_EQ(r.headers.count("access-control-allow-origin"), 0u);
  }
  // 33 brackets are valid JSON but one level too deep. Faults in the message itself come back as a
  // tool result with `structuredContent`, unlike the bare error objects in the table above, and
  // the caller's session id is echoed even on a refusal.
  const auto nested = exchange(post(std::string(33, '[') + std::string(33, ']'), "Mcp-Session-Id: own-1\r\n"));
  EXPECT_EQ(nested.status, "400 Bad Request");
  const auto nested_result = json::parse(nested.body);
  EXPECT_EQ(nested_result.at("structuredContent").at("error").at("message"), "JSON nesting depth exceeds 32");
  EXPECT_EQ(nested.header("mcp-session-id"), "own-1");
  // This request names no session, and the refusal must not make one up.
  const auto not_json = exchange(post("{nope"));
  EXPECT_EQ(not_json.status, "400 Bad Request");
  EXPECT_EQ(not_json.headers.count("mcp-session-id"), 0u);
  const auto broken = json::parse(not_json.body);
  EXPECT_EQ(broken.at("structuredContent").at("error").at("code"), "SESSION_LOST");
  EXPECT_TRUE(broken.at("structuredContent").at("error").at("message").as_string().starts_with(
      "JSON stream parse error (fail-closed): "));
}

TEST_F(Gateway, FixedAnswers) {
  const std::string h = "Host: " + host() + "\r\n";
  // The request carries no token and is answered all the same, as a browser's preflight request
  // cannot carry one.
  const auto options = exchange("OPTIONS /mcp x\r\n" + h + "\r\n");
  EXPECT_EQ(options.raw.size(), 209u);
  EXPECT_EQ(options.raw,
            "HTTP/1.1 204 No Content\r\nAllow: POST, OPTIONS\r\n"
            "Access-Control-Allow-Headers: Authorization, Content-Type, Mcp-Session-Id\r\n"
            "Access-Control-Expose-Headers: Mcp-Session-Id\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  const auto get = exchange("GET /mcp x\r\n" + h + "Authorization: Bearer " + token_ + "\r\n\r\n");
  // The length counts the body: 10 characters up to the code's first letter, 18 for
  // METHOD_NOT_ALLOWED and 2 to close make 30.
  EXPECT_EQ(get.raw,
            "HTTP/1.1 405 Method Not Allowed\r\nAllow: POST, OPTIONS\r\nContent-Type: application/json\r\n"
            "Content-Length: 30\r\nConnection: close\r\n\r\n{\"error\":\"METHOD_NOT_ALLOWED\"}");
  // A notification has no id and so no JSON-RPC response; 202 with an empty body is the whole
  // answer. The session header appears only if the request had one, as the next exchange shows.
  const auto notified = exchange(post(R"({"jsonrpc":"2.0","method":"notifications/initialized"})"));
  EXPECT_EQ(notified.raw, "HTTP/1.1 202 Accepted\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  const auto with_session = exchange(post(R"({"jsonrpc":"2.0","method":"notifications/initialized"})",
                                          "Mcp-Session-Id: trp-mcp-1\r\n"));
  EXPECT_EQ(with_session.raw,
            "HTTP/1.1 202 Accepted\r\nMcp-Session-Id: trp-mcp-1\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
}

TEST_F(Gateway, SessionIdsAreIssuedForInitializeAndEchoed) {
  const auto init = exchange(post(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{}})"));
  ASSERT_EQ(init.status, "200 OK");
  const std::string id = init.header("mcp-session-id");
  // The prefix "trp-mcp-" has 8 characters, and 32 more follow it.
  EXPECT_TRUE(id.starts_with("trp-mcp-") && id.size() == 8 + 32) << id;
  EXPECT_EQ(json::parse(init.body).at("result").at("protocolVersion"), "2025-03-26");
  const auto echoed = exchange(post(R"({"jsonrpc":"2.0","id":2,"method":"ping"})", "Mcp-Session-Id: " + id + "\r\n"));
  EXPECT_EQ(echoed.header("mcp-session-id"), id);
  // Only `initialize` issues an id: a ping without one gets an answer without one.
  EXPECT_EQ(exchange(post(R"({"jsonrpc":"2.0","id":3,"method":"ping"})")).headers.count("mcp-session-id"), 0u);
}

TEST_F(Gateway, TheSwitchAnswersAfterTheToken) {
  EXPECT_TRUE(switch_->enabled());  // taken from the policy at the start
  switch_->set(false);
  EXPECT_EQ(exchange(post(R"({"id":1,"method":"ping"})")).status, "503 Service Unavailable");
  EXPECT_EQ(exchange(post(R"({"id":1,"method":"ping"})")).body, R"({"error":"MCP_GATEWAY_DISABLED"})");
  const std::string wrong = "POST /mcp x\r\nHost: " + host() + "\r\nAuthorization: Bearer 00\r\nContent-Length: 2\r\n\r\n{}";
  // The wrong token gets 401 even while the gateway is switched off, so a caller without the token
  // cannot learn the state of the switch.
  EXPECT_EQ(exchange(wrong).status, "401 Unauthorized");
  switch_->set(true);
  EXPECT_EQ(exchange(post(R"({"id":1,"method":"ping"})")).status, "200 OK");
}

// Hostile clients, each answered within its limits. A local process holding every place
// without the token cannot keep agents out: its oldest connections give way to newcomers,
// and a newcomer that shows the token is served.
TEST_F(Gateway, IdleConnectionsWithoutTheTokenCannotKeepAgentsOut) {
  std::vector<UniqueFd> idle;
  // These connections send nothing, so none of them has shown the token and each may be pushed
  // out.
  for (int i = 0; i < 64; ++i) idle.push_back(dial(port_));
  const auto r = exchange(post(R"({"jsonrpc":"2.0","id":1,"method":"ping"})"));
  EXPECT_EQ(r.status, "200 OK") << r.raw;
  // The oldest of them lost its place to a newer one, unanswered.
  EXPECT_EQ(read_to_end(idle.front().get()), "");
  // Newcomers without the token push out only such connections, the oldest first: the
  // first fills the share the served request left, the second pushes one out.
  auto late = dial(port_);
  auto later = dial(port_);
  // Places are lost oldest first, so for index 17 to go now, 0 to 16 must have gone before. The 64
  // dials and the ping were 65 arrivals; less those 17, 48 places remain for connections without
  // the token. The ping's end left one free, `late` took it, and `later` pushes out the oldest one
  // left.
  EXPECT_EQ(read_to_end(idle[17].get()), "");
  // The newcomer that caused the push keeps its own place and is answered, although it shows no
  // token.
  send_all(later.get(), "GET /healthz x\r\nHost: " + host() + "\r\n\r\n");
  EXPECT_EQ(parse_response(read_to_end(later.get())).status, "200 OK");
}

// With every place held by token holders, a newcomer is told the gateway is busy; their
// places come back when they end.
TEST_F(Gateway, TokenHoldersFillingEveryPlaceMakeItBusy) {
  runtime_ = *Runtime::create(2);
  auto gate = std::make_shared<test::CallGate>();
  // Three places in all, one of them reserved for token holders, so that three held calls fill the
  // gateway.
  start({.max_connections = 3, .token_reserved_connections = 1}, 0, gate);
  const std::string call =
      post(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"tavo_fs_read_text","arguments":{}}})");
  std::vector<UniqueFd> held;
  for (int i = 0; i < 3; ++i) {
    held.push_back(dial(port_));
    send_all(held.back().get(), call);
  }
  // All three calls must have reached the executor, and so have shown the token, before the next
  // connection is made. Otherwise one still without proof could be pushed out, and the newcomer
  // would be served instead of told the gateway is busy.
  ASSERT_TRUE(gate->await_waiting(3));
  const auto busy = exchange(post(R"({"jsonrpc":"2.0","id":2,"method":"ping"})"));
  EXPECT_EQ(busy.status, "503 Service Unavailable");
  EXPECT_EQ(busy.body, R"({"error":"GATEWAY_BUSY"})");
  gate->open();
  for (auto& fd : held) EXPECT_EQ(parse_response(read_to_end(fd.get())).status, "200 OK");
  held.clear();
  Response r;
  // A place comes back when the gateway has finished with the connection, which may be a little
  // after the client has read its answer. The ping is therefore tried up to 100 times.
  for (int i = 0; i < 100 && r.status != "200 OK"; ++i) r = exchange(post(R"({"jsonrpc":"2.0","id":3,"method":"ping"})"));
  EXPECT_EQ(r.status, "200 OK");
}

// How many answers a connection's bytes hold (their status lines).
std::size_t answer_count(std::string_view all) {
  std::size_t answers = 0;
  // Counts right only while no body holds the text "HTTP/1.1 ", which is true of the answers in
  // these tests.
  for (auto at = all.find("HTTP/1.1 "); at != std::string_view::npos; at = all.find("HTTP/1.1 ", at + 1)) ++answers;
  return answers;
}

// A health check with a nonce proves the token and keeps the connection for the requests
// with the token that follow, sent after each answer or at once behind it; any other
// request is answered and closes it, and so does a second health check.
TEST_F(Gateway, AProvenHealthCheckKeepsTheConnectionForTheTokensRequests) {
  const std::string nonce = "00112233445566778899aabbccddeeff";
  const std::string health = "GET /healthz HTTP/1.1\r\nHost: " + host() + "\r\nTavo-Health-Nonce: " + nonce + "\r\n\r\n";
  const auto ping = [&](int id) { return post(R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"ping"})"); };
  {
    auto fd = dial(port_);
    // One whole answer, the connection left open.
    const auto next_reply = [&]() -> Result<GatewayReply> {
      // Each answer gets a new reader, and bytes that arrive behind that answer in the same buffer
      // are dropped with the old one. The test must therefore read each answer before it sends the
      // next request.
      GatewayReplyReader reader(4096);
      char buf[4096];
      for (;;) {
        pollfd p{fd.get(), POLLIN, 0};
        if (::poll(&p, 1, 20000) <= 0) return fail("no answer");
        const auto n = ::recv(fd.get(), buf, sizeof buf, 0);
        // If the gateway closes before the answer is whole, finish() gives the error that the
        // ASSERT_TRUE checks print.
        if (n <= 0) return reader.finish();
        if (auto reply = reader.feed(std::string_view(buf, static_cast<std::size_t>(n)))) return std::move(*reply);
      }
    };
    send_all(fd.get(), health);
    const auto first = next_reply();
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(first->status, 200u);
    EXPECT_EQ(first->header("connection"), "keep-alive");
    // The proof depends on the token, the nonce and the port, so the test can compute the same
    // value from what it knows.
    EXPECT_EQ(first->header("tavo-health-proof"), mcp_health_proof(token_, nonce, port_));
    for (int id = 1; id <= 3; ++id) {
      send_all(fd.get(), ping(id));
      const auto reply = next_reply();
      ASSERT_TRUE(reply) << reply.error();
      EXPECT_EQ(reply->status, 200u);
      EXPECT_EQ(reply->header("connection"), "keep-alive");
      EXPECT_EQ(reply->body, R"({"id":)" + std::to_string(id) + R"(,"jsonrpc":"2.0","result":{}})");
    }
    // Without the token: refused, and the connection ends there.
    send_all(fd.get(), "POST /mcp HTTP/1.1\r\nHost: " + host() + "\r\nContent-Length: 2\r\n\r\n{}" + ping(4));
    const auto refused = parse_response(read_to_end(fd.get()));
    EXPECT_EQ(refused.status, "401 Unauthorized");
    EXPECT_EQ(refused.header("connection"), "close");
    EXPECT_EQ(refused.raw.find(R"("id":4)"), std::string::npos) << refused.raw;
  }
  {
    auto fd = dial(port_);
    // Five requests go out at once and four answers come back: the health check, pings 8 and 9,
    // and the refusal of the GET without a token. That refusal closes the connection, so ping 10
    // is never answered.
    send_all(fd.get(), health + ping(8) + ping(9) + "GET /nothing HTTP/1.1\r\nHost: " + host() + "\r\n\r\n" + ping(10));
    const std::string all = read_to_end(fd.get());
    EXPECT_EQ(answer_count(all), 4u) << all;
    EXPECT_NE(all.find(R"({"id":9,"jsonrpc":"2.0","result":{}})"), std::string::npos) << all;
    EXPECT_EQ(all.find(R"("id":10)"), std::string::npos) << all;
  }
  // Without the proof first, a request with the token is the connection's only one.
  {
    auto fd = dial(port_);
    // The same two requests would both be answered behind a proven health check; here the first
    // answer closes the connection.
    send_all(fd.get(), ping(5) + ping(6));
    const std::string all = read_to_end(fd.get());
    EXPECT_EQ(answer_count(all), 1u) << all;
    EXPECT_NE(all.find("Connection: close"), std::string::npos) << all;
  }
  // A second health check on that connection closes it.
  {
    auto fd = dial(port_);
    send_all(fd.get(), health + health);
    const std::string both = read_to_end(fd.get());
    const auto kept = both.find("Connection: keep-alive");
    ASSERT_NE(kept, std::string::npos) << both;
    // The search starts behind the first answer's keep-alive, so the "close" found below belongs
    // to the second answer.
    const auto second = both.find("HTTP/1.1 ", kept);
    ASSERT_NE(second, std::string::npos) << both;
    EXPECT_NE(both.find("Connection: close", second), std::string::npos) << both;
  }
}

// A kept connection left idle past the read deadline ends without an answer, which the
// client could take for its next request's.
TEST_F(Gateway, AKeptConnectionLeftIdleEndsWithoutAnAnswer) {
  runtime_ = *Runtime::create(2);
  // The short deadline applies to the wait for the next request too, so the idle connection ends
  // soon after the ping's answer.
  start({.read_deadline = 200ms});
  auto fd = dial(port_);
  send_all(fd.get(), "GET /healthz HTTP/1.1\r\nHost: " + host() + "\r\nTavo-Health-Nonce: 00112233445566778899aabbccddeeff\r\n\r\n" +
                         post(R"({"jsonrpc":"2.0","id":1,"method":"ping"})"));
  const std::string all = read_to_end(fd.get());
  // No mark means that the gateway itself closed within the reader's 20 seconds.
  EXPECT_EQ(all.find("(no end)"), std::string::npos) << all;
  // The status line, not the text: the health proof is random hex and may hold "408".
  EXPECT_EQ(all.find("HTTP/1.1 408"), std::string::npos) << all;
  // One answer for the health check and one for the ping; a timeout notice would make a third.
  EXPECT_EQ(answer_count(all), 2u) << all;
  EXPECT_NE(all.find(R"({"id":1,"jsonrpc":"2.0","result":{}})"), std::string::npos) << all;
}

// A bridge hands its launcher's PIN to the running program with a line the token
// admitted, lent to the connects of that line alone: a line that dials nothing leaves no
// PIN behind for any other caller, and its answer does not say it was taken.
TEST_F(Gateway, ABridgesOneTimePinIsLentToItsOwnLineOnly) {
  runtime_ = *Runtime::create(2);
  auto pins = std::make_shared<McpOneTimePins>();
  start({.one_time_pins = pins});
  const std::string value = mcp_credential_header_value("host-a", "2468");
  const std::string line = R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"tavo_fs_read_text","arguments":{}}})";
  // The PIN comes without the token here, and the request must be refused before the PIN is taken
  // up.
  const auto refused = exchange("POST /mcp x\r\nHost: " + host() + "\r\nTavo-One-Time-Pin: " + value +
                                "\r\nContent-Length: 2\r\n\r\n{}");
  EXPECT_EQ(refused.status, "401 Unauthorized");
  switch_->set(false);
  // The token is right this time, but the switch stops the line. The take() below covers both
  // refusals: neither may have left the PIN in `pins`.
  EXPECT_EQ(exchange(post(line, "Tavo-One-Time-Pin: " + value + "\r\n")).status, "503 Service Unavailable");
  switch_->set(true);
  EXPECT_EQ(pins->take("host-a"), std::nullopt);
  // A value that cannot be decoded does not fail the line, and the answer gives no hint that it
  // was ignored.
  const auto bad = exchange(post(line, "Tavo-One-Time-Pin: !!\r\n"));
  EXPECT_EQ(bad.status, "200 OK");
  EXPECT_EQ(bad.headers.count("tavo-one-time-pin"), 0u);
  // The scripted executor answers this tool without connecting to any host, so the lent PIN goes
  // unused. It must be gone once the line has been answered, which the last take() checks.
  const auto lent = exchange(post(line, "Tavo-One-Time-Pin: " + value + "\r\n"));
  EXPECT_EQ(lent.status, "200 OK");
  EXPECT_EQ(lent.headers.count("tavo-one-time-pin"), 0u);
  EXPECT_EQ(pins->take("host-a"), std::nullopt);
}

TEST_F(Gateway, ASlowHeadTimesOut) {
  runtime_ = *Runtime::create(2);
  start({.read_deadline = 200ms});
  auto fd = dial(port_);
  // The head breaks off inside the Host line, so the gateway is left waiting for the rest until
  // the 200 ms have passed. Unlike an idle kept connection, a request already begun does get a
  // 408.
  send_all(fd.get(), "POST /mcp HTTP/1.1\r\nHost: ");
  const auto r = parse_response(read_to_end(fd.get()));
  EXPECT_EQ(r.status, "408 Request Timeout");
  EXPECT_EQ(r.body, R"({"error":"REQUEST_READ_TIMEOUT"})");
}

TEST_F(Gateway, AnOversizedAnnouncementIsRefusedBeforeItsBody) {
  auto fd = dial(port_);
  // 600000 is over the limit of 512 * 1024 = 524288 bytes. No body byte is sent, so the refusal
  // can rest only on the announced length; a gateway that waited for the body would answer with a
  // timeout.
  send_all(fd.get(), "POST /mcp HTTP/1.1\r\nHost: " + host() + "\r\nAuthorization: Bearer " + token_ +
                         "\r\nMcp-Session-Id: big-1\r\nContent-Length: 600000\r\n\r\n");
  const auto r = parse_response(read_to_end(fd.get()));
  EXPECT_EQ(r.status, "413 Payload Too Large");
  EXPECT_EQ(r.header("mcp-session-id"), "big-1");
  const auto result = json::parse(r.body);
  EXPECT_EQ(result.at("structuredContent").at("error").at("code"), "MESSAGE_TOO_LARGE");
  EXPECT_EQ(result.at("structuredContent").at("error").at("message"), "MCP request exceeds 512 KiB hard limit");
}

TEST_F(Gateway, WrongTokensNeverReachTheLog) {
  diag::init_diagnostic_logger("tavo-test", "0", dir_.path());
  for (int i = 0; i < 1000; ++i) {
    // Each wrong token ends in the real token's last 56 characters. One search for that tail then
    // finds any of the 1000 attempts in the log, and the real token as well.
    const std::string wrong = "wrong-" + std::to_string(i) + token_.substr(8);
    const auto r = exchange("POST /mcp x\r\nHost: " + host() + "\r\nAuthorization: Bearer " + wrong +
                            "\r\nContent-Length: 2\r\n\r\n{}");
    ASSERT_EQ(r.status, "401 Unauthorized") << i;
  }
  diag::record_diag(diag::DiagLevel::warn, "test", "end of the wrong tokens");  // a warning is written at once
  const std::string log = test::slurp(dir_ / "diagnostics" / "tavo-diag.log");
  // Finding this entry shows that the log was written and read, so the two absences below mean
  // something.
  EXPECT_NE(log.find("end of the wrong tokens"), std::string::npos);
  EXPECT_EQ(log.find(token_.substr(8)), std::string::npos);
  EXPECT_EQ(log.find("Bearer"), std::string::npos);
}

// The health check proves the token without showing it.
TEST_F(Gateway, HealthProofs) {
  const std::string nonce = "00112233445566778899aabbccddeeff";
  struct Case {
    std::string nonce_header;
    bool proof;
  };
  // A nonce must be 32 hex digits, in either case. substr(1) leaves 31 digits, and the added "g"
  // restores the length with a character that is not hex. A bad nonce costs only the proof: the
  // health check still answers 200.
  const Case cases[] = {
      {"", false},
      {"Tavo-Health-Nonce: " + nonce + "\r\n", true},
      {"tavo-health-nonce: 00112233445566778899AABBCCDDEEFF\r\n", true},
      {"Tavo-Health-Nonce: " + nonce.substr(1) + "\r\n", false},
      {"Tavo-Health-Nonce: " + nonce.substr(1) + "g\r\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.nonce_header);
    const auto r = exchange("GET /healthz x\r\nHost: " + host() + "\r\n" + c.nonce_header + "\r\n");
    EXPECT_EQ(r.status, "200 OK");
    EXPECT_EQ(r.headers.count("tavo-health-proof"), c.proof ? 1u : 0u);
  }
  // Python's hmac over the same message.
  const auto r = exchange("GET /healthz x\r\nHost: " + host() + "\r\nTavo-Health-Nonce: " + nonce + "\r\n\r\n");
  // The key is the token's text as it stands, not bytes decoded from its hex. The message joins a
  // fixed prefix, the nonce and the port with colons, and a change to any part on the gateway's
  // side fails here. print() ends its line with a newline, hence the "\n" added below.
  const auto peer = test::run_program(
      {"/usr/bin/python3", "-c",
       "import hmac,hashlib,sys;print(hmac.new(sys.argv[1].encode(),sys.argv[2].encode(),hashlib.sha256).hexdigest())",
       token_, "tavo-mcp-health-v1:" + nonce + ":" + std::to_string(port_)},
      20s);
  ASSERT_TRUE(peer && peer->exit_code == 0);
  EXPECT_EQ(r.header("tavo-health-proof") + "\n", peer->out);
}

// curl sends its bodies both ways: with a length and in chunks.
TEST_F(Gateway, CurlBodies) {
  TAVO_REQUIRE_PROGRAM(curl, "curl");
  const std::string body = R"({"jsonrpc":"2.0","id":"c","method":"tools/call","params":{"name":"tavo_fs_read_text","arguments":{"path":"/a"}}})";
  for (const bool chunked : {false, true}) {
    SCOPED_TRACE(chunked);
    // An empty "Expect:" stops curl from sending "Expect: 100-continue" and waiting for an interim
    // answer before the body.
    std::vector<std::string> argv = {curl, "-sS", "--max-time", "20", "-H", "Expect:", "-H", "Authorization: Bearer " + token_,
                                     "-H", "Content-Type: application/json", "--data-binary", body,
                                     "http://" + host() + "/mcp"};
    // Index 4 lies just behind the value of --max-time, so no option is parted from its value.
    if (chunked) argv.insert(argv.begin() + 4, {"-H", "Transfer-Encoding: chunked"});
    const auto out = test::run_program(argv, 30s);
    ASSERT_TRUE(out && out->exit_code == 0);
    const auto reply = json::parse(out->out);
    // The echoed arguments show that the body was put together correctly from either form.
    EXPECT_EQ(reply.at("result").at("structuredContent").at("echo"), json::parse(R"({"path":"/a"})"));
  }
}

TEST_F(Gateway, PortChoice) {
  // The preferred port, then the next, then one the system picks; skipped ports never. The
  // ports are far from those other tests bind at the same time (the host listener's 17582
  // and its neighbours) and below the system's own range.
  runtime_ = *Runtime::create(2);
  // The servers below are spawned directly, without start(), and all run on this runtime until the
  // test ends. Each port given out therefore stays taken, which is what makes the later choices
  // move on.
  Runtime::Enter enter(runtime_.get());
  const auto a = spawn_mcp_http_server(engine_, dir_.path(), 27581);
  EXPECT_EQ(a, 27581);
  EXPECT_EQ(test::slurp(dir_ / ".mcp_port"), "27581");
  EXPECT_EQ(spawn_mcp_http_server(engine_, dir_.path(), 27581), 27582);
  const auto c = spawn_mcp_http_server(engine_, dir_.path(), 27581);
  EXPECT_NE(c, 0);
  EXPECT_NE(c, 27581);
  EXPECT_NE(c, 27582);
  // Each new gateway overwrites the port file, so it names the last one started.
  EXPECT_EQ(test::slurp(dir_ / ".mcp_port"), std::to_string(c));
  const auto skipping = spawn_mcp_http_server(engine_, dir_.path(), 27590, {.skip_ports = {27591}});
  EXPECT_EQ(skipping, 27590);
  // 27590 is taken by now and the next port, 27591, is to be skipped, so the choice has to fall
  // elsewhere.
  const auto past = spawn_mcp_http_server(engine_, dir_.path(), 27590, {.skip_ports = {27591}});
  EXPECT_NE(past, 27591);
  EXPECT_NE(past, 0);
  EXPECT_EQ(spawn_mcp_http_server(engine_, dir_.path(), 65535), 65535);
  // Nothing lies above 65535, and adding one would wrap to 0 in 16 bits. A taken top port must
  // therefore lead to a port the system picks.
  const auto top = spawn_mcp_http_server(engine_, dir_.path(), 65535);
  EXPECT_NE(top, 65535);
  EXPECT_NE(top, 0);
}

TEST(McpGatewayRules, HostsAndOrigins) {
  EXPECT_TRUE(is_valid_mcp_host_header(" 127.0.0.1:17581 ", 17581));
  EXPECT_TRUE(is_valid_mcp_host_header("LOCALHOST:17581", 17581));
  for (const char* host : {"", "127.0.0.1", "127.0.0.1:17582", "[::1]:17581", "localhost.:17581", "127.0.0.2:17581"}) {
    EXPECT_FALSE(is_valid_mcp_host_header(std::string(host), 17581)) << host;
  }
  EXPECT_FALSE(is_valid_mcp_host_header(std::nullopt, 17581));
  const std::vector<std::string> shell = {"http://127.0.0.1:40000", "http://localhost:40000"};
  // A missing Origin is allowed, as clients other than browsers send none, whereas a missing Host
  // is refused. An Origin that is there must equal a listed one character for character: a final
  // slash or another case is enough to refuse it.
  EXPECT_TRUE(is_allowed_mcp_origin_header(std::nullopt, shell));
  EXPECT_TRUE(is_allowed_mcp_origin_header(std::string("http://localhost:40000"), shell));
  for (const char* origin : {"null", "", "http://localhost:40000/", "HTTP://localhost:40000", "http://evil.example"}) {
    EXPECT_FALSE(is_allowed_mcp_origin_header(std::string(origin), shell)) << origin;
  }
}

TEST(McpGatewayRules, RawMessageSteps) {
  EXPECT_EQ(*parse_raw_mcp_message(R"({"id":1,"method":"ping"})"), json::parse(R"({"id":1,"method":"ping"})"));
  // With its quotes the text has 524,287 + 2 = 524,289 bytes, one over 512 KiB.
  const std::string big = "\"" + std::string(524'287, 'x') + "\"";
  EXPECT_EQ(parse_raw_mcp_message(big).error().message, "MCP request exceeds 512 KiB hard limit");
  // Without the opening quote it has exactly 524,288 bytes. It passes the size check and fails
  // only as JSON, which shows that the limit itself is allowed.
  EXPECT_TRUE(parse_raw_mcp_message(big.substr(1)).error().message.starts_with("JSON stream parse error"));
  const std::string deep = std::string(33, '[') + std::string(33, ']');
  EXPECT_EQ(parse_raw_mcp_message(deep).error(), remote::mcp_core::invalid_argument("JSON nesting depth exceeds 32"));
  const std::string deepest = std::string(32, '[') + std::string(32, ']');
  EXPECT_EQ(*parse_raw_mcp_message(deepest), json::parse(deepest));
  // Nesting too deep is the answer even where the text breaks before its deepest point.
  EXPECT_EQ(parse_raw_mcp_message("[1 2" + deep).error(), remote::mcp_core::invalid_argument("JSON nesting depth exceeds 32"));
  // The first bracket and the 31 behind it reach depth 32, still within the bound, so here the
  // broken text decides the answer.
  EXPECT_EQ(parse_raw_mcp_message("[\"a\" 2" + std::string(31, '[')).error().code, "SESSION_LOST");
  // A caller that scanned already skips the scan; the parser's own bound still holds.
  EXPECT_EQ(parse_raw_mcp_message(deep, DepthScan::done).error().code, "SESSION_LOST");
  const auto broken = parse_raw_mcp_message("{\"a\":");
  EXPECT_EQ(broken.error().code, "SESSION_LOST");
  EXPECT_FALSE(broken.error().retryable);
  EXPECT_TRUE(broken.error().message.starts_with("JSON stream parse error (fail-closed): "));
  EXPECT_EQ(parse_raw_mcp_message("[1] [2]").error().code, "SESSION_LOST");  // one value only
}

TEST(McpGatewayRules, TokensCompareWholeAndExactly) {
  const std::string token(64, 'a');
  // Only the identical token passes; an empty one, one in another case, one a character short and
  // one a character long all fail.
  EXPECT_TRUE(verify_mcp_token_constant_time(token, token));
  EXPECT_FALSE(verify_mcp_token_constant_time("", token));
  EXPECT_FALSE(verify_mcp_token_constant_time(std::string(64, 'A'), token));
  EXPECT_FALSE(verify_mcp_token_constant_time(token.substr(1), token));
  EXPECT_FALSE(verify_mcp_token_constant_time(token + "a", token));
}

// Two processes that find no token at once end with one token between them, also when
// the data directory's lock is held elsewhere and both go on without it.
TEST(McpGatewayRules, ATokenIsMadeOnceAcrossProcesses) {
  // Whether the two processes overlap depends on timing, so the race is run 26 times, the last six
  // with a lock file already in place.
  for (int round = 0; round < 26; ++round) {
    test::TempDir dir("tavo-mcp-token");
    if (round >= 20) test::put_file(dir / ".migrate.lock", "pid=1\n");
    std::vector<pid_t> children;
    for (int writer = 0; writer < 2; ++writer) {
      const pid_t pid = ::fork();
      ASSERT_GE(pid, 0);
      // The child leaves through _exit, so it runs no destructors: the TempDir it shares with its
      // parent and sibling is not cleaned up under them, and no test code runs twice.
      if (pid == 0) {
        const std::string token = resolve_or_create_mcp_token(dir.path());
        test::put_file(dir / ("seen-" + std::to_string(writer)), token);
        ::_exit(0);
      }
      children.push_back(pid);
    }
    // Both children must have ended before their files are read, or a token could be missing or
    // half written.
    for (const pid_t pid : children) {
      int status = 0;
      ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    }
    // Each child noted the token it was given. Both must equal the stored one, or a process would
    // go on with a token that the file no longer holds.
    const std::string stored = test::slurp(dir / ".mcp_token");
    EXPECT_EQ(stored.size(), 64u);
    EXPECT_EQ(test::slurp(dir / "seen-0"), stored);
    EXPECT_EQ(test::slurp(dir / "seen-1"), stored);
    EXPECT_EQ(resolve_or_create_mcp_token(dir.path()), stored);  // a valid token stays
  }
}

TEST(McpGatewayRules, OneTimePins) {
  McpOneTimePins pins;
  pins.add("h1", "1111");
  pins.add("h1", "2222");
  // Host names are compared as they stand, so the leading blank finds nothing and removes nothing.
  // A second add() for a host replaces the first PIN, and take() hands out a PIN once.
  EXPECT_EQ(pins.take(" h1"), std::nullopt);
  EXPECT_EQ(pins.take("h1"), "2222");
  EXPECT_EQ(pins.take("h1"), std::nullopt);
  EXPECT_EQ(McpOneTimePins().take("h1"), std::nullopt);  // each map its own
}

}  // namespace
}  // namespace tavo::app::mcp
