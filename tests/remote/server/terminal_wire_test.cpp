// A host terminal over a real connection: a scripted controller opens a shell on the host
// server, types into it with terminal packets, acknowledges its output, resizes it, and
// receives the session list only when it holds the terminal scope.

#include <gtest/gtest.h>

#include "remote/pty/pty_test_support.hpp"
#include "remote/pty/session_manager.hpp"
#include "remote/server/host_server_fixture.hpp"
#include "remote/server/request_handler.hpp"
#include "remote/server/terminal_link.hpp"
#include "remote/ws/base64.hpp"
#include "proto/wire/terminal.hpp"
#include "support/temp_dir.hpp"

namespace tavo::test {
namespace {

namespace evt = msg::evt;
namespace srv = remote::server;
namespace pty = remote::pty;
namespace wire = proto::wire;

/// Opens terminals the way the request dispatch does, for this connection and under its
/// next terminal number; everything else as the authentication-only handler.
class OpenTerminalHandler final : public srv::HostRequestHandler {
 public:
  explicit OpenTerminalHandler(std::shared_ptr<pty::PtySessionManager> m) : manager_(std::move(m)) {}

  asio::awaitable<srv::RequestOutcome> handle_request(msg::TrpRpcRequest& request, std::optional<std::uint64_t>,
                                                      srv::RequestContext ctx) override {
    srv::RequestOutcome out;
    auto* open = std::get_if<msg::req::OpenTerminal>(&request);
    if (open == nullptr) {
      out.replies.push_back(srv::error_reply("unsupported_request", "not in this test"));
      co_return out;
    }
    const std::uint16_t num = ctx.terminal.next_term_num++;
    pty::PtyOpenParams p;
    p.shell = open->shell;
    p.cwd = open->cwd;
    p.cols = open->cols;
    p.rows = open->rows;
    auto h = manager_->open_terminal(ctx.session.session_id, num, p, srv::pty_event_sender(ctx.session.pty_events));
    if (!h) {
      out.replies.push_back(srv::error_reply("terminal_open_failed", h.error()));
      co_return out;
    }
    out.replies.push_back(evt::TerminalAttached{"host", h->summary, num, h->hydrate_mode,
                                                remote::ws::base64_encode(h->payload)});
    co_return out;
  }

 private:
  std::shared_ptr<pty::PtySessionManager> manager_;
};

msg::TrpRpcRequest open_shell(const std::string& cwd) {
  msg::req::OpenTerminal o;
  o.target_id = "host";
  o.shell = "/bin/sh";
  o.cwd = cwd;
  o.cols = 80;
  o.rows = 24;
  return o;
}

class TerminalsOverWire : public HostServerTest {
 protected:
  void SetUp() override {
    HostServerTest::SetUp();
    manager_ = std::make_shared<pty::PtySessionManager>(dir_ / "tavo-mux", pty::linux_pty_backend());
    backend_->requires_verification = false;
    backend_->remote_terminal = true;
    backend_->pty = manager_;
    options_.request_handler = std::make_shared<OpenTerminalHandler>(manager_);
  }
  void TearDown() override {
    HostServerTest::TearDown();
    manager_.reset();
  }

  /// A controller past hello and its welcome.
  asio::awaitable<std::optional<ScriptedController>> welcomed() {
    auto c = co_await controller();
    if (!c) co_return std::nullopt;
    if (!co_await c->send_request(c->hello(HelloOptions{}), 1)) co_return std::nullopt;
    HostSaid w = co_await c->next_event();
    if (!w.as<evt::Welcome>()) {
      ADD_FAILURE() << "no welcome: " << w.text;
      co_return std::nullopt;
    }
    co_return c;
  }

