// The terminal commands from the page to a host's terminal, over real sessions. Against
// the state's own local host (platform "linux") they drive a real shell: typing, resizing
// seen by `stty size`, interrupting, ending `cat` and the shell's exit. Against our host
// server with terminals a test drives by hand, every byte, piece, size and signal that
// reaches the terminal is recorded, and output is emitted at will; Python's base64 module
// writes the encodings the two sides must agree on.

#include "app/commands/terminal_commands.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "app/commands/body_registry.hpp"
#include "app/commands/command_test_support.hpp"
#include "app/connected_state_fixture.hpp"
#include "base/hex.hpp"
#include "remote/client/terminals.hpp"
#include "remote/pty/pty_test_support.hpp"
#include "remote/server/listener.hpp"
#include "remote/server/request_dispatch.hpp"
#include "remote/ws/base64.hpp"
#include "support/host_fake_backend.hpp"
#include "support/python_vectors.hpp"

namespace tavo::app::commands {
namespace {

using namespace std::chrono_literals;
namespace client = remote::client;
namespace pty = remote::pty;
using Call = pty::pty_test::FakeTerminal::Call;

constexpr const char* kLocal = "local-host";
constexpr const char* kRecorded = "recorded-host";

const char* const kCommands[] = {"write_remote_terminal", "resize_remote_terminal", "signal_remote_terminal",
                                 "poll_remote_terminal_output"};

std::string text_of(const std::vector<std::uint8_t>& bytes) { return {bytes.begin(), bytes.end()}; }

std::size_t occurrences(std::string_view text, std::string_view part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string_view::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

// Whether a process whose arguments are exactly `argv` runs as its terminal's foreground
// process group: a signal for the foreground then reaches it, not the shell that started it.
bool runs_in_foreground(const std::vector<std::string>& argv) {
  std::string wanted;
  for (const auto& a : argv) wanted += a + '\0';
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    std::ifstream cmdline(entry.path() / "cmdline", std::ios::binary);
    const std::string args((std::istreambuf_iterator<char>(cmdline)), std::istreambuf_iterator<char>());
    if (args != wanted) continue;
    std::ifstream stat_file(entry.path() / "stat");
    std::string stat((std::istreambuf_iterator<char>(stat_file)), std::istreambuf_iterator<char>());
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    // After the name: state, ppid, pgrp, session, tty_nr, tpgid.
    std::istringstream fields(stat.substr(close + 1));
    std::string state;
    long ppid = 0, pgrp = 0, session = 0, tty = 0, tpgid = 0;
    if (fields >> state >> ppid >> pgrp >> session >> tty >> tpgid && pgrp == tpgid) return true;
  }
  return false;
}

class TerminalCommands : public test::ConnectedStateFixture {
 protected:
  // The fixture's state, with a local host that has terminals.
  void SetUp() override {
    build_state("linux");
    handles_->set_state(state_);
  }
  void TearDown() override {
    local_.reset();
    recorded_.reset();
    shutdown_->set(true);
    test::ConnectedStateFixture::TearDown();
  }

  // The answer as JSON text, or "ERR " and the error text.
  std::string call(std::string_view name, const boost::json::object& payload) {
    return test::call_command(dispatcher_, name, boost::json::serialize(payload));
  }
  std::string call_on(std::string_view name, std::string_view host, std::uint16_t term, boost::json::object more = {}) {
    more["hostId"] = host;
    more["termNum"] = term;
    return call(name, more);
  }
  boost::json::object poll(std::string_view host, std::uint16_t term) {
    return boost::json::parse(call_on("poll_remote_terminal_output", host, term)).as_object();
  }

