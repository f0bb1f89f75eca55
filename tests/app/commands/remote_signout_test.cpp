// Signing a desktop of the account out from this phone, against real local hosts on
// loopback (each a state of its own with its own device id and identity key) and the
// test cloud: the open session, the LAN addresses (whoever answers there must be the
// desktop asked for) and the cloud, and the texts when nothing reaches it.
#include "app/commands/remote_signout.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include <chrono>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "../agent_host_fixture.hpp"
#include "../connected_state_fixture.hpp"
#include "app/commands/body_registry.hpp"
#include "app/connect/remote_signout.hpp"
#include "command_test_support.hpp"
#include "remote/cloud/cloud_client.hpp"
#include "support/test_cloud/test_cloud.hpp"

namespace tavo::app::commands::remote_signout_test {
namespace {

using namespace std::chrono_literals;
using remote::client::TrpRemoteClient;

constexpr const char* kEmail = "ann@example.test";
constexpr const char* kCloudRoute = "POST /v1/mesh/devices/*/signout";

// A desktop hosting on loopback with the PIN, bound to an account, its events recorded.
struct Desk {
  test::TempDir dir{"tavo-signout-desk"};
  std::shared_ptr<RemoteAppState> state;
  std::shared_ptr<test::RecordingShell> shell = std::make_shared<test::RecordingShell>();
  std::uint16_t port = 0;
  std::string id() const { return state->device_id; }
  std::string addr() const { return "127.0.0.1:" + std::to_string(port); }
  bool signed_out() const { return shell->count("account-remotely-signed-out") > 0; }
  bool still_bound() const { return state->agent_host->bound_account_user_id().has_value(); }
  /// The payload of the sign-out event: names the platform the caller presented.
  std::string signed_out_payload() const {
    for (const auto& e : shell->events())
      if (e.name == "account-remotely-signed-out") return e.payload;
    return {};
  }
};

// A port where the kernel completes connections that nobody ever answers.
struct SilentListener {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor acceptor{io, {boost::asio::ip::address_v4::loopback(), 0}};
  std::string addr() const { return "127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()); }
};

class RemoteSignOutTest : public test::ConnectedStateFixture {
 protected:
  void SetUp() override {
    ConnectedStateFixture::SetUp();
    connect()->disconnect();  // the runtime and the own host's listener; no session left
    clear_clients();
    handles_ = std::make_shared<CommandHandles>();
    handles_->set_state(state_);
    dispatcher_.emplace(handles_, built_sync_bodies(), built_async_bodies());
    test::put_file(dir_.path() / "cloud-ca.pem", cloud_.ca_pem());
    remote::cloud::CloudTrustSettings trust;
    trust.extra_ca_file = (dir_.path() / "cloud-ca.pem").string();
    remote::cloud::set_cloud_trust_settings(trust);
    state_->cloud_caches->http_clients.reset();
    cloud_.add_account(kEmail, "secret-one", "Ann");
  }
  void TearDown() override {
    clear_clients();
    for (auto& d : desks_) d->state->agent_host->stop_lan_listener();
    ConnectedStateFixture::TearDown();
    desks_.clear();
    remote::cloud::set_cloud_trust_settings({});
  }

  void clear_clients() {
    for (const auto& c : state_->clients->take_all()) c->disconnect();
  }
  std::size_t stored_count() {
    return state_->clients->size();
  }

  /// Every desk is made before any connect: each state made sets the process's
  /// controller identity, which the desks learn to trust.
  Desk& start_desk(const std::string& device_id) {
    auto d = std::make_unique<Desk>();
    test::put_file(d->dir.path() / "data" / std::string(kDeviceIdFile), device_id);
    d->state = test::isolated_state(d->dir.path());
    auto& host = *d->state->agent_host;
    host.attach_shell(d->shell);
    host.set_security_pin(kPin);
    host.set_security_options(std::nullopt, false, std::nullopt);
    host.set_bound_user_id("user-1");
    Runtime::Enter enter(rt_.get());
    d->port = host.start_lan_listener(0, "127.0.0.1");
    desks_.push_back(std::move(d));
    return *desks_.back();
  }

