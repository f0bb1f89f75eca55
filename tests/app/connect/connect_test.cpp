// Connecting to a host by address, answering a connect that waits for its PIN, and the
// quiet upgrade of a live session, against real local hosts on loopback: the state's own
// host, and other hosts each with a state (device id and identity key) of their own.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json/parse.hpp>

#include <atomic>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "../connected_state_fixture.hpp"
#include "../shell/shell_fixture.hpp"
#include "app/agent/backend_host.hpp"
#include "app/mcp/gateway_switch.hpp"
#include "app/commands/body_registry.hpp"
#include "app/connect/connect.hpp"
#include "app/connect/room_connect.hpp"
#include "app/commands/shell_bridge.hpp"
#include "app/shell/app_context.hpp"
#include "base/async_lock.hpp"
#include "app/commands/command_test_support.hpp"
#include "app/commands/pin_host.hpp"
#include "remote/client/pending_auth.hpp"
#include "app/commands/live_shell.hpp"

namespace tavo::app::connect {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using remote::client::TrpRemoteClient;

using OtherHost = test::PinHost;

class ConnectCommandTest : public test::ConnectedStateFixture {
 protected:
  void SetUp() override {
    ConnectedStateFixture::SetUp();
    connect()->disconnect();  // the runtime and the own host's listener; no session left
    clear_clients();
    handles_ = std::make_shared<commands::CommandHandles>();
    handles_->set_state(state_);
    dispatcher_.emplace(handles_, commands::built_sync_bodies(), commands::built_async_bodies());
  }
  void TearDown() override {
    state_->controller->auth_pending_notifier.set({});
    clear_clients();
    for (auto& h : hosts_) h->state->agent_host->stop_lan_listener();
    ConnectedStateFixture::TearDown();
    hosts_.clear();
  }

  void clear_clients() {
    for (const auto& c : state_->clients->take_all()) c->disconnect();
  }

  /// A host of its own; `device_id` makes it claim an id (with its own identity key).
  OtherHost& start_host(std::optional<std::string> device_id = std::nullopt, std::uint16_t port = 0) {
    hosts_.push_back(test::start_pin_host(*rt_, kPin, std::move(device_id), port));
    return *hosts_.back();
  }

  commands::CommandResult run(std::string_view name, const std::string& payload) {
    return test::run_async_command(*dispatcher_, name, payload, rt_->executor());
  }
  std::string call(std::string_view name, const std::string& payload) { return test::answer_text(run(name, payload)); }

  std::string connect_payload(const std::string& addr, std::optional<std::string> pin, bool remember = false) {
    boost::json::object o{{"addr", addr}, {"remember", remember}};
    if (pin) o["securityPin"] = *pin;
    return boost::json::serialize(o);
  }

  std::shared_ptr<TrpRemoteClient> stored(const std::string& host_id) {
    return state_->clients->find(host_id);
  }
  std::size_t stored_count() {
    return state_->clients->size();
  }
  std::vector<remote::vault::SavedHostBookmark> bookmarks() {
    return state_->bookmarks.list();
  }