  // A shell on the local host, registered as kLocal; its terminal number.
  std::uint16_t open_local_shell() {
    auto session = connect();
    put_client(kLocal, session);
    auto opened = on_runtime(client::open_terminal(*session, "display-0", std::nullopt, "/bin/sh",
                                                   dir_.path().string(), 80, 24, false, false));
    if (!opened) throw std::runtime_error(opened.error());
    local_ = session;
    return opened->term_num;
  }
  // Polls until the output taken since the last call of this meets `done`; that output,
  // and whether it met it in time.
  template <class Done>
  std::pair<std::string, bool> local_output_while_not(std::uint16_t term, Done done) {
    std::string seen;
    const bool met = test::eventually([&] {
      auto view = poll(kLocal, term);
      seen += text_of(remote::ws::base64_decode(view.at("data_base64").as_string()).value());
      return done(seen);
    });
    return {std::move(seen), met};
  }
  // The output until it holds `text` `times` times.
  std::string local_output_until(std::uint16_t term, std::string_view text, std::size_t times = 1) {
    return local_output_while_not(term, [&](const std::string& seen) { return occurrences(seen, text) >= times; })
        .first;
  }
  // Whether the output came to end in the shell's prompt.
  bool local_output_until_prompt(std::uint16_t term) {
    return local_output_while_not(
               term, [](const std::string& seen) { return seen.ends_with("$ ") || seen.ends_with("# "); })
        .second;
  }

  // Our host server with hand-driven terminals, its session registered as kRecorded with
  // one terminal open; the terminal's number.
  std::uint16_t open_recorded_terminal() {
    if (!rt_) rt_ = std::move(Runtime::create(2, "terminal-commands-test").value());
    recorder_ = std::make_shared<pty::pty_test::FakeBackend>();
    auto backend = std::make_shared<test::FakeHostBackend>();
    backend->identity.host_id = kRecorded;
    backend->pin = kPin;
    backend->remote_terminal = true;
    backend->pty = std::make_shared<pty::PtySessionManager>(dir_.path() / "mux", recorder_);
    remote::server::HostServerOptions options;
    options.request_handler = std::make_shared<remote::server::HostRequestDispatcher>();
    Runtime::Enter enter(rt_.get());
    const auto port = remote::server::spawn_trp_host_server("127.0.0.1", 0, backend, shutdown_, std::move(options));
    if (!port) throw std::runtime_error(port.error());
    client::ConnectRequest r;
    r.controller = state_->controller;
    r.address = "127.0.0.1:" + std::to_string(*port);
    r.client_name = "Terminal Commands Test";
    r.client_platform = "linux";
    r.secret.emplace(kPin);
    auto session = on_runtime(client::TrpRemoteClient::connect_with_account(std::move(r)));
    if (!session) throw std::runtime_error(session.error());
    put_client(kRecorded, *session);
    auto opened = on_runtime(client::open_terminal(**session, "display-0", std::nullopt, std::nullopt, std::nullopt,
                                                   80, 24, false, false));
    if (!opened) throw std::runtime_error(opened.error());
    recorded_ = *session;
    return opened->term_num;
  }
  std::shared_ptr<pty::pty_test::FakeTerminal> recorded_terminal() { return recorder_->terminal(0); }
  // What reached the recorded terminal since the last call of this: a fence typed behind
  // the call's packets comes out in order after them, so nothing of the call is pending.
  std::vector<Call> recorded_since_last(std::uint16_t term) {
    const std::string fence = "<fence " + std::to_string(++fences_) + ">";
    const std::vector<std::uint8_t> bytes(fence.begin(), fence.end());
    EXPECT_TRUE(client::send_terminal_input(*recorded_, term, bytes));
    const Call fenced{"write", fence};
    std::vector<Call> calls;
    EXPECT_TRUE(test::eventually([&] {
      calls = recorded_terminal()->calls();
      return !calls.empty() && calls.back() == fenced;
    })) << "the fence never reached the terminal";
    std::vector<Call> out(calls.begin() + static_cast<std::ptrdiff_t>(seen_calls_), calls.end() - 1);
    seen_calls_ = calls.size();
    return out;
  }
  // The first poll of kRecorded that takes anything.
  boost::json::object first_recorded_output(std::uint16_t term) {
    boost::json::object view;
    EXPECT_TRUE(test::eventually([&] {
      view = poll(kRecorded, term);
      return !view.at("data_base64").as_string().empty() || !view.at("exit_reason").is_null();
    }));
    return view;
  }