  /// A session with `desk` as this phone makes them, typing the PIN; `trust` enrols this
  /// controller, so that later connects need no PIN.
  std::shared_ptr<TrpRemoteClient> session_with(const Desk& desk, bool trust) {
    remote::client::ConnectRequest r;
    r.controller = state_->controller;
    r.address = desk.addr();
    r.client_name = "Signout Test Phone";
    r.client_platform = "ios";
    r.secret.emplace(kPin);
    r.trust_this_device = trust;
    auto client = on_runtime(TrpRemoteClient::connect_with_account(std::move(r)));
    if (!client) throw std::runtime_error(client.error());
    return *client;
  }
  void trust_this_phone(const Desk& desk) { session_with(desk, true)->disconnect(); }

  void sign_in(std::string cloud_url, std::string token) {
    AccountSessionView a = state_->account.view();
    a.signed_in = true;
    a.cloud_url = std::move(cloud_url);
    a.access_token = std::move(token);
    state_->account.hold(a);
  }
  /// This phone's tokens from the test cloud, with `desk_id` registered in the account.
  std::string phone_token(const std::string& desk_id) {
    cloud_.sign_in_device(kEmail, {desk_id, "Desk", "linux", proto::records::RemoteNodeKind::LinuxDesktop,
                                   std::nullopt, std::string(64, 'a')});
    return cloud_
        .sign_in_device(kEmail, {state_->device_id, "Phone", "ios", proto::records::RemoteNodeKind::AndroidDevice,
                                 std::nullopt, std::string(64, 'b')})
        .access_token;
  }

  std::string call(const std::string& target, std::optional<std::vector<std::string>> lan = std::nullopt) {
    boost::json::object o{{"targetDeviceId", target}};
    if (lan) o["lanAddrs"] = boost::json::array(lan->begin(), lan->end());
    return test::answer_text(
        test::run_async_command(*dispatcher_, "remote_sign_out_desktop_device", boost::json::serialize(o),
                                rt_->executor()));
  }

