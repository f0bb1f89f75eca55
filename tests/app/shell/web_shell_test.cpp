// The web shell on a real socket, against real peers: curl for the HTTP rules,
// python3-websockets as a friendly and a hostile events client.
#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/json/parse.hpp>

#include <poll.h>
#include <sys/socket.h>

#include <cstdlib>
#include <deque>
#include <fstream>
#include <thread>

#include "app/shell/app_context.hpp"
#include "app/shell/request_gate.hpp"
#include "app/shell/web_shell.hpp"
#include "base/runtime.hpp"
#include "shell_fixture.hpp"
#include "support/child_process.hpp"
#include "support/eventually.hpp"
#include "support/peer_program.hpp"
#include "support/temp_dir.hpp"

namespace tavo::app::shell {
namespace {

using namespace std::chrono_literals;

// The status stays 0 when curl could not be run to its end. It is also 0 when curl got no answer,
// because curl then prints 000 as the code.
struct CurlReply {
  int status = 0;
  std::string head;
  std::string body;
};

// Holds a quoted path with an apostrophe in it, written '\'' for the shell. Quotes and backslash
// have to reach the page unchanged.
constexpr std::string_view kNewAddressCommand = "TAVO_REMOTE_DATA_DIR='/tmp/it'\\''s' /opt/t/tavo-remote";

// Gives each test a running shell on a loopback port, with helpers that talk to it through curl.
// The parts are built in the order front-end, context, runtime, shell and taken down from the
// shell backwards.
class WebShellTest : public ::testing::Test {
 protected:
  /// The options of a test's own shell (derived fixtures change them).
  virtual void adjust(WebShellOptions&) {}

  void SetUp() override {
    // The front-end is moved into the member first and only then asked for its views, so what the
    // context was built from lives as long as the test.
    fixture_ = test::FixtureFrontend::app();
    context_ = shell::generate_application_context(fixture_.frontend());
    runtime_ = std::move(*Runtime::create(2, "shell-test"));
    WebShellOptions options;
    // Limits small enough for a test to reach: a head has 1.5 seconds, there are 8 connections
    // with 2 kept for the page, and an events queue of 256 KiB is filled by four payloads of 64
    // KiB.
    options.head_deadline = 1500ms;
    options.max_connections = 8;
    options.page_reserved_connections = 2;
    options.write_timeout = 2s;
    options.events_queue_max = 256 * 1024;
    options.new_address_command = kNewAddressCommand;
    // The results map to answers that the tests check: a JSON value or bytes give 200, a failure
    // gives 400 with its exact text, and nullopt means the name is unknown, which gives 404. The
    // parameters are taken by value because this is a coroutine and its frame must own them while
    // it is suspended.
    options.commands = [this](std::string name, std::string args, std::string window)
        -> boost::asio::awaitable<std::optional<Result<CommandOutput>>> {
      // The body as the page sent it, unread.
      if (name == "echo_args") co_return Result<CommandOutput>(boost::json::value(boost::json::string(args)));
      if (name == "echo_window") co_return Result<CommandOutput>(boost::json::value(boost::json::string(window)));
      if (name == "fail_cmd") co_return Result<CommandOutput>(fail("E_TEST: the exact text, ünïcode"));
      if (name == "bytes_cmd") co_return Result<CommandOutput>(std::vector<std::uint8_t>{0, 1, 2, 255});
      if (name == "emit_test") {
        // shell_ is filled only after start_web_shell has returned. That is early enough, since
        // commands arrive only once a test body sends them.
        shell_->emit("shell-test", boost::json::parse(args));
        co_return Result<CommandOutput>(boost::json::value(nullptr));
      }
      co_return std::nullopt;
    };
    adjust(options);
    auto shell = start_web_shell(runtime_->executor(), context_, options);
    ASSERT_TRUE(shell) << shell.error();
    shell_.emplace(std::move(*shell));
    port_ = std::to_string(shell_->port());
    host_ = "127.0.0.1:" + port_;
  }
  void TearDown() override {
    // The shell may be absent: when an assertion in SetUp fails, the test body is skipped but
    // TearDown still runs.
    if (shell_) shell_->stop();
    shell_.reset();  // before the runtime that serves it
    runtime_.reset();
  }

