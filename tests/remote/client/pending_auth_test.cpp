#include "remote/client/pending_auth.hpp"

#include <gtest/gtest.h>

#include "client_test_support.hpp"
#include "remote/client/auth_notice.hpp"

namespace tavo::remote::client {
namespace {

using namespace client_test;

// A stand-in for a waiting connect: registered with the harness's controller, with the
// commands it received.
struct FakeWait {
  FakeWait(ClientHarness& h, std::string attempt, std::string host)
      : registry(h.controller().pending_auth),
        strand(h.strand()),
        inbox(make_pending_auth_inbox(strand)),
        id(registry.register_wait(std::move(attempt), std::move(host), inbox)) {}
  ~FakeWait() {
    inbox->close();
    registry.unregister(id);
  }

  /// The next command, waited for on the inbox's strand as the connect would (bounded).
  std::optional<PendingAuthCmd> next() {
    auto take = [](std::shared_ptr<PendingAuthInbox> in) -> asio::awaitable<std::optional<PendingAuthCmd>> {
      const auto deadline = std::chrono::steady_clock::now() + 10s;
      for (;;) {
        if (auto cmd = in->try_pop()) co_return cmd;
        if (std::chrono::steady_clock::now() >= deadline) co_return std::nullopt;
        (void)co_await in->waker().wait_until(deadline);
      }
    };
    return asio::co_spawn(strand, take(inbox), asio::use_future).get();
  }