  std::shared_ptr<commands::CommandHandles> handles_;
  std::optional<commands::CommandDispatcher> dispatcher_;
  std::vector<std::unique_ptr<OtherHost>> hosts_;
};

TEST_F(ConnectCommandTest, ConnectsByAddressAndAnswersTheView) {
  auto& host = start_host();
  const std::string got = call("connect_remote_host", connect_payload("  " + host.addr() + "  ", kPin));
  ASSERT_FALSE(got.starts_with("ERR")) << got;
  const auto view = boost::json::parse(got).as_object();
  std::vector<std::string> keys;
  for (const auto& kv : view) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"host_id", "host_name", "host_platform", "addr", "connected",
                                            "transport_kind", "rtt_ms", "trusted_device_enrolled",
                                            "joined_live_session", "targets"}));
  EXPECT_EQ(view.at("joined_live_session"), false);
  EXPECT_EQ(view.at("host_id"), host.id().c_str());
  EXPECT_EQ(view.at("addr"), host.addr().c_str());
  EXPECT_EQ(view.at("transport_kind"), "direct_p2p");
  EXPECT_EQ(view.at("connected"), true);
  EXPECT_FALSE(got.contains(kPin));
  const auto client = stored(host.id());
  ASSERT_TRUE(client);
  EXPECT_TRUE(client->is_connected());
  const auto lease = state_->session_leases.lookup_authorized_session_lease(host.id());
  ASSERT_TRUE(lease);
  EXPECT_EQ(lease->addr, host.addr());
  EXPECT_TRUE(lease->sealed_pin && lease->sealed_pin->starts_with("enc:v1:"));
  EXPECT_TRUE(bookmarks().empty());  // remember was false

  // The same address again: the live session is joined, no new one, and the answer says
  // so; the bookmark asked for is saved without the PIN nobody checked.
  auto joined = boost::json::parse(call("connect_remote_host", connect_payload(host.addr(), "wrong", true))).as_object();
  EXPECT_EQ(joined.at("joined_live_session"), true);
  joined["joined_live_session"] = false;
  EXPECT_EQ(joined, view);
  EXPECT_EQ(stored(host.id()), client);
  EXPECT_EQ(host.state->agent_host->active_controller_count(), 1u);
  const auto list = bookmarks();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].host_id, host.id());
  EXPECT_EQ(list[0].addr, host.addr());
  EXPECT_EQ(list[0].security_pin, std::nullopt);
  EXPECT_EQ(list[0].host_identity_pubkey_hex, client->host_identity_key());
}

// An agent holds the session to the host when the person connects to its address: the
// person joins it, is told that no PIN was checked, and gets the bookmark asked for; a
// PIN typed then is never kept, and the one the host accepted before stays.
TEST_F(ConnectCommandTest, JoiningAnAgentsSessionSaysNoPinWasCheckedAndKeepsOnlyAnAcceptedPin) {
  auto& host = start_host("desk-b");
  auto agent = agent::AppMcpBackendHost::app_bound(state_);
  state_->mcp_one_time_pins->add(host.addr(), std::string(kPin));
  auto held = asio::co_spawn(rt_->executor(), agent->connect_authorized_device(host.addr()), asio::use_future).get();
  ASSERT_TRUE(held) << held.error().message;
  const auto agents_session = *held;

  struct Case {
    const char* name;
    std::optional<std::string> saved;  // the PIN a bookmark of the host holds before
    std::optional<std::string> want;   // the bookmark's PIN after the join
  };
  for (const Case& c : {Case{"no PIN saved before", std::nullopt, std::nullopt},
                        Case{"a PIN saved before", std::string(kPin), std::string(kPin)}}) {
    SCOPED_TRACE(c.name);
    state_->bookmarks.hold({});
    if (c.saved) {
      ASSERT_TRUE(state_->bookmarks.remember(
          {.host_id = "desk-b", .host_name = "b", .addr = "10.0.0.9:17582", .security_pin = c.saved,
           .host_identity_pubkey_hex = {}}));
    }
    const std::string got = call("connect_remote_host", connect_payload(host.addr(), "000000", true));
    ASSERT_FALSE(got.starts_with("ERR")) << got;
    const auto view = boost::json::parse(got).as_object();
    EXPECT_EQ(view.at("host_id"), "desk-b");
    EXPECT_EQ(view.at("joined_live_session"), true);
    EXPECT_EQ(stored("desk-b"), agents_session);
    EXPECT_EQ(host.state->agent_host->active_controller_count(), 1u);
    const auto list = bookmarks();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].host_id, "desk-b");
    EXPECT_EQ(list[0].addr, host.addr());
    EXPECT_EQ(list[0].security_pin, c.want);
    EXPECT_EQ(list[0].host_identity_pubkey_hex, agents_session->host_identity_key());
    std::ifstream in(state_->data_dir / remote::vault::kSavedHostsFile);
    const std::string file{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    EXPECT_TRUE(file.contains(host.addr()));
    EXPECT_FALSE(file.contains("000000"));
  }
}