  TempDir dir_{"tavo-wire-pty"};
  std::shared_ptr<pty::PtySessionManager> manager_;
};

TEST_F(TerminalsOverWire, AShellAnswersTerminalPackets) {
  ASSERT_TRUE(start());
  run([&]() -> asio::awaitable<void> {
    auto c = co_await welcomed();
    CO_ASSERT_TRUE(c);
    CO_ASSERT_TRUE(co_await c->send_request(open_shell(dir_.path().string()), 2));
    const evt::TerminalAttached* attached = nullptr;
    HostSaid said;
    bool listed = false;
    for (int i = 0; i < 5 && attached == nullptr; ++i) {
      said = co_await c->next_event();
      if (auto* snap = said.as<evt::TerminalsSnapshot>()) listed = listed || (snap->target_id == "host" && snap->sessions.size() == 1);
      attached = said.as<evt::TerminalAttached>();
    }
    CO_ASSERT_TRUE(attached != nullptr);
    const std::uint16_t num = attached->term_num;
    EXPECT_EQ(num, 1);
    EXPECT_EQ(attached->hydrate_mode, "delta");

    // Keystrokes go in as data packets; output comes back as data packets at contiguous
    // offsets, acknowledged as they arrive.
    auto type = [&](std::string_view text) -> asio::awaitable<bool> {
      std::vector<std::uint8_t> packet(wire::TermData::kHeaderSize + text.size());
      auto n = wire::encode_term_data(num, 0, {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}, packet);
      if (!n) co_return false;
      packet.resize(*n);
      co_return co_await c->send_packet(packet);
    };
    std::string output;
    auto read_until = [&](std::string_view want) -> asio::awaitable<bool> {
      for (int i = 0; i < 500 && output.find(want) == std::string::npos; ++i) {
        HostSaid s = co_await c->next();
        if (s.kind == HostSaid::Kind::event) {
          listed = listed || s.as<evt::TerminalsSnapshot>() != nullptr;
          continue;
        }
        if (s.kind != HostSaid::Kind::packet) co_return false;
        auto d = wire::decode_term_data(s.packet);
        if (!d || d->term_num != num || d->offset != output.size()) co_return false;
        output.append(d->data.begin(), d->data.end());
        const auto ack = wire::TermAckPacket::encode({num, output.size(), 262144});
        if (!co_await c->send_packet(ack)) co_return false;
      }
      co_return output.find(want) != std::string::npos;
    };
    CO_ASSERT_TRUE(co_await type("echo w\"\"ire; stty size\n"));
    EXPECT_TRUE(co_await read_until("wire\r\n24 80\r\n")) << output;
    const auto resize = wire::TermResizePacket::encode({num, 100, 30, 800, 600});
    CO_ASSERT_TRUE(co_await c->send_packet(resize));
    CO_ASSERT_TRUE(co_await type("stty size\n"));
    EXPECT_TRUE(co_await read_until("30 100\r\n")) << output;
    EXPECT_TRUE(listed) << "a controller with the terminal scope hears about sessions";
  });
}

TEST_F(TerminalsOverWire, SessionListsReachOnlyControllersWithTheTerminalScope) {
  ASSERT_TRUE(start());
  run([&]() -> asio::awaitable<void> {
    backend_->locked([&] { return backend_->denied_scopes.insert(std::string(proto::records::kScopeTerminalExec)); });
    auto without = co_await welcomed();
    CO_ASSERT_TRUE(without);
    backend_->locked([&] { return backend_->denied_scopes.clear(); });
    auto with = co_await welcomed();
    CO_ASSERT_TRUE(with);

    auto opened = manager_->open_terminal("local", 1, {.shell = "/bin/sh"}, std::make_shared<pty::pty_test::EventLog>());
    CO_ASSERT_TRUE(opened);
    HostSaid heard = co_await with->next_event();
    CO_ASSERT_TRUE(heard.as<evt::TerminalsSnapshot>());
    EXPECT_EQ(heard.as<evt::TerminalsSnapshot>()->sessions.at(0).term_id, opened->summary.term_id);
    // The other heard the same broadcast or nothing: nothing arrives in a bounded wait.
    HostSaid none = co_await without->next_event(std::chrono::milliseconds(500));
    EXPECT_EQ(none.kind, HostSaid::Kind::timeout) << none.text;
  });
}

}  // namespace
}  // namespace tavo::test