  PendingAuthRegistry& registry;
  asio::any_io_executor strand;
  std::shared_ptr<PendingAuthInbox> inbox;
  std::uint64_t id;
};

TEST(PendingAuth, RegistrationIdsCountUpFromOne) {
  ClientHarness h;
  FakeWait a(h, "a", "ha"), b(h, "b", "hb"), c(h, "c", "hc");
  EXPECT_EQ(a.id, 1U);
  EXPECT_EQ(b.id, a.id + 1);
  EXPECT_EQ(c.id, b.id + 1);
}

TEST(PendingAuth, APinReachesOnlyTheWaitItWasTypedFor) {
  ClientHarness h;
  struct Case {
    const char* name;
    std::optional<std::string> attempt;
    std::optional<std::string> host;
    int target;  // index of the wait reached, -1 none
  };
  const Case cases[] = {
      {"neither filter", std::nullopt, std::nullopt, -1},
      {"host filter", std::nullopt, "host-b", 1},
      {"attempt filter", "att-a", std::nullopt, 0},
      {"unknown attempt, known host", "att-x", "host-b", 1},
      {"unknown attempt alone", "att-x", std::nullopt, -1},
      {"blank filters", "  ", " ", -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeWait waits[] = {{h, "att-a", "host-a"}, {h, "att-b", "host-b"}};
    auto target = h.controller().pending_auth.target_for_submit(c.attempt, c.host);
    if (c.target < 0) {
      ASSERT_FALSE(target);
      EXPECT_EQ(target.error(), "当前远控连接验证已结束或超时，请重新发起连接");
    } else {
      ASSERT_TRUE(target) << target.error();
      EXPECT_EQ(*target, waits[c.target].inbox);
    }
  }
  // With one wait only, a PIN named for another attempt still goes nowhere.
  FakeWait lone(h, "att-lone", "host-lone");
  EXPECT_FALSE(h.controller().pending_auth.target_for_submit(std::string_view("att-other"), std::nullopt));
}

TEST(PendingAuth, TheNewestWaitOfAnAttemptIsChosen) {
  ClientHarness h;
  FakeWait older(h, "same", "host"), newer(h, "same", "host");
  EXPECT_EQ(*h.controller().pending_auth.target_for_submit(std::string_view("same"), std::nullopt),
            newer.inbox);
  EXPECT_EQ(*h.controller().pending_auth.target_for_submit(std::nullopt, std::string_view("host")),
            newer.inbox);
}

TEST(PendingAuth, CancelFilters) {
  ClientHarness h;
  struct Case {
    const char* name;
    int waits;
    std::optional<std::string> attempt;
    std::optional<std::string> host;
    std::vector<bool> cancelled;
  };
  const Case cases[] = {
      {"lone wait, another host", 1, std::nullopt, "host-z", {true}},
      {"lone wait, another attempt", 1, "att-z", std::nullopt, {false}},
      {"two waits, one host", 2, std::nullopt, "host-1", {false, true}},
      {"two waits, another host", 2, std::nullopt, "host-z", {false, false}},
      {"no filter cancels all", 2, "", " ", {true, true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::unique_ptr<FakeWait>> waits;
    for (int i = 0; i < c.waits; ++i) {
      waits.push_back(std::make_unique<FakeWait>(h, "att-" + std::to_string(i),
                                                 "host-" + std::to_string(i)));
    }
    const bool any = h.controller().pending_auth.cancel(c.attempt, c.host);
    bool expected_any = false;
    for (int i = 0; i < c.waits; ++i) {
      auto cmd = waits[i]->inbox->try_pop();
      EXPECT_EQ(cmd.has_value(), c.cancelled[i]) << i;
      if (cmd) EXPECT_TRUE(std::holds_alternative<PendingAuthCancel>(*cmd));
      expected_any = expected_any || c.cancelled[i];
    }
    EXPECT_EQ(any, expected_any);
  }
}

TEST(PendingAuth, SubmissionOutcomes) {
  ClientHarness h;
  // Blank PINs are refused before anything is looked up.
  PendingAuthRegistry& registry = h.controller().pending_auth;
  EXPECT_EQ(h.run(submit_pending_auth(registry, std::nullopt, std::string("h"), "   ", std::nullopt)).error(),
            "请输入安全码或连接密码");

  FakeWait wait(h, "att", "host");
  auto answer = [&](std::optional<Result<void>> verdict) -> Result<void> {
    auto pending = h.start(submit_pending_auth(registry, std::string("att"), std::nullopt, " 1234 ", false));
    std::optional<PendingAuthCmd> cmd = wait.next();
    if (!cmd) throw std::runtime_error("no submission arrived");
    auto& submit = std::get<PendingAuthSubmit>(*cmd);
    EXPECT_EQ(submit.secret.view(), "1234");
    EXPECT_EQ(submit.trust_this_device, false);
    if (verdict) submit.reply.send(std::move(*verdict));
    cmd.reset();  // an unanswered reply is dropped here
    return ClientHarness::get(pending);
  };
  EXPECT_TRUE(answer(Result<void>{}));
  EXPECT_EQ(answer(fail("安全码或连接密码错误")).error(), "安全码或连接密码错误");
  EXPECT_EQ(answer(std::nullopt).error(), "远控连接已关闭");
}

TEST(PendingAuth, ASubmissionWithoutVerdictTimesOut) {
  ClientHarness h;
  FakeWait wait(h, "att", "host");
  auto r = h.run(submit_pending_auth(h.controller().pending_auth, std::string("att"), std::nullopt, "1",
                                     std::nullopt, std::chrono::milliseconds(50)));
  EXPECT_EQ(r.error(), "验证响应超时，请重试");
}

TEST(PendingAuth, EndedWaitsAreNotFound) {
  ClientHarness h;
  auto wait = std::make_unique<FakeWait>(h, "att", "host");
  wait->inbox->close();  // the connect ended; its guard has not run yet
  EXPECT_EQ(h.controller().pending_auth.size(), 0U);
  EXPECT_EQ(h.run(submit_pending_auth(h.controller().pending_auth, std::string("att"), std::nullopt, "1",
                                      std::nullopt))
                .error(),
            "当前远控连接验证已结束或超时，请重新发起连接");
}

TEST(AuthPendingNotice, JsonKeepsItsKeyOrderAndReadsBack) {
  const AuthPendingNotice n{"att_1", "host-1", "Host One", "auth_9", 30, true, false};
  const std::string json = write_auth_pending_notice(n);
  EXPECT_EQ(json,
            R"({"attempt_id":"att_1","host_id":"host-1","host_name":"Host One","request_id":"auth_9",)"
            R"("timeout_secs":30,"credential_accepted":true,"manual_approval_active":false})");
  EXPECT_EQ(read_auth_pending_notice(json), n);
  EXPECT_FALSE(read_auth_pending_notice(R"({"attempt_id":"a"})"));
}

}  // namespace
}  // namespace tavo::remote::client