TEST_F(ConnectCommandTest, AddsTheDefaultPort) {
  auto& host = start_host(std::nullopt, kDefaultHostPort);
  if (host.port != kDefaultHostPort) GTEST_SKIP() << "port 17582 is taken on this machine";
  const std::string got = call("connect_remote_host", connect_payload("127.0.0.1", kPin));
  ASSERT_FALSE(got.starts_with("ERR")) << got;
  EXPECT_EQ(boost::json::parse(got).at("addr"), "127.0.0.1:17582");
}

TEST_F(ConnectCommandTest, RefusesThisDeviceItself) {
  const std::string own = "127.0.0.1:" + std::to_string(port_);
  EXPECT_EQ(call("connect_remote_host", connect_payload(own, kPin, true)), "ERR " + std::string(kSelfConnectionRefused));
  EXPECT_EQ(stored_count(), 0u);
  EXPECT_TRUE(bookmarks().empty());
  EXPECT_FALSE(state_->session_leases.lookup_authorized_session_lease(state_->device_id));
  EXPECT_TRUE(test::eventually([&] { return state_->agent_host->active_controller_count() == 0; }));
}

TEST_F(ConnectCommandTest, AWrongPinLeavesTheStateAsItWas) {
  auto& host = start_host();
  const std::string got = call("connect_remote_host", connect_payload(host.addr(), "999999", true));
  EXPECT_TRUE(got.starts_with("ERR ") && got.contains("安全码或连接密码错误")) << got;
  EXPECT_FALSE(got.contains("999999"));
  EXPECT_EQ(stored_count(), 0u);
  EXPECT_TRUE(bookmarks().empty());
  EXPECT_FALSE(state_->session_leases.lookup_authorized_session_lease(host.id()));
}

TEST_F(ConnectCommandTest, ASecondSessionToTheSameHostReplacesAndClosesTheFirst) {
  auto& host = start_host();
  ASSERT_FALSE(call("connect_remote_host", connect_payload(host.addr(), kPin)).starts_with("ERR"));
  const auto first = stored(host.id());
  ASSERT_TRUE(first);
  const std::string other_addr = "localhost:" + std::to_string(host.port);
  const std::string got = call("connect_remote_host", connect_payload(other_addr, kPin));
  ASSERT_FALSE(got.starts_with("ERR")) << got;
  EXPECT_EQ(boost::json::parse(got).at("addr"), other_addr.c_str());
  const auto second = stored(host.id());
  EXPECT_NE(second, first);
  EXPECT_FALSE(first->is_connected());
  EXPECT_TRUE(second->is_connected());
  EXPECT_TRUE(test::eventually([&] { return host.state->agent_host->active_controller_count() == 1; }));
}

TEST_F(ConnectCommandTest, RememberSavesOneBookmarkWithTheKeyAndThePinSealedOnDisk) {
  auto& host = start_host();
  state_->bookmarks.hold({
      {.host_id = host.id(), .host_name = "old", .addr = "10.9.9.9:1", .security_pin = "1", .host_identity_pubkey_hex = {}},
      {.host_id = "someone-else", .host_name = "x", .addr = host.addr(), .security_pin = {}, .host_identity_pubkey_hex = {}},
      {.host_id = "kept", .host_name = "k", .addr = "10.1.1.1:2", .security_pin = {}, .host_identity_pubkey_hex = {}},
  });
  ASSERT_FALSE(call("connect_remote_host", connect_payload(host.addr(), kPin, true)).starts_with("ERR"));
  const auto list = bookmarks();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].host_id, "kept");
  EXPECT_EQ(list[1].host_id, host.id());
  EXPECT_EQ(list[1].addr, host.addr());
  EXPECT_EQ(list[1].security_pin, kPin);
  EXPECT_EQ(list[1].host_identity_pubkey_hex, stored(host.id())->host_identity_key());
  std::ifstream in(state_->data_dir / remote::vault::kSavedHostsFile);
  const std::string file{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  EXPECT_TRUE(file.contains(host.id()));
  EXPECT_FALSE(file.contains(kPin));
}

