// The controller session against the system's own host server over loopback: the two
// ends of the same handshake, written apart, must agree.

#include <gtest/gtest.h>

#include "remote/client/client_test_support.hpp"
#include "remote/e2ee/identity.hpp"
#include "remote/server/listener.hpp"
#include "remote/server/request_dispatch.hpp"
#include "support/host_fake_backend.hpp"

namespace tavo::remote::client {
namespace {

using namespace client_test;
namespace pm = proto::messages;

// Connects a real controller session to an in-process host on loopback and checks that both agree
// on who is let in. SetUp gives the backend its id, PIN and one target before the host starts,
// then keeps the address it got. request() carries no PIN, so each test picks its own way in: a
// PIN up front, one typed during the wait, or the ticket of an earlier trusted session. TearDown
// raises the flag shared with the host.
class ControllerAgainstHost : public ::testing::Test {
 protected:
  void SetUp() override {
    backend_ = std::make_shared<test::FakeHostBackend>();
    backend_->identity.host_id = "e2e-host";
    backend_->pin = "2468";
    backend_->targets.resize(1);
    backend_->targets[0].id = "display-0";
    auto address = spawn_host_server(h_, backend_, shutdown_);
    ASSERT_TRUE(address) << address.error();
    address_ = *address;
  }
  void TearDown() override { shutdown_->set(true); }

  ConnectRequest request() {
    auto r = h_.request(address_);
    // Must equal the host_id that SetUp gave the backend.
    r.expected_host_id = "e2e-host";
    return r;
  }

  ClientHarness h_;
  std::shared_ptr<test::FakeHostBackend> backend_;
  std::shared_ptr<WatchFlag> shutdown_ = std::make_shared<WatchFlag>();
  std::string address_;
};

TEST_F(ControllerAgainstHost, APinInTheHelloIsWelcomed) {
  auto req = request();
  req.secret.emplace("2468");
  auto s = h_.run(TrpRemoteClient::connect_with_account(std::move(req)));
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ((*s)->host_id(), "e2e-host");
  EXPECT_EQ((*s)->host_name(), backend_->identity.host_name);
  // The connect itself stored the host's key under its id; nothing in the test puts it there.
  EXPECT_EQ(h_.controller().pinned_hosts.get("e2e-host"), (*s)->host_identity_key());
  ASSERT_EQ((*s)->cached_targets().size(), 1U) << "the welcome's targets";
  const pm::TrpRpcRequest list = pm::req::ListTargets{};
  auto targets = h_.run((*s)->call_rpc(list, 10));
  ASSERT_TRUE(targets) << targets.error();
  // Checked first because std::get throws when the variant holds another event.
  ASSERT_TRUE(std::holds_alternative<pm::evt::TargetsSnapshot>(*targets));
  EXPECT_EQ(std::get<pm::evt::TargetsSnapshot>(*targets).targets.at(0).id, "display-0");
  {
    // The inner block frees the backend's mutex before the disconnect and the wait below.
    std::lock_guard lock(backend_->mu);
    EXPECT_TRUE(backend_->enrolled.empty()) << "trust is asked for only when the user chose it";
  }
  (*s)->disconnect();
  h_.run((*s)->subscribe_disconnect().wait());
}

TEST_F(ControllerAgainstHost, AWrongPinThenTheRightOneOverTheWait) {
  NoticeBox notices(h_.controller());
  // Started, not run: without a PIN the connect stays pending until one is submitted, so waiting
  // for it here would block the test.
  auto connecting = h_.start(TrpRemoteClient::connect_with_account(request()));
  const AuthPendingNotice notice = notices.wait();
  EXPECT_EQ(notice.host_id, "e2e-host");
  EXPECT_TRUE(notice.credential_accepted);
  PendingAuthRegistry& waits = h_.controller().pending_auth;
  auto wrong = h_.run(submit_pending_auth(waits, notice.attempt_id, std::nullopt, "1111", std::nullopt));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error(), "安全码或连接密码错误，请重新输入或在被控端点击同意");
  // A wrong PIN does not use up the attempt: the same attempt_id takes the second try. The last
  // argument is the user's trust choice, and it causes the one enrolment checked below.
  auto right = h_.run(submit_pending_auth(waits, notice.attempt_id, std::nullopt, "2468", true));
  EXPECT_TRUE(right) << right.error();
  auto s = ClientHarness::get(connecting);
  ASSERT_TRUE(s) << s.error();
  EXPECT_TRUE((*s)->is_connected());
  {
    std::lock_guard lock(backend_->mu);
    ASSERT_EQ(backend_->enrolled.size(), 1U) << "the user chose to trust this device";
  }
  (*s)->disconnect();
}

TEST_F(ControllerAgainstHost, TheTicketOfATrustedSessionAdmitsTheNextConnectWithoutAPin) {
  auto first = request();
  first.secret.emplace("2468");
  first.trust_this_device = true;
  auto s = h_.run(TrpRemoteClient::connect_with_account(std::move(first)));
  ASSERT_TRUE(s) << s.error();
  EXPECT_TRUE(h_.controller().tickets.lookup("hid:e2e-host")) << "the host handed out a ticket";
  (*s)->disconnect();
  // The first session has fully ended before the next connect starts, so the ticket is all that
  // carries over.
  h_.run((*s)->subscribe_disconnect().wait());

  // No PIN and nobody to type one: only the ticket, bound to the new transcript, can admit.
  auto again = h_.run(TrpRemoteClient::connect_with_account(request()));
  ASSERT_TRUE(again) << again.error();
  EXPECT_TRUE((*again)->is_connected());
  (*again)->disconnect();
}

}  // namespace
}  // namespace tavo::remote::client