  std::shared_ptr<CommandHandles> handles_;
  std::optional<CommandDispatcher> dispatcher_;
  std::vector<std::unique_ptr<Desk>> desks_;
  test::TestCloud cloud_;
};

TEST_F(RemoteSignOutTest, ThisDeviceIsRefusedAtOnceAndNobodyIsContacted) {
  auto& desk = start_desk("desk-a");
  trust_this_phone(desk);
  sign_in(cloud_.base_url(), phone_token("desk-a"));
  for (const std::string& target : {state_->device_id, "  " + state_->device_id + "\t"}) {
    EXPECT_EQ(call(target, std::vector<std::string>{desk.addr()}), "ERR " + std::string(connect::kSignOutSelfRefused));
  }
  EXPECT_TRUE(cloud_.requests().empty());
  EXPECT_FALSE(desk.signed_out());
}

TEST_F(RemoteSignOutTest, NothingReachableAnswersTheCannotReachText) {
  const std::string unreachable = "ERR " + std::string(connect::kSignOutUnreachable);
  // Signed out, no session, no addresses: no traffic at all.
  EXPECT_EQ(call("desk-a"), unreachable);
  EXPECT_EQ(call("desk-a", std::vector<std::string>{}), unreachable);
  // Skipped entries and an address where nobody listens: failures here are not reported.
  SilentListener silent;
  EXPECT_EQ(call("desk-a", std::vector<std::string>{"   ", "127.0.0.1:0", silent.addr()}), unreachable);
  EXPECT_EQ(stored_count(), 0U);
}

TEST_F(RemoteSignOutTest, TheDesktopAtAGivenAddressSignsOut) {
  auto& desk = start_desk("desk-a");
  trust_this_phone(desk);
  SilentListener silent;
  const auto started = std::chrono::steady_clock::now();
  // Blank and port-0 entries are skipped; each silent address costs its bound, then the
  // next entry is tried.
  EXPECT_EQ(call(desk.id(), std::vector<std::string>{"", "127.0.0.1:0", silent.addr(), silent.addr(), desk.addr()}),
            "null");
  // Unbounded, each silent address would hold the connect for its reply wait (4 s).
  EXPECT_LT(std::chrono::steady_clock::now() - started, 7s);
  EXPECT_TRUE(test::eventually([&] { return desk.signed_out(); }));
  EXPECT_FALSE(desk.still_bound());
  EXPECT_EQ(desk.signed_out_payload(), R"({"by":"ios"})") << "this road presents the phone's platform";
  EXPECT_EQ(stored_count(), 0U) << "sessions of this road never enter the clients map";
}

TEST_F(RemoteSignOutTest, AnotherHostAtAnAddressIsRefusedBeforeAnyRequest) {
  auto& other = start_desk("desk-b");
  auto& desk = start_desk("desk-a");
  // Both would admit this phone without a PIN.
  trust_this_phone(other);
  trust_this_phone(desk);

  EXPECT_EQ(call("desk-a", std::vector<std::string>{other.addr()}), "ERR " + std::string(connect::kSignOutUnreachable));
  EXPECT_EQ(call("desk-a", std::vector<std::string>{other.addr(), desk.addr()}), "null");
  EXPECT_TRUE(test::eventually([&] { return desk.signed_out(); }));
  EXPECT_FALSE(other.signed_out());
  EXPECT_TRUE(other.still_bound());
}

TEST_F(RemoteSignOutTest, TheOpenSessionSignsOutEvenWhenTheCloudFails) {
  auto& desk = start_desk("desk-a");
  const auto session = session_with(desk, false);
  put_client(desk.id(), session);
  sign_in(cloud_.base_url(), "at_not-a-token");

  EXPECT_EQ(call(desk.id()), "null");
  EXPECT_TRUE(desk.signed_out());
  EXPECT_FALSE(session->is_connected());
  EXPECT_EQ(stored_count(), 0U);
  EXPECT_EQ(cloud_.requests_to(kCloudRoute).size(), 1U) << "the cloud is asked whatever the session did";
}

TEST_F(RemoteSignOutTest, TheCloudSignsOutAndItsRefusalIsTheError) {
  const std::string token = phone_token("desk 9/z");
  sign_in(cloud_.base_url() + "/", token);
  EXPECT_EQ(call("desk 9/z"), "null");
  EXPECT_EQ(cloud_.device_ids(kEmail), std::vector<std::string>{state_->device_id});
  const auto sent = cloud_.requests_to(kCloudRoute);
  ASSERT_EQ(sent.size(), 1U);
  EXPECT_EQ(sent[0].target, "/v1/mesh/devices/desk%209%2Fz/signout");
  EXPECT_EQ(sent[0].body, R"({"caller_platform":"ios"})");

  // Gone now: the cloud's own text. A dead cloud: the transport text.
  EXPECT_EQ(call("desk 9/z"), "ERR device not found");
  // Twice: a kept connection that fails before any reply byte is tried once more afresh.
  const test::ScriptedReply cut{.close_after = 0};
  cloud_.script(kCloudRoute, std::vector<test::ScriptedReply>{cut, cut});
  const std::string dropped = call("desk 9/z");
  EXPECT_TRUE(dropped.starts_with("ERR remote device signout failed: ")) << dropped;
}

TEST_F(RemoteSignOutTest, AFailedOpenSessionOutranksTheCloudsText) {
  auto& desk = start_desk("desk-a");
  const auto session = session_with(desk, false);
  put_client(desk.id(), session);
  desk.state->agent_host->attach_shell(nullptr);  // the desk cannot sign out now
  sign_in(cloud_.base_url(), "at_not-a-token");

  const std::string got = call(desk.id());
  EXPECT_TRUE(got.starts_with("ERR ")) << got;
  EXPECT_TRUE(got.contains("host app handle unavailable")) << got;
  EXPECT_TRUE(session->is_connected()) << "the session stays as it was";
  EXPECT_EQ(stored_count(), 1U);
}

}  // namespace
}  // namespace tavo::app::commands::remote_signout_test