TEST_F(ConnectCommandTest, ABookmarkedKeyThatDiffersRefusesTheHost) {
  auto& host = start_host();
  const std::string other_key(64, 'a');
  struct Case {
    const char* name;
    bool by_address;
  };
  for (const Case c : {Case{"by address", true}, Case{"by host id", false}}) {
    SCOPED_TRACE(c.name);
    state_->bookmarks.hold({{.host_id = c.by_address ? "other" : host.id(),
                             .host_name = "h",
                             .addr = c.by_address ? host.addr() : "10.0.0.1:17582",
                             .security_pin = {},
                             .host_identity_pubkey_hex = other_key}});
    const std::string got = call("connect_remote_host", connect_payload(host.addr(), kPin, true));
    EXPECT_TRUE(got.starts_with("ERR HOST_IDENTITY_MISMATCH: ")) << got;
    EXPECT_EQ(stored_count(), 0u);
    EXPECT_EQ(bookmarks().size(), 1u);
    EXPECT_TRUE(test::eventually([&] { return host.state->agent_host->active_controller_count() == 0; }));
  }
}

// A connect without a PIN waits for one; the PIN reaches only the wait it names.
class PendingConnectTest : public ConnectCommandTest {
 protected:
  void SetUp() override {
    ConnectCommandTest::SetUp();
    state_->controller->auth_pending_notifier.set([this](const remote::client::AuthPendingNotice& n) {
      std::lock_guard guard(lock_);
      notices_.push_back(n);
    });
  }
  std::optional<remote::client::AuthPendingNotice> notice() {
    if (!test::eventually([&] {
          std::lock_guard guard(lock_);
          return !notices_.empty();
        }))
      return std::nullopt;
    std::lock_guard guard(lock_);
    return notices_.back();
  }
  std::future<commands::CommandResult> start_connect(const std::string& addr) {
    const std::string payload = connect_payload(addr, std::nullopt);
    return std::async(std::launch::async, [this, payload] { return run("connect_remote_host", payload); });
  }

  std::mutex lock_;
  std::vector<remote::client::AuthPendingNotice> notices_;
};

