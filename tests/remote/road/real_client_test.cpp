// The authentication matrix with the real controller session on the other end: our
// client's connect, PIN binding, pending authentication, ticket cache and pinned keys
// against the host server.

#include "remote/road/real_client_fixture.hpp"
#include "remote/client/client_test_support.hpp"
#include "remote/client/trp_remote_client.hpp"
#include "remote/server/reconnect_ticket.hpp"
#include "remote/server/welcome.hpp"
#include "remote/vault/pinned_hosts.hpp"
#include "support/temp_dir.hpp"

namespace tavo::test {
namespace {

class RealClient : public RealClientTest {
 protected:
  void SetUp() override {
    RealClientTest::SetUp();
    options_.timings.approval = 3s;
  }
};

TEST_F(RealClient, ThePinAdmitsAndTheHostKeyIsTheOneThatSigned) {
  ASSERT_TRUE(start());
  auto s = connect(request("246810"));
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ((*s)->host_id(), backend_->identity.host_id);
  EXPECT_TRUE((*s)->is_e2ee());
  EXPECT_EQ((*s)->host_identity_key(), srv::ephemeral_host_identity()->pubkey_hex());
  (*s)->disconnect();
}

TEST_F(RealClient, RefusalsReachTheControllerAsItsErrors) {
  struct Case {
    const char* what;
    std::function<void(FakeHostBackend&)> setup;
    std::optional<std::string> pin;
    std::string error;
  } cases[] = {
      {"wrong PIN", {}, "000000", "invalid_pin_or_token: 安全码或连接密码错误"},
      {"no PIN and nobody to ask", {}, std::nullopt, "pin_or_token_required: 请输入被控端安全码或连接密码"},
      {"no way in", [](FakeHostBackend& b) { b.pin.reset(); }, std::nullopt,
       "remote_control_disabled: 被控端未设置安全码或连接密码且不支持手动授权，已拒绝远控连接"},
      {"busy host", [](FakeHostBackend& b) { b.refuse_connection = srv::CodeMessage{"host_busy", "稍后再试"}; },
       "246810", "host_busy: 稍后再试"},
  };
  ASSERT_TRUE(start());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    backend_->locked([&] {
      backend_->pin = "246810";
      backend_->refuse_connection.reset();
      if (c.setup) c.setup(*backend_);
      return 0;
    });
    backend_->guard->reset_all();
    auto s = connect(request(c.pin));
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error(), c.error);
  }
}

TEST_F(RealClient, TheHostUserApprovesOrRejectsAWaitingController) {
  backend_->pin.reset();
  backend_->manual_approval = true;
  ASSERT_TRUE(start());
  for (const auto decision : {srv::ApprovalDecision::approve, srv::ApprovalDecision::reject}) {
    auto connecting = asio::co_spawn(asio::make_strand(rt_->executor()),
                                     TrpRemoteClient::connect_with_account(request(std::nullopt)), asio::use_future);
    std::string approval;
    for (int i = 0; i < 500 && approval.empty(); ++i) {
      approval = backend_->locked([&] {
        return backend_->approval_asks.size() > (decision == srv::ApprovalDecision::approve ? 0u : 1u)
                   ? "appr-" + std::to_string(backend_->approval_asks.size())
                   : std::string();
      });
      if (approval.empty()) std::this_thread::sleep_for(10ms);
    }
    ASSERT_FALSE(approval.empty());
    EXPECT_TRUE(backend_->decide(approval, decision));
    ASSERT_EQ(connecting.wait_for(10s), std::future_status::ready);
    auto s = connecting.get();
    if (decision == srv::ApprovalDecision::approve) {
      ASSERT_TRUE(s) << s.error();
      (*s)->disconnect();
    } else {
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error(), "manual_rejected: 被控端已拒绝或超时未确认本次远控申请");
    }
  }
}

TEST_F(RealClient, APinTypedWhileWaitingIsCheckedByTheHost) {
  ASSERT_TRUE(start());
  client::client_test::NoticeBox notices(*controller_);
  auto connecting = asio::co_spawn(asio::make_strand(rt_->executor()),
                                   TrpRemoteClient::connect_with_account(request(std::nullopt)), asio::use_future);
  const client::AuthPendingNotice notice = notices.wait();
  EXPECT_TRUE(notice.credential_accepted);
  EXPECT_FALSE(notice.manual_approval_active);
  auto run = [&](std::string pin) {
    return on_runtime(client::submit_pending_auth(controller_->pending_auth, notice.attempt_id, std::nullopt,
                                                  std::move(pin), std::nullopt));
  };
  auto wrong = run("111111");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error(), "安全码或连接密码错误，请重新输入或在被控端点击同意");
  EXPECT_TRUE(run("246810"));
  ASSERT_EQ(connecting.wait_for(10s), std::future_status::ready);
  auto s = connecting.get();
  ASSERT_TRUE(s) << s.error();
  (*s)->disconnect();
}

TEST_F(RealClient, ATicketBringsTheControllerBackUntilTheEpochMoves) {
  ASSERT_TRUE(start());
  auto first = connect(request("246810", /*trust=*/true));
  ASSERT_TRUE(first) << first.error();
  EXPECT_TRUE((*first)->trusted_device_enrolled());
  (*first)->disconnect();
  backend_->locked([&] {
    backend_->trusted_keys.clear();  // only the cached ticket can admit now
    return 0;
  });
  auto again = connect(request(std::nullopt));
  ASSERT_TRUE(again) << again.error();
  (*again)->disconnect();
  srv::advance_host_reconnect_epoch();
  auto stale = connect(request(std::nullopt));
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error(), "pin_or_token_required: 请输入被控端安全码或连接密码");
}

TEST_F(RealClient, WrongPinsFromManyConnectionsLockTheHost) {
  ASSERT_TRUE(start());
  for (int i = 1; i <= 4; ++i) {
    auto s = connect(request("000000"));
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error(), "invalid_pin_or_token: 安全码或连接密码错误") << i;
  }
  auto fifth = connect(request("000000"));
  ASSERT_FALSE(fifth);
  EXPECT_EQ(fifth.error(), "rate_limited: 安全码或连接密码错误次数过多，已触发防爆破保护锁定 60 秒");
  auto right = connect(request("246810"));
  ASSERT_FALSE(right);
  EXPECT_TRUE(right.error().starts_with("rate_limited: 检测到多次错误安全密码尝试")) << right.error();
}

TEST_F(RealClient, AKickedControllerKnowsItWasKicked) {
  ASSERT_TRUE(start());
  auto s = connect(request("246810"));
  ASSERT_TRUE(s) << s.error();
  backend_->kick_epoch.fetch_add(1);
  auto ended = (*s)->subscribe_disconnect();
  on_runtime([](client::DisconnectReceiver r) -> asio::awaitable<bool> {
    auto ends = [](client::DisconnectReceiver rr) -> asio::awaitable<Result<void>> {
      co_await rr.wait();
      co_return Result<void>{};
    };
    const std::string late = "not kicked in time";
    co_return (co_await with_timeout(ends(r), 5s, late)).has_value();
  }(ended));
  EXPECT_TRUE((*s)->was_kicked_by_host());
  EXPECT_EQ((*s)->kicked_by_host_reason(), std::optional<std::string>("the host ended this session"));
}

}  // namespace
}  // namespace tavo::test