  // Head and body go to separate files, so that the only thing curl prints is the status code.
  // Both files are written again by the next call, which is why their content is copied into the
  // reply. Curl's own limit of 10 seconds lies below the 15 given to the process, so curl normally
  // ends by itself.
  CurlReply curl(std::vector<std::string> args) {
    const std::string curl_path = tavo::test::find_program("curl");
    std::vector<std::string> argv = {curl_path, "-sS", "--max-time", "10", "-D", head_file_.string(), "-o",
                                     body_file_.string(), "-w", "%{http_code}"};
    argv.insert(argv.end(), args.begin(), args.end());
    auto out = tavo::test::run_program(argv, 15s);
    CurlReply r;
    if (!out) return r;
    r.status = std::atoi(out->out.c_str());
    r.head = read(head_file_);
    r.body = read(body_file_);
    return r;
  }

  // An empty token means no token header at all, since curl leaves out a header that has nothing
  // after its colon. A body that starts with @ is read by curl from the file of that name.
  std::vector<std::string> invoke_args(const std::string& command, const std::string& body,
                                       const std::string& token) {
    return {"-X", "POST", "-H", "Origin: http://" + host_, "-H", "Content-Type: application/json", "-H",
            "X-Tavo-Token: " + token, "--data-binary", body, "http://" + host_ + "/__tavo/invoke/" + command};
  }

  // Redeems a fresh launch code on each call, so a test may call it repeatedly and gets the same
  // token of the run. The offsets skip the 6 characters of #code= and the 9 of "token":" before
  // the 64 characters of the token are taken.
  std::string token() {
    const auto url = shell_->launch_url();
    const std::string code = url->substr(url->find("#code=") + 6);
    auto r = curl({"-X", "POST", "-H", "Origin: http://" + host_, "-H", "Content-Type: application/json",
                   "--data-binary", R"({"code":")" + code + "\"}", "http://" + host_ + "/__tavo/session"});
    EXPECT_EQ(r.status, 200) << r.body;
    const auto at = r.body.find("\"token\":\"");
    return at == std::string::npos ? "" : r.body.substr(at + 9, 64);
  }