TEST_F(PendingConnectTest, APinReachesTheWaitOfItsAttemptOrHostOnly) {
  auto& host = start_host();
  struct Case {
    const char* name;
    bool attempt, host_id, delivered;
  };
  constexpr Case kCases[] = {
      {"exact attempt", true, false, true},
      {"its host", false, true, true},
      // The one wait pending is not a PIN's target unless named.
      {"neither named", false, false, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    notices_.clear();
    clear_clients();
    auto pending = start_connect(host.addr());
    const auto n = notice();
    ASSERT_TRUE(n);
    EXPECT_EQ(n->host_id, host.id());
    boost::json::object o{{"securityPin", std::string(" ") + kPin + " "}};
    if (c.attempt) o["attemptId"] = n->attempt_id;
    if (c.host_id) o["hostId"] = n->host_id;
    const std::string got = call("submit_pending_connect_auth", boost::json::serialize(o));
    if (c.delivered) {
      EXPECT_EQ(got, "null");
      ASSERT_EQ(pending.wait_for(30s), std::future_status::ready);
      const auto view = pending.get();
      ASSERT_TRUE(view) << view.error();
      EXPECT_TRUE(stored(host.id()));
    } else {
      EXPECT_EQ(got, "ERR 当前远控连接验证已结束或超时，请重新发起连接");
      state_->controller->pending_auth.cancel(n->attempt_id, std::nullopt);
      ASSERT_EQ(pending.wait_for(30s), std::future_status::ready);
      EXPECT_FALSE(pending.get());
      EXPECT_FALSE(stored(host.id()));
    }
  }
}

TEST_F(PendingConnectTest, APinForAnotherAttemptIsNotDelivered) {
  auto& host = start_host();
  auto pending = start_connect(host.addr());
  const auto n = notice();
  ASSERT_TRUE(n);
  boost::json::object o{{"attemptId", "another-attempt"}, {"securityPin", kPin}};
  EXPECT_EQ(call("submit_pending_connect_auth", boost::json::serialize(o)),
            "ERR 当前远控连接验证已结束或超时，请重新发起连接");
  // The wait is still there for the PIN typed for it.
  o["attemptId"] = n->attempt_id;
  EXPECT_EQ(call("submit_pending_connect_auth", boost::json::serialize(o)), "null");
  ASSERT_EQ(pending.wait_for(30s), std::future_status::ready);
  EXPECT_TRUE(pending.get());
}

TEST_F(ConnectCommandTest, ABlankPinIsRefusedBeforeAnyWaitAndNothingIsStaged) {
  EXPECT_EQ(call("submit_pending_connect_auth", R"({"hostId":"h","attemptId":"a","securityPin":"   "})"),
            "ERR 请输入安全码或连接密码");
  EXPECT_TRUE(state_->session_leases.staged_pin_keys().empty());
}

TEST_F(ConnectCommandTest, TheSilentUpgradeChangesNothingWhereItHasNothingToDo) {
  auto& host = start_host();
  ASSERT_FALSE(call("connect_remote_host", connect_payload(host.addr(), kPin)).starts_with("ERR"));
  const auto live = stored(host.id());
  struct Case {
    const char* name;
    std::string payload;
  };
  const Case cases[] = {
      {"force safe relay", R"({"hostId":")" + host.id() + R"(","forceSafeRelay":true,"nicChanged":true})"},
      {"blank host", R"({"hostId":"  "})"},
      {"this device", R"({"hostId":")" + state_->device_id + R"("})"},
      {"not connected", R"({"hostId":"nobody"})"},
      // A loopback session is on the LAN already: only its fast path is refreshed.
      {"LAN session", R"({"hostId":")" + host.id() + R"(","nicChanged":true})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(call("try_silent_upgrade_connection", c.payload), "null");
    EXPECT_EQ(stored(host.id()), live);
    EXPECT_TRUE(live->is_connected());
  }
  // Another connect or upgrade of the host running: no wait, no change.
  auto busy = state_->connect_locks.for_key("silent_upgrade:" + host.id())->try_lock();
  ASSERT_TRUE(busy);
  EXPECT_EQ(call("try_silent_upgrade_connection", R"({"hostId":")" + host.id() + R"(","nicChanged":true})"), "null");
}

TEST_F(ConnectCommandTest, TheLanUpgradeSwapsInOnlyASessionWithTheSameHostKey) {
  auto& host = start_host();
  // A session by name stands for one across the internet; the LAN address is the IP.
  const std::string wan = "localhost:" + std::to_string(host.port);
  ASSERT_FALSE(call("connect_remote_host", connect_payload(wan, kPin)).starts_with("ERR"));
  const auto old = stored(host.id());
  ASSERT_TRUE(old);
  // A second device claiming the same host id, with an identity key of its own.
  auto& impostor = start_host(host.id());
  ASSERT_EQ(impostor.id(), host.id());

  const auto upgrade = [&](const std::string& addr) {
    return on_runtime(upgrade_to_lan_address(state(), host.id(), old, addr, remote::client::SecretText(kPin)));
  };
  struct Case {
    const char* name;
    bool keep_global_pin;
  };
  // With the pin forgotten, the old session's key alone must refuse the impostor.
  for (const Case c : {Case{"pinned", true}, Case{"pin forgotten", false}}) {
    SCOPED_TRACE(c.name);
    // The controller's pin of the host is set or forgotten by hand for each case.
    if (c.keep_global_pin) {
      ASSERT_TRUE(state().controller->pinned_hosts.verify_or_pin(host.id(), old->host_identity_key(), std::nullopt));
    } else {
      state().controller->pinned_hosts.remove(host.id());
    }
    EXPECT_FALSE(upgrade(impostor.addr()));
    EXPECT_EQ(stored(host.id()), old);
    EXPECT_TRUE(old->is_connected());
    EXPECT_TRUE(test::eventually([&] { return impostor.state->agent_host->active_controller_count() == 0; }));
    // The refused device's key never takes the host's place.
    EXPECT_EQ(state().controller->pinned_hosts.get(host.id()), old->host_identity_key());
  }

  const auto view = upgrade(host.addr());
  ASSERT_TRUE(view);
  EXPECT_EQ(view->addr, host.addr());
  EXPECT_EQ(view->transport_kind, TransportPathKind::DirectP2p);
  const auto fresh = stored(host.id());
  EXPECT_NE(fresh, old);
  EXPECT_EQ(fresh->address(), host.addr());
  EXPECT_FALSE(old->is_connected());
  EXPECT_TRUE(test::eventually([&] { return host.state->agent_host->active_controller_count() == 1; }));
}

TEST_F(ConnectCommandTest, TheRelayMoveIsRefusedWithoutASelfHostedRelay) {
  EXPECT_EQ(call("reconnect_host_via_relay", R"({"hostId":"nobody","securityPin":"1"})"),
            "ERR " + std::string(kRelayMoveRefused));
  auto& host = start_host();
  ASSERT_FALSE(call("connect_remote_host", connect_payload(host.addr(), kPin)).starts_with("ERR"));
  const auto live = stored(host.id());
  EXPECT_EQ(call("reconnect_host_via_relay", R"({"hostId":")" + host.id() + R"("})"),
            "ERR " + std::string(kDirectRelayMoveRefused));
  EXPECT_EQ(stored(host.id()), live);
  EXPECT_TRUE(live->is_connected());
}

// Each command as the page calls it, through the web shell.
TEST_F(ConnectCommandTest, TheCommandsAnswerThroughTheWebShell) {
  auto fixture = shell::test::FixtureFrontend::app();
  const auto context = shell::generate_application_context(fixture.frontend());
  auto dispatcher = std::make_shared<const commands::CommandDispatcher>(handles_, commands::built_sync_bodies(),
                                                                        commands::built_async_bodies());
  shell::WebShellOptions options;
  options.commands = make_shell_command_handler(rt_->executor(), dispatcher);
  auto shell = shell::start_web_shell(rt_->executor(), context, options);
  ASSERT_TRUE(shell) << shell.error();
  const auto url = shell->launch_url();
  ASSERT_TRUE(url);
  {
    test::ShellClient page(shell->port());
    auto r = page.post("/__tavo/session", R"({"code":")" + url->substr(url->find("#code=") + 6) + "\"}");
    ASSERT_EQ(r.status, 200) << r.body;
    const std::string token(boost::json::parse(r.body).at("token").as_string());
    const auto invoke = [&](std::string_view name, const std::string& payload) {
      return page.post("/__tavo/invoke/" + std::string(name), payload, token);
    };
    auto& host = start_host();
    auto r1 = invoke("connect_remote_host", connect_payload(host.addr(), kPin));
    ASSERT_EQ(r1.status, 200) << r1.body;
    EXPECT_EQ(boost::json::parse(r1.body).at("host_id"), host.id().c_str());
    auto r2 = invoke("submit_pending_connect_auth", R"({"attemptId":"gone","securityPin":"1"})");
    EXPECT_EQ(r2.status, 400);
    EXPECT_EQ(r2.body, "当前远控连接验证已结束或超时，请重新发起连接");
    auto r3 = invoke("try_silent_upgrade_connection", R"({"hostId":")" + host.id() + R"("})");
    EXPECT_EQ(r3.status, 200);
    EXPECT_EQ(r3.body, "null");
    auto r4 = invoke("reconnect_host_via_relay", R"({"hostId":")" + host.id() + R"("})");
    EXPECT_EQ(r4.status, 400);
    EXPECT_EQ(r4.body, kDirectRelayMoveRefused);
  }
  shell->stop();
}

}  // namespace
}  // namespace tavo::app::connect
