#pragma once
// A host server with the full request handling and a backend whose files live in a
// fresh folder, and admitted scripted controllers to talk to it.

#include <memory>
#include <string>

#include "host_server_fixture.hpp"
#include "remote/server/request_dispatch.hpp"
#include "support/host_files_backend.hpp"
#include "remote/ws/base64.hpp"
#include "support/temp_dir.hpp"

namespace tavo::test {

namespace srv = remote::server;

/// Standard base64 of a test's bytes, as controllers send file and tunnel data.
inline std::string b64(std::string_view s) { return remote::ws::base64_encode(s); }

/// A request of any kind as the envelope the steps carry.
template <class R>
msg::TrpRpcRequest req(R r) {
  return msg::TrpRpcRequest(std::move(r));
}

class RequestTest : public HostServerTest {
 protected:
  void SetUp() override {
    HostServerTest::SetUp();
    const std::string host_id = backend_->identity.host_id;
    files_ = std::make_shared<FilesHostBackend>(dir_.path(), platform_);
    files_->identity.host_id = host_id;
    files_->pin = "424242";
    backend_ = files_;
  }

  /// Starts the host with the request handling of `config`.
  bool start_host(srv::HostRequestConfig config = {}) {
    options_.request_handler = std::make_shared<srv::HostRequestDispatcher>(std::move(config));
    return start();
  }

  /// A controller admitted with the host's PIN.
  asio::awaitable<std::optional<ScriptedController>> admitted(std::string platform = "iOS") {
    auto c = co_await controller();
    if (!c) co_return std::nullopt;
    HelloOptions o;
    o.pin = "424242";
    o.client_platform = std::move(platform);
    if (!co_await c->send_request(c->hello(o), 0)) co_return std::nullopt;
    HostSaid said = co_await c->next_event();
    if (!said.as<msg::evt::Welcome>()) {
      ADD_FAILURE() << "not admitted: " << said.text;
      co_return std::nullopt;
    }
    co_return c;
  }

  /// Sends `r` with id `id` and answers the next event (packets are kept aside).
  static asio::awaitable<HostSaid> ask(ScriptedController& c, const msg::TrpRpcRequest& r, std::uint64_t id) {
    const bool sent = co_await c.send_request(r, id);
    HostSaid said;
    said.kind = HostSaid::Kind::closed;
    if (!sent) co_return said;
    said = co_await c.next_event();
    co_return said;
  }

  /// One request of a scripted exchange and how many events to read after it.
  struct Step {
    msg::TrpRpcRequest request;
    int events = 1;
  };

  /// Admits a controller and runs `steps` in order (request ids 1, 2, ...); answers the
  /// events that carry a request id (unsolicited pushes are skipped).
  std::vector<HostSaid> talk(const std::vector<Step>& steps, std::string platform = "iOS") {
    std::vector<HostSaid> out;
    run([&]() -> asio::awaitable<void> {
      auto c = co_await admitted(platform);
      CO_ASSERT_TRUE(c);
      std::uint64_t id = 0;
      for (const Step& step : steps) {
        ++id;
        const bool sent = co_await c->send_request(step.request, id);
        CO_ASSERT_TRUE(sent);
        // Replies and later answers carry a request id; pushes without one are skipped.
        for (int i = 0, skipped = 0; i < step.events && skipped < 100;) {
          HostSaid said = co_await c->next_event();
          if (said.kind == HostSaid::Kind::event && !said.req_id) {
            ++skipped;
            continue;
          }
          out.push_back(std::move(said));
          ++i;
        }
      }
    });
    return out;
  }

  /// The same with every request sent before the first answer is read, as a controller
  /// with several requests in flight sends them; the answers come in the order they arrive.
  std::vector<HostSaid> talk_at_once(const std::vector<Step>& steps) {
    std::vector<HostSaid> out;
    run([&]() -> asio::awaitable<void> {
      auto c = co_await admitted();
      CO_ASSERT_TRUE(c);
      std::uint64_t id = 0;
      int events = 0;
      for (const Step& step : steps) {
        const bool sent = co_await c->send_request(step.request, ++id);
        CO_ASSERT_TRUE(sent);
        events += step.events;
      }
      for (int skipped = 0; events > 0 && skipped < 100;) {
        HostSaid said = co_await c->next_event();
        if (said.kind == HostSaid::Kind::event && !said.req_id) {
          ++skipped;
          continue;
        }
        const bool over = said.kind != HostSaid::Kind::event;
        out.push_back(std::move(said));
        --events;
        if (over) break;
      }
    });
    return out;
  }

  /// The code of an error event, or "" for anything else.
  static std::string error_code_of(const HostSaid& s) {
    auto* e = s.as<msg::evt::Error>();
    return e ? e->code : std::string();
  }

  std::string platform_ = "ios";
  TempDir dir_{"tavo-requests"};
  std::shared_ptr<FilesHostBackend> files_;
};

}  // namespace tavo::test