  static std::string read(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

  // Declared before the two paths, because members are initialised in this order and both paths
  // are made from the directory.
  tavo::test::TempDir dir_;
  std::filesystem::path head_file_ = dir_.path() / "head";
  std::filesystem::path body_file_ = dir_.path() / "body";
  test::FixtureFrontend fixture_;
  shell::ApplicationContext context_;
  std::unique_ptr<Runtime> runtime_;
  std::optional<WebShell> shell_;
  std::string port_, host_;
};

TEST_F(WebShellTest, TheLaunchCodeTradesOnceForTheToken) {
  TAVO_REQUIRE_PROGRAM(curl_path, "curl");
  const auto url = shell_->launch_url();
  ASSERT_TRUE(url);
  ASSERT_TRUE(url->starts_with("http://127.0.0.1:" + port_ + "/#code="));
  const std::string code = url->substr(url->find("#code=") + 6);
  const std::vector<std::string> exchange = {"-X", "POST", "-H", "Origin: http://" + host_, "-H",
                                             "Content-Type: application/json", "--data-binary",
                                             R"({"code":")" + code + "\"}", "http://" + host_ + "/__tavo/session"};
  // The same request is sent twice, byte for byte, so the second refusal can only come from the
  // code having been used.
  const auto first = curl(exchange);
  EXPECT_EQ(first.status, 200);
  EXPECT_NE(first.body.find("\"token\""), std::string::npos);
  const auto again = curl(exchange);
  EXPECT_EQ(again.status, 403);
  EXPECT_EQ(again.body, "SHELL_CODE_USED: launch code already used");
  // A code in a query string, as a link on another page could carry it, is no session.
  const auto by_query = curl({"http://" + host_ + "/__tavo/session?code=" + code});
  // Curl sends this as a GET, which the session path does not take, so it is refused for its
  // method.
  EXPECT_EQ(by_query.status, 405);
}

TEST_F(WebShellTest, CommandsAnswerOnlyTheLaunchedPage) {
  TAVO_REQUIRE_PROGRAM(curl_path, "curl");
  const std::string t = token();
  ASSERT_EQ(t.size(), 64u);
  const auto big_file = dir_.path() / "big.json";
  // One byte over the default limit. It goes through a file because Linux does not accept a single
  // program argument of this size, and the temporary stream closes at the end of the statement, so
  // the bytes are on disk before curl reads them.
  std::ofstream(big_file) << std::string(kDefaultBodyMax + 1, ' ');
  const std::string big = "@" + big_file.string();
  struct Case {
    std::string name;
    std::vector<std::string> args;
    int status;
    std::string body;  // exact, when not empty
  };
  const std::string plugin_version = "plugin%3Aapp%7Cversion";
  // Three refusals look alike and must stay apart: 403 for a command the table does not allow, 501
  // for one it allows but this shell does not provide, and 404 for a name nobody knows. The broken
  // body [1 passes for echo_args because application commands get the text unread, while a command
  // answered by the shell itself must have an object. The echoed text comes back as a JSON string,
  // hence the doubled quoting.
  const std::vector<Case> cases = {
      {"version", invoke_args(plugin_version, "{}", t), 200, "\"0.1.8\""},
      {"name", invoke_args("plugin:app%7Cname", "{}", t), 200, "\"TaVo Remote\""},
      {"identifier", invoke_args("plugin:app%7Cidentifier", "", t), 200, "\"com.tavovm.remote\""},
      {"no token", invoke_args(plugin_version, "{}", ""), 401, ""},
      {"wrong token", invoke_args(plugin_version, "{}", std::string(64, '0')), 401, ""},
      {"refused by the table", invoke_args("plugin:window%7Cmaximize", "{}", t), 403,
       "Command plugin:window|maximize not allowed by ACL"},
      {"admitted but not here", invoke_args("plugin:event%7Clisten", "{}", t), 501, ""},
      {"application command", invoke_args("echo_args", R"({"a":[1,"x"]})", t), 200, R"("{\"a\":[1,\"x\"]}")"},
      {"its body unread", invoke_args("echo_args", "[1", t), 200, R"("[1")"},
      {"the calling page's window", invoke_args("echo_window", "{}", t), 200, R"("main")"},
      {"error text", invoke_args("fail_cmd", "{}", t), 400, "E_TEST: the exact text, ünïcode"},
      {"unknown command", invoke_args("no_such_command", "{}", t), 404, "Command no_such_command not found"},
      {"a shell command's body is still checked", invoke_args("plugin:app%7Cname", "[1]", t), 400, ""},
      {"body over 1 MiB", invoke_args("echo_args", big, t), 413, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = curl(c.args);
    EXPECT_EQ(r.status, c.status) << r.body;
    // An empty expected body means that the text is not checked, so it is left out of the
    // comparison.
    if (!c.body.empty()) EXPECT_EQ(r.body, c.body);
    if (c.status != 200) EXPECT_NE(r.head.find("text/plain"), std::string::npos);
    EXPECT_EQ(r.head.find("Access-Control-"), std::string::npos);
  }
  const auto bytes = curl(invoke_args("bytes_cmd", "{}", t));
  // The length is given because the first byte is zero, which would otherwise end the literal at
  // once.
  EXPECT_EQ(bytes.body, std::string("\x00\x01\x02\xff", 4));
  EXPECT_NE(bytes.head.find("Content-Type: application/octet-stream"), std::string::npos);
}

TEST_F(WebShellTest, HostOriginAndContentTypeAreExact) {
  TAVO_REQUIRE_PROGRAM(curl_path, "curl");
  const std::string t = token();
  const std::string url = "http://" + host_ + "/__tavo/invoke/plugin%3Aapp%7Cversion";
  struct Case {
    std::string name;
    std::vector<std::string> headers;
    int status;
  };
  // In the rebound case Host and Origin agree with each other, and the connection still goes to
  // loopback, since curl only replaces the header. Agreement alone must not be enough: the name
  // has to be one of the shell's own.
  const std::vector<Case> cases = {
      {"all right", {"Origin: http://" + host_, "Content-Type: application/json"}, 200},
      {"localhost form", {"Host: localhost:" + port_, "Origin: http://localhost:" + port_,
                          "Content-Type: application/json"}, 200},
      {"rebound name", {"Host: evil.example:" + port_, "Origin: http://evil.example:" + port_,
                        "Content-Type: application/json"}, 421},
      {"no Origin", {"Content-Type: application/json"}, 403},
      {"foreign Origin", {"Origin: http://evil.example", "Content-Type: application/json"}, 403},
      {"simple form post", {"Origin: http://" + host_, "Content-Type: text/plain"}, 415},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The token is right in all of these requests, so a refusal comes from the headers alone.
    std::vector<std::string> args = {"-X", "POST", "-H", "X-Tavo-Token: " + t, "--data-binary", "{}"};
    for (const auto& h : c.headers) {
      args.push_back("-H");
      args.push_back(h);
    }
    args.push_back(url);
    EXPECT_EQ(curl(args).status, c.status);
  }
  // A preflight gets nothing that would let another origin read an answer.
  const auto preflight = curl({"-X", "OPTIONS", "-H", "Origin: http://evil.example", "-H",
                               "Access-Control-Request-Method: POST", url});
  // The foreign Origin is judged before the method. With the shell's own Origin an OPTIONS request
  // would be 405.
  EXPECT_EQ(preflight.status, 403);
  EXPECT_EQ(preflight.head.find("Access-Control-"), std::string::npos);
}

TEST_F(WebShellTest, ServesAssetsWithThePolicyAndNeverFallsBackUnderTheShellPath) {
  TAVO_REQUIRE_PROGRAM(curl_path, "curl");
  // No file has this path, so the main page is served and the application can handle the route
  // itself.
  const auto page = curl({"http://" + host_ + "/some/route"});
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("<div id=root>"), std::string::npos);
  EXPECT_NE(page.head.find("Content-Type: text/html; charset=utf-8"), std::string::npos);
  EXPECT_NE(page.head.find("X-Content-Type-Options: nosniff"), std::string::npos);
  // The page's policy has to name the hash of each script in the front-end. A script file, asked
  // for below, carries no policy of its own.
  for (const auto& h : fixture_.frontend().script_hashes)
    EXPECT_NE(page.head.find(std::string(h)), std::string::npos) << h;
  const auto script = curl({"http://" + host_ + "/assets/index-A1.js"});
  EXPECT_EQ(script.body, "console.log('boot');");
  EXPECT_EQ(script.head.find("Content-Security-Policy"), std::string::npos);
  EXPECT_NE(script.head.find("X-Content-Type-Options: nosniff"), std::string::npos);
  EXPECT_EQ(curl({"http://" + host_ + "/__tavo/bridge.js"}).status, 200);
  // Under the shell's own path the fallback to the page does not apply, so a wrong name shows up
  // as 404 and not as a page with status 200.
  EXPECT_EQ(curl({"http://" + host_ + "/__tavo/nothing"}).status, 404);
  EXPECT_EQ(curl({"-H", "Host: evil.example", "http://" + host_ + "/"}).status, 421);
}

// A page without a session (its address used, expired, its program gone) still has to
// say how to get a new address: it asks for the command while it loads, without a token.
TEST_F(WebShellTest, ServesTheCommandThatGivesANewAddressAsText) {
  TAVO_REQUIRE_PROGRAM(curl_path, "curl");
  const auto got = curl({"http://" + host_ + "/__tavo/new-address"});
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.body, kNewAddressCommand);
  EXPECT_NE(got.head.find("Content-Type: text/plain; charset=utf-8"), std::string::npos) << got.head;
  EXPECT_NE(got.head.find("Cache-Control: no-store"), std::string::npos) << got.head;
  EXPECT_EQ(curl({"-H", "Host: evil.example", "http://" + host_ + "/__tavo/new-address"}).status, 421);
  EXPECT_EQ(curl({"-H", "Origin: http://evil.example", "http://" + host_ + "/__tavo/new-address"}).status, 403);
}

TEST_F(WebShellTest, EventsReachAnAuthenticatedPageOnly) {
  TAVO_REQUIRE_PROGRAM(python, "python3");
  const std::string script = tavo::test::source_dir() + "/tests/app/shell/events_client.py";
  const std::string t = token();
  tavo::test::ChildProcess listener({python, script, port_, "listen", t});
  ASSERT_EQ(listener.read_line(15s), "ready");
  // The script is ready once its upgrade is answered; the shell counts the page a moment later.
  ASSERT_TRUE(tavo::test::eventually([&] { return shell_->open_event_pages() != 0; }));
  shell_->emit("shell-test", boost::json::object{{"n", 1}});
  shell_->emit("other", boost::json::value("ünï"));
  // Both the order of the events and their exact text are compared, so a change in the envelope or
  // in the handling of non-ASCII text shows here.
  EXPECT_EQ(listener.read_line(15s), R"({"event":"shell-test","payload":{"n":1}})");
  EXPECT_EQ(listener.read_line(15s), R"({"event":"other","payload":"ünï"})");

  struct Case {
    std::string mode, outcome;
  };
  // Close code 1008 is the policy violation of RFC 6455, sent on a socket that was already
  // upgraded. The wrong Origin is refused earlier, with an HTTP status and no upgrade.
  const std::vector<Case> hostile = {
      {"wrong-token", "closed 1008"}, {"big-first", "closed 1008"}, {"origin", "refused 403"}};
  for (const auto& c : hostile) {
    SCOPED_TRACE(c.mode);
    auto out = tavo::test::run_program({python, script, port_, c.mode}, 20s);
    ASSERT_TRUE(out);
    EXPECT_EQ(out->out, c.outcome + "\n");
  }
}

// RFC 6455 against a real client library: pings are answered before and after the token,
// an unmasked client frame is a protocol error, and a page's close is answered in kind.
TEST_F(WebShellTest, TheEventsSocketAnswersPingsAndRefusesUnmaskedFrames) {
  TAVO_REQUIRE_PROGRAM(python, "python3");
  const std::string script = tavo::test::source_dir() + "/tests/app/shell/events_client.py";
  struct Case {
    std::string mode, outcome;
  };
  // Close code 1002 is the protocol error of RFC 6455 and 1000 its normal end. The ping case shows
  // a pong before the page is ready and another one after.
  const std::vector<Case> cases = {
      {"ping", "pong early\nready\npong late\n"},
      {"unmasked-first", "closed 1002\n"},
      {"unmasked-after", "ready\nclosed 1002\n"},
      {"bye", "ready\nclosed 1000\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    // A new launch code is redeemed for each case, but the token is the same one.
    auto out = tavo::test::run_program({python, script, port_, c.mode, token()}, 40s);
    ASSERT_TRUE(out);
    EXPECT_EQ(out->out, c.outcome);
  }
}

TEST_F(WebShellTest, APageThatStopsReadingIsCutNotWaitedFor) {
  TAVO_REQUIRE_PROGRAM(python, "python3");
  const std::string script = tavo::test::source_dir() + "/tests/app/shell/events_client.py";
  tavo::test::ChildProcess stalled({python, script, port_, "stall", token()});
  ASSERT_EQ(stalled.read_line(15s), "ready");
  const boost::json::value big(std::string(64 * 1024, 'e'));
  // 400 payloads of 64 KiB are 25 MiB, against a queue of 256 KiB, so a page that does not read
  // falls behind soon. The loop runs on the test's own thread and would hang here if emit waited
  // for the page.
  for (int i = 0; i < 400; ++i) shell_->emit("flood", big);  // never blocks on the page
  const auto end = stalled.read_line(40s);
  ASSERT_TRUE(end);
  EXPECT_TRUE(end->starts_with("closed")) << *end;
  // When the client has seen its end, the shell must already have stopped counting the page.
  EXPECT_EQ(shell_->open_event_pages(), 0u);
}

// What came back over a plain socket, and whether the connection ended.
struct RawReply {
  std::string got;
  bool server_closed = false;
  bool starts_with(std::string_view s) const { return got.starts_with(s); }
};
// Lets a failed expectation print the bytes received. It stands in the same namespace as RawReply
// so that the lookup from the test macros finds it.
std::ostream& operator<<(std::ostream& o, const RawReply& r) { return o << r.got; }

// Sends the bytes as they are, which allows heads that curl would not produce, and gathers what
// comes until the connection ends. An error on reading counts as the server's close. The limit is
// looked at between reads, and a read itself waits for bytes or for the end.
RawReply raw_exchange(std::uint16_t port, const std::string& send, std::chrono::seconds limit) {
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket s(io);
  s.connect({boost::asio::ip::address_v4::loopback(), port});
  boost::asio::write(s, boost::asio::buffer(send));
  RawReply r;
  const auto until = std::chrono::steady_clock::now() + limit;
  char buf[4096];
  boost::system::error_code ec;
  while (std::chrono::steady_clock::now() < until) {
    const std::size_t n = s.read_some(boost::asio::buffer(buf), ec);
    if (ec) {
      r.server_closed = true;
      break;
    }
    r.got.append(buf, n);
  }
  return r;
}

TEST_F(WebShellTest, SlowAndOversizedHeadsAreCut) {
  // A head that stops coming is cut once its deadline passes, unanswered.
  const auto slow = raw_exchange(shell_->port(), "GET / HTTP/1.1\r\nHost: " + host_ + "\r\n", 20s);
  EXPECT_TRUE(slow.server_closed);
  EXPECT_EQ(slow.got, "");
  // One that trickles in, each line in time but the whole too slow, is answered 408: a line
  // goes whenever 300 ms pass without an answer, until one comes (the lines stay far fewer
  // than the count that is refused, whatever the pace).
  {
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket s(io);
    s.connect({boost::asio::ip::address_v4::loopback(), shell_->port()});
    boost::system::error_code ec;
    boost::asio::write(s, boost::asio::buffer("GET / HTTP/1.1\r\nHost: " + host_ + "\r\n"), ec);
    for (int i = 0; i < 30 && !ec; ++i) {
      pollfd answer{s.native_handle(), POLLIN, 0};
      // Waits up to 300 ms for an answer and stops writing as soon as something can be read. Bytes
      // sent to a socket the server has closed could bring a reset, and a reset can throw away the
      // 408 before it is read. With a deadline of 1.5 seconds about five lines go out, and 30 is
      // only the upper bound.
      if (::poll(&answer, 1, 300) != 0) break;
      boost::asio::write(s, boost::asio::buffer(std::string("X-Slow: y\r\n")), ec);
    }
    std::string got;
    char buf[512];
    for (int i = 0; i < 100; ++i) {
      const std::size_t n = s.read_some(boost::asio::buffer(buf), ec);
      if (ec) break;
      got.append(buf, n);
    }
    EXPECT_TRUE(got.starts_with("HTTP/1.1 408 ")) << got;
  }
  // Only the first line is sent, without the end of the head, so the 431 has to come from the
  // length of that line.
  const auto long_line = raw_exchange(shell_->port(), "GET /" + std::string(9000, 'a') + " HTTP/1.1\r\n", 10s);
  EXPECT_TRUE(long_line.starts_with("HTTP/1.1 431 ")) << long_line;
  std::string many = "GET / HTTP/1.1\r\nHost: " + host_ + "\r\n";
  // With Host this makes 81 short headers, so it is their number and not their size that is put to
  // the test.
  for (int i = 0; i < 80; ++i) many += "X-" + std::to_string(i) + ": y\r\n";
  const auto too_many = raw_exchange(shell_->port(), many + "\r\n", 10s);
  EXPECT_TRUE(too_many.starts_with("HTTP/1.1 431 ")) << too_many;
}

TEST_F(WebShellTest, KeepAliveCarriesSeveralRequests) {
  const std::string req = "GET /assets/index-A1.js HTTP/1.1\r\nHost: " + host_ + "\r\n\r\n";
  // The three requests go out in one write, so the second and third may already be waiting while
  // the first is answered. The Connection: close on the last one makes the server end the
  // connection, which also ends the reading.
  const auto two = raw_exchange(shell_->port(), req + req + "GET / HTTP/1.1\r\nHost: " + host_ +
                                                    "\r\nConnection: close\r\n\r\n", 10s);
  std::size_t answers = 0;
  // Counts the status lines; the search starts again one character after the last hit.
  for (std::size_t at = two.got.find("HTTP/1.1 200"); at != std::string::npos;
       at = two.got.find("HTTP/1.1 200", at + 1))
    ++answers;
  EXPECT_EQ(answers, 3u);
}

// RFC 9112: a request with two Host headers, or two Origin headers, names no one origin.
TEST_F(WebShellTest, ASecondHostOrOriginIsRefused) {
  const std::string t = token();
  // A head without Host, Origin and its closing blank line. The cases add these, and the {} after
  // the blank line is the body of two bytes that Content-Length announces.
  const std::string invoke = "POST /__tavo/invoke/echo_args HTTP/1.1\r\nContent-Type: application/json\r\n"
                             "X-Tavo-Token: " + t + "\r\nContent-Length: 2\r\n";
  // A complete upgrade request but for Host and Origin, so a refusal is due to what a case adds.
  const std::string upgrade = "GET /__tavo/events HTTP/1.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                              "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n";
  const std::string host = "Host: " + host_ + "\r\n";
  const std::string origin = "Origin: http://" + host_ + "\r\n";
  struct Case {
    std::string name, request, status_line;
  };
  // The first case shows that the template is accepted with one header of each kind. The others
  // double a header, also in lower case and also with the same value twice, and must fail wherever
  // the good one stands.
  const std::vector<Case> cases = {
      {"one of each", invoke + host + origin + "\r\n{}", "HTTP/1.1 200 "},
      {"two Host, ours last", "GET / HTTP/1.1\r\nHost: evil.example\r\n" + host + "\r\n", "HTTP/1.1 400 "},
      {"two Host, ours first", "GET / HTTP/1.1\r\n" + host + "host: evil.example\r\n\r\n", "HTTP/1.1 400 "},
      {"the same Host twice", invoke + host + host + origin + "\r\n{}", "HTTP/1.1 400 "},
      {"two Origin on a command", invoke + host + "Origin: http://evil.example\r\n" + origin + "\r\n{}",
       "HTTP/1.1 400 "},
      {"two Origin on the events socket", upgrade + host + origin + "Origin: http://evil.example\r\n\r\n",
       "HTTP/1.1 400 "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto reply = raw_exchange(shell_->port(), c.request, 10s);
    EXPECT_TRUE(reply.starts_with(c.status_line)) << reply;
  }
}

// What a test reads from a raw socket within its bound: the bytes, and whether the server
// ended the socket (the bound is the test's own, the shell's limits are not waited out).
struct Reading {
  std::string got;
  bool closed = false;
};

// Reads until the bytes end with the given text, the server ends the connection, or the time is
// up. An empty ending stands for no text at all, so the call then waits for the close. If the time
// runs out, closed stays false and the bytes read so far are returned.
Reading read_until(boost::asio::ip::tcp::socket& s, std::string_view ending, std::chrono::milliseconds limit) {
  Reading r;
  const auto until = std::chrono::steady_clock::now() + limit;
  char buf[4096];
  while (ending.empty() || !r.got.ends_with(ending)) {
    // The time left is worked out anew before each wait, so a server that sends little by little
    // cannot stretch the limit.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    pollfd p{s.native_handle(), POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    const ssize_t n = ::recv(s.native_handle(), buf, sizeof buf, 0);
    // Zero is an orderly close and a negative value an error such as a reset. Both count as
    // closed, since a server that drops a connection with unread bytes may cause either.
    if (n <= 0) {
      r.closed = true;
      break;
    }
    r.got.append(buf, static_cast<std::size_t>(n));
  }
  return r;
}

// The shell with heads that may take two minutes: a connection that ends sooner was ended
// for another connection's sake.
class WebShellCrowdTest : public WebShellTest {
 protected:
  // The tests wait at most 20 seconds for a close, far below this deadline, so a close they see
  // cannot come from a slow head.
  void adjust(WebShellOptions& o) override { o.head_deadline = 120s; }

  // The socket is kept in held_, so the connection stays open until the test is over. The returned
  // reference stays good when more sockets are added, because a deque does not move its elements
  // when it grows at the end.
  boost::asio::ip::tcp::socket& connect() {
    held_.emplace_back(io_);
    held_.back().connect({boost::asio::ip::address_v4::loopback(), shell_->port()});
    return held_.back();
  }
  /// A local process's connection: a head begun and never finished.
  boost::asio::ip::tcp::socket& slow_connection() {
    // The closing blank line is left out, so the request stays unfinished and the connection has
    // shown no token.
    auto& s = connect();
    boost::asio::write(s, boost::asio::buffer("GET / HTTP/1.1\r\nHost: " + host_ + "\r\n"));
    return s;
  }
  /// A command of the page on `s`, kept alive; the answer read.
  Reading page_call(boost::asio::ip::tcp::socket& s, const std::string& token) {
    // With an error code a failed write does not throw, so a connection the shell has closed shows
    // up in the Reading that the test checks.
    boost::system::error_code ec;
    boost::asio::write(s,
                       boost::asio::buffer("POST /__tavo/invoke/echo_args HTTP/1.1\r\nHost: " + host_ + "\r\nOrigin: http://" +
                                           host_ + "\r\nContent-Type: application/json\r\nX-Tavo-Token: " + token +
                                           "\r\nContent-Length: 2\r\n\r\n{}"),
                       ec);
    // echo_args gives the body {} back as a JSON string, so the answer ends with these four
    // characters. Waiting for a close would not work, as the connection is kept alive.
    return read_until(s, "\"{}\"", 20s);
  }

  // Declared before held_, so the sockets are destroyed before the io_context they belong to.
  boost::asio::io_context io_;
  std::deque<boost::asio::ip::tcp::socket> held_;
};

// The shell's own limits: 64 connections, 16 of them kept for the page.
class WebShellDefaultCrowdTest : public WebShellCrowdTest {
 protected:
  // Keeps the long head deadline of the base class and puts back the two connection limits that
  // SetUp had lowered to 8 and 2. The other small limits stay.
  void adjust(WebShellOptions& o) override {
    WebShellCrowdTest::adjust(o);
    const WebShellOptions defaults;
    o.max_connections = defaults.max_connections;
    o.page_reserved_connections = defaults.page_reserved_connections;
  }
};

// A local process holding as many connections as the shell takes, each with a head that
// never ends, while the page goes on calling commands and hearing events.
TEST_F(WebShellDefaultCrowdTest, ACrowdWithoutATokenCannotKeepThePageOut) {
  TAVO_REQUIRE_PROGRAM(python, "python3");
  TAVO_REQUIRE_PROGRAM(curl_path, "curl");
  const std::string script = tavo::test::source_dir() + "/tests/app/shell/events_client.py";
  const std::string t = token();
  tavo::test::ChildProcess page({python, script, port_, "listen", t});
  ASSERT_EQ(page.read_line(15s), "ready");
  std::vector<boost::asio::ip::tcp::socket*> crowd;
  // With 64 connections and 16 kept for the page, those without a token can hold 48. Opening 64 of
  // them therefore has to push out the oldest ones.
  for (std::size_t i = 0; i < WebShellOptions{}.max_connections; ++i) crowd.push_back(&slow_connection());

  // Curl comes on a new connection that has shown no token until its head is read, so this also
  // checks that a newcomer gets far enough to show it.
  const auto r = curl(invoke_args("echo_args", R"({"still":"here"})", t));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"("{\"still\":\"here\"}")");
  // The events socket was opened before the crowd and must have outlived it.
  shell_->emit("shell-test", boost::json::object{{"n", 2}});
  EXPECT_EQ(page.read_line(15s), R"({"event":"shell-test","payload":{"n":2}})");
  // The oldest of the crowd gave way, unanswered.
  const auto first = read_until(*crowd.front(), "", 20s);
  EXPECT_TRUE(first.closed);
  EXPECT_EQ(first.got, "");
}

// Connections without a token take at most what the page's share leaves (6 of 8 here), the
// oldest giving way; the page's own are never displaced, and when they fill the shell a
// newcomer is closed unserved.
TEST_F(WebShellCrowdTest, ConnectionsWithoutATokenShareWhatThePageLeaves) {
  const std::string t = token();
  std::vector<boost::asio::ip::tcp::socket*> crowd;
  // Seven connections for the six places that are left, so the first has to go when the last
  // arrives.
  for (int i = 0; i < 7; ++i) crowd.push_back(&slow_connection());
  EXPECT_TRUE(read_until(*crowd[0], "", 20s).closed) << "the seventh without a token displaced the first";

  std::vector<boost::asio::ip::tcp::socket*> pages;
  for (int i = 0; i < 8; ++i) {
    SCOPED_TRACE(i);
    pages.push_back(&connect());
    // A connection counts as the page's once a request with the right token has come over it.
    // Until then it takes a place among those without a token and can push out one of the crowd.
    const auto answer = page_call(*pages.back(), t);
    EXPECT_TRUE(answer.got.starts_with("HTTP/1.1 200 ")) << answer.got;
  }
  // The first was seen closed above. With eight page connections the shell is full, so the
  // remaining six of the crowd must be gone too.
  for (std::size_t i = 1; i < crowd.size(); ++i) EXPECT_TRUE(read_until(*crowd[i], "", 20s).closed) << i;

  // Sends nothing at all. All eight places belong to the page, so there is nobody to push out and
  // the newcomer itself is closed.
  const auto ninth = read_until(connect(), "", 20s);
  EXPECT_TRUE(ninth.closed);
  EXPECT_EQ(ninth.got, "") << "the ninth connection was served";
  // A second command on the oldest page connection, over the same socket, shows that neither the
  // crowd nor the ninth connection has cost the page its place.
  EXPECT_TRUE(page_call(*pages.front(), t).got.starts_with("HTTP/1.1 200 ")) << "a page connection was displaced";
}

}  // namespace
}  // namespace tavo::app::shell