  std::shared_ptr<CommandHandles> handles_ = std::make_shared<CommandHandles>();
  CommandDispatcher dispatcher_{handles_, built_sync_bodies()};
  std::shared_ptr<WatchFlag> shutdown_ = std::make_shared<WatchFlag>();
  std::shared_ptr<pty::pty_test::FakeBackend> recorder_;
  std::shared_ptr<client::TrpRemoteClient> local_, recorded_;
  int fences_ = 0;
  std::size_t seen_calls_ = 0;
};

// ---- A real shell behind the state's own local host ----------------------------------

TEST_F(TerminalCommands, DriveARealShellOnTheLocalHost) {
  const std::uint16_t term = open_local_shell();

  // "echo hi" and a line end, as the page's base64.
  EXPECT_EQ(call_on("write_remote_terminal", kLocal, term, {{"dataBase64", "ZWNobyBoaQo="}}), "null");
  // The line as the terminal echoes it, then the shell's answer.
  EXPECT_EQ(occurrences(local_output_until(term, "hi\r\n", 2), "hi\r\n"), 2U);

  // The host sees the clamped size.
  EXPECT_EQ(call_on("resize_remote_terminal", kLocal, term, {{"cols", 5}, {"rows", 1000}}), "null");
  EXPECT_EQ(call_on("write_remote_terminal", kLocal, term, {{"text", "stty size\n"}}), "null");
  EXPECT_NE(local_output_until(term, "200 20").find("200 20"), std::string::npos);

  // An interrupt ends a long sleep; the shell then answers a computed line that the
  // sleep's input could not have echoed. The interrupt waits for the sleep to hold the
  // terminal: sent while the shell is still starting it, it would reach the shell instead.
  EXPECT_EQ(call_on("write_remote_terminal", kLocal, term, {{"text", "sleep 300.5\n"}}), "null");
  (void)local_output_until(term, "sleep 300.5");
  ASSERT_TRUE(test::eventually([] { return runs_in_foreground({"sleep", "300.5"}); }));
  ASSERT_EQ(call_on("signal_remote_terminal", kLocal, term, {{"signal", "  SIGINT \t"}}), "null");
  // The next line is typed once the shell shows its prompt again, as a person types it.
  ASSERT_TRUE(local_output_until_prompt(term));
  EXPECT_EQ(call_on("write_remote_terminal", kLocal, term, {{"text", "echo $((6*7))-interrupted\n"}}), "null");
  EXPECT_NE(local_output_until(term, "42-interrupted").find("42-interrupted"), std::string::npos);

  // End of input ends `cat`; were it still reading, it would print the line unexpanded.
  EXPECT_EQ(call_on("write_remote_terminal", kLocal, term, {{"text", "cat\n"}}), "null");
  (void)local_output_until(term, "cat");
  EXPECT_EQ(call_on("signal_remote_terminal", kLocal, term, {{"signal", "EOF"}}), "null");
  EXPECT_EQ(call_on("write_remote_terminal", kLocal, term, {{"text", "echo $((6*7))-after-cat\n"}}), "null");
  EXPECT_NE(local_output_until(term, "42-after-cat").find("42-after-cat"), std::string::npos);

  // The exit is handed out by one poll only.
  EXPECT_EQ(call_on("write_remote_terminal", kLocal, term, {{"text", "exit 3\n"}}), "null");
  boost::json::object exited;
  ASSERT_TRUE(test::eventually([&] {
    exited = poll(kLocal, term);
    return !exited.at("exit_reason").is_null();
  }));
  EXPECT_EQ(exited.at("exit_code"), boost::json::value(3));
  EXPECT_FALSE(exited.at("exit_reason").as_string().empty());
  const auto after = poll(kLocal, term);
  EXPECT_TRUE(after.at("exit_code").is_null());
  EXPECT_TRUE(after.at("exit_reason").is_null());
}

// ---- Exact bytes, pieces, sizes and signals at the terminal --------------------------

TEST_F(TerminalCommands, WriteSendsTheDecodedDataOrElseTheText) {
  const std::uint16_t term = open_recorded_terminal();
  struct Case {
    boost::json::object args;
    std::string answer;
    std::vector<Call> written;
  };
  const Case cases[] = {
      {{{"dataBase64", "aGk="}}, "null", {{"write", "hi"}}},
      {{{"dataBase64", "aGk"}}, "null", {{"write", "hi"}}},
      {{{"dataBase64", " a G\tk\r\n= "}}, "null", {{"write", "hi"}}},
      {{{"dataBase64", "-_-_"}}, "null", {{"write", "\xfb\xff\xbf"}}},
      {{{"dataBase64", "aGk="}, {"text", "not this"}}, "null", {{"write", "hi"}}},
      {{{"text", "ls -l\n"}}, "null", {{"write", "ls -l\n"}}},
      {{{"text", "h\xC3\xA9 \xE2\x98\x83"}}, "null", {{"write", "h\xC3\xA9 \xE2\x98\x83"}}},
      {{}, "null", {}},
      {{{"text", ""}}, "null", {}},
      {{{"dataBase64", "===="}, {"text", "not this"}}, "null", {}},
      {{{"dataBase64", "aGk$"}}, "ERR invalid base64 terminal input", {}},
      {{{"dataBase64", "aG.k"}, {"text", "not this"}}, "ERR invalid base64 terminal input", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(boost::json::serialize(c.args));
    EXPECT_EQ(call_on("write_remote_terminal", kRecorded, term, c.args), c.answer);
    EXPECT_EQ(recorded_since_last(term), c.written);
  }
}

TEST_F(TerminalCommands, LongInputReachesTheTerminalInPiecesOf32KiB) {
  const std::uint16_t term = open_recorded_terminal();
  std::string text(100'000, '\0');
  for (std::size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>('a' + i % 26);
  EXPECT_EQ(call_on("write_remote_terminal", kRecorded, term, {{"text", text}}), "null");
  std::vector<std::size_t> pieces;
  std::string joined;
  for (const auto& c : recorded_since_last(term)) {
    EXPECT_EQ(c.op, "write");
    pieces.push_back(c.arg.size());
    joined += c.arg;
  }
  EXPECT_EQ(pieces, (std::vector<std::size_t>{32'768, 32'768, 32'768, 1'696}));
  EXPECT_EQ(joined, text);
}

TEST_F(TerminalCommands, ResizeIsHeldToTheTerminalLimits) {
  const std::uint16_t term = open_recorded_terminal();
  struct Case {
    boost::json::object args;
    std::string seen;  // as the terminal records it: cols x rows, pixel width x height
  };
  const Case cases[] = {
      {{{"cols", 5}, {"rows", 1000}}, "20x200 0x0"},
      {{{"cols", 132}, {"rows", 43}, {"pixelWidth", 1056}, {"pixelHeight", 688}}, "132x43 1056x688"},
      {{{"cols", 401}, {"rows", 5}, {"pixelWidth", 7}}, "400x6 7x0"},
      {{{"cols", 20}, {"rows", 200}, {"pixelHeight", 9}}, "20x200 0x9"},
      {{{"cols", 0}, {"rows", 0}}, "20x6 0x0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(boost::json::serialize(c.args));
    EXPECT_EQ(call_on("resize_remote_terminal", kRecorded, term, c.args), "null");
    EXPECT_EQ(recorded_since_last(term), (std::vector<Call>{{"resize", c.seen}}));
  }
}

TEST_F(TerminalCommands, SignalsByNameAndTheTwoThatAreTyped) {
  const std::uint16_t term = open_recorded_terminal();
  struct Case {
    std::string name;
    std::string answer;
    std::vector<Call> seen;
  };
  const Case cases[] = {
      {"  SIGINT \t", "null", {{"signal", "1"}}},
      {"ctrl_c", "null", {{"signal", "1"}}},
      {"Term", "null", {{"signal", "2"}}},
      {"SIGKILL", "null", {{"signal", "3"}}},
      {"ctrl_z", "null", {{"signal", "4"}}},
      {"tstp", "null", {{"signal", "4"}}},
      {"hup", "null", {{"signal", "5"}}},
      {"EOF", "null", {{"write", "\x04"}}},
      {" Ctrl_D ", "null", {{"write", "\x04"}}},
      {"QUIT", "null", {{"write", "\x1c"}}},
      {"sigquit", "null", {{"write", "\x1c"}}},
      {"stop", "ERR unsupported terminal signal 'stop'", {}},
      {"  SigStop\n", "ERR unsupported terminal signal 'sigstop'", {}},
      {"SIG INT", "ERR unsupported terminal signal 'sig int'", {}},
      {"   ", "ERR unsupported terminal signal ''", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(call_on("signal_remote_terminal", kRecorded, term, {{"signal", c.name}}), c.answer);
    EXPECT_EQ(recorded_since_last(term), c.seen);
  }
}

TEST_F(TerminalCommands, PollTakesOutputInOrderAndTheExitOnce) {
  const std::uint16_t term = open_recorded_terminal();
  EXPECT_EQ(call_on("poll_remote_terminal_output", kRecorded, term),
            R"({"data_base64":"","latest_offset":null,"exit_code":null,"exit_reason":null})");

  recorded_terminal()->emit("hello\r\n");
  EXPECT_EQ(boost::json::serialize(first_recorded_output(term)),
            R"({"data_base64":"aGVsbG8NCg==","latest_offset":7,"exit_code":null,"exit_reason":null})");
  recorded_terminal()->emit("ab");
  EXPECT_EQ(boost::json::serialize(first_recorded_output(term)),
            R"({"data_base64":"YWI=","latest_offset":9,"exit_code":null,"exit_reason":null})");

  recorded_terminal()->end(3);
  EXPECT_EQ(boost::json::serialize(first_recorded_output(term)),
            R"({"data_base64":"","latest_offset":null,"exit_code":3,"exit_reason":"process exited"})");
  EXPECT_EQ(call_on("poll_remote_terminal_output", kRecorded, term),
            R"({"data_base64":"","latest_offset":null,"exit_code":null,"exit_reason":null})");
}

// What CPython's base64 module writes, in each form the page may send, types the same
// bytes; output comes back in CPython's standard form.
TEST_F(TerminalCommands, Base64AgreesWithPython) {
  TAVO_PYTHON_VECTORS(peer, "tests/app/commands/terminal_base64_vectors.py");
  const std::uint16_t term = open_recorded_terminal();
  const char* const names[] = {"empty", "one", "two", "three", "text", "every_byte", "long"};
  std::uint64_t offset = 0;
  for (const std::string name : names) {
    SCOPED_TRACE(name);
    const auto bytes = hex_decode(peer.values.at(name + ".hex")).value();
    const std::vector<Call> typed = bytes.empty() ? std::vector<Call>{} : std::vector<Call>{{"write", text_of(bytes)}};
    const std::string mime(boost::json::parse(peer.values.at(name + ".mime")).as_string());
    for (const std::string& form : {peer.values.at(name + ".std"), peer.values.at(name + ".url"), mime}) {
      EXPECT_EQ(call_on("write_remote_terminal", kRecorded, term, {{"dataBase64", form}}), "null") << form;
      EXPECT_EQ(recorded_since_last(term), typed) << form;
    }
    if (bytes.empty()) continue;
    recorded_terminal()->emit(text_of(bytes));
    offset += bytes.size();
    const auto view = first_recorded_output(term);
    EXPECT_EQ(view.at("data_base64").as_string(), peer.values.at(name + ".std"));
    EXPECT_EQ(view.at("latest_offset"), boost::json::value(offset));
  }
}

// ---- Hosts without a live session ------------------------------------------------------

TEST_F(TerminalCommands, EveryCommandNeedsALiveSession) {
  const boost::json::object args = {{"hostId", "nobody"}, {"termNum", 1}, {"dataBase64", "aGk="},
                                    {"cols", 80},         {"rows", 24},   {"signal", "int"}};
  for (const char* name : kCommands) {
    SCOPED_TRACE(name);
    EXPECT_EQ(call(name, args), "ERR host 'nobody' is not connected");
  }

  // A session that has ended is dropped by the first command that finds it; the host id
  // is used as given.
  const std::uint16_t term = open_recorded_terminal();
  recorded_->disconnect();
  ASSERT_TRUE(test::eventually([&] { return !recorded_->is_connected(); }));
  for (const char* name : kCommands) {
    SCOPED_TRACE(name);
    put_client(kRecorded, recorded_);
    boost::json::object dead = args;
    dead["hostId"] = kRecorded;
    dead["termNum"] = term;
    EXPECT_EQ(call(name, dead), "ERR host 'recorded-host' disconnected");
    EXPECT_EQ(call(name, dead), "ERR host 'recorded-host' is not connected");
    dead["hostId"] = " recorded-host";
    put_client(kRecorded, recorded_);
    EXPECT_EQ(call(name, dead), "ERR host ' recorded-host' is not connected");
  }
}

}  // namespace
}  // namespace tavo::app::commands
