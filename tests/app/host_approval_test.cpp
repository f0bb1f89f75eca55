// Manual approval: who may wait for the user, how requests are shown, how each ends, and
// that a decision arrives at most once.

#include "agent_host_fixture.hpp"

namespace tavo::test {
namespace {

namespace server = remote::server;
using Poll = server::OneShot<server::ApprovalDecision>::Poll;

server::ManualApprovalAsk ask(std::string name, std::string label = "192.168.1.20:51000 [E2EE #1234]") {
  return server::ManualApprovalAsk{"ctl-1", std::move(name), "android", std::move(label), "192.168.1.20:51000"};
}

Poll poll(server::ManualApprovalTicket& t) {
  server::ApprovalDecision d{};
  return t.decision.poll(d);
}

TEST_F(AgentHostTest, NoApprovalWhilePausedOrSwitchedOff) {
  EXPECT_FALSE(host().allows_manual_approval());
  EXPECT_FALSE(host().enqueue_manual_approval(ask("Pixel")));
  EXPECT_EQ(shell_->count("incoming-control-approval"), 0u);
  start_hosting();
  EXPECT_TRUE(host().allows_manual_approval());
  host().set_security_options(std::nullopt, false, std::nullopt);
  EXPECT_FALSE(host().allows_manual_approval()) << "the stored switch is honoured";
  EXPECT_FALSE(host().enqueue_manual_approval(ask("Pixel")));
  EXPECT_FALSE(host().status_view().manual_approval_enabled);
}

TEST_F(AgentHostTest, RequestIsShownAsTheUserSeesIt) {
  start_hosting();
  struct Case {
    std::string name, label, shown_name;
    bool self_hosted;
  };
  const Case cases[] = {
      {"  Pixel 8 ", "10.0.0.2:4000 [E2EE #0042]", "Pixel 8", false},
      {"   ", "cloud-relay [E2EE #0042]", "TaVo Controller", false},
      {"", "SELF-HOSTED-RELAY [E2EE #0042]", "TaVo Controller", true},
      {"Tab", "SelfHosted-relay [E2EE #0042]", "Tab", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    shell_->clear();
    auto t = host().enqueue_manual_approval(ask(c.name, c.label));
    ASSERT_TRUE(t);
    EXPECT_TRUE(t->approval_id.starts_with("apr_"));
    ASSERT_EQ(t->approval_id.size(), 20u);
    EXPECT_EQ(t->approval_id[4 + 12], '4') << "a version-4 UUID";
    const auto v = host().current_pending_approval_view();
    ASSERT_TRUE(v);
    EXPECT_EQ(v->request_id, t->approval_id);
    EXPECT_EQ(v->client_name, c.shown_name);
    EXPECT_EQ(v->peer_addr, c.label);
    EXPECT_EQ(v->is_self_hosted, c.self_hosted);
    EXPECT_EQ(v->expires_at_ms, g_host_clock.load() + 30'000);
    ASSERT_EQ(shell_->count("incoming-control-approval"), 1u);
    EXPECT_NE(shell_->events()[0].payload.find("\"request_id\":\"" + t->approval_id + "\""), std::string::npos);
    EXPECT_TRUE(host().resolve_manual_approval(t->approval_id, false));
  }
}

TEST_F(AgentHostTest, EachRequestEndsOnceWithItsOwnOutcome) {
  start_hosting();
  auto approved = host().enqueue_manual_approval(ask("a"));
  auto rejected = host().enqueue_manual_approval(ask("b"));
  auto cancelled = host().enqueue_manual_approval(ask("c"));
  ASSERT_TRUE(approved && rejected && cancelled);
  EXPECT_NE(approved->approval_id, rejected->approval_id);
  EXPECT_TRUE(host().resolve_manual_approval(approved->approval_id, true));
  EXPECT_FALSE(host().resolve_manual_approval(approved->approval_id, false)) << "decided once";
  EXPECT_TRUE(host().resolve_manual_approval(rejected->approval_id, false));
  host().cancel_manual_approval(cancelled->approval_id);
  EXPECT_FALSE(host().resolve_manual_approval(cancelled->approval_id, true));
  server::ApprovalDecision d{};
  ASSERT_EQ(approved->decision.poll(d), Poll::ready);
  EXPECT_EQ(d, server::ApprovalDecision::approve);
  ASSERT_EQ(rejected->decision.poll(d), Poll::ready);
  EXPECT_EQ(d, server::ApprovalDecision::reject);
  EXPECT_EQ(poll(*cancelled), Poll::closed);
  EXPECT_FALSE(host().current_pending_approval_view());
}

TEST_F(AgentHostTest, RequestsExpireAfterThirtySeconds) {
  start_hosting();
  auto first = host().enqueue_manual_approval(ask("a"));
  advance(10'000);
  auto second = host().enqueue_manual_approval(ask("b"));
  ASSERT_TRUE(first && second);
  advance(20'000);
  EXPECT_EQ(poll(*first), Poll::pending) << "expiry is noticed by the next purge or the expiry task";
  advance(100);
  shell_->clear();
  shell_->run_due();  // the first request's expiry task
  EXPECT_EQ(poll(*first), Poll::closed);
  EXPECT_EQ(poll(*second), Poll::pending);
  EXPECT_EQ(shell_->count("agent-host-guard-updated"), 1u);
  advance(10'900);  // 31 s after the second was made, before its task ran
  EXPECT_FALSE(host().resolve_manual_approval(second->approval_id, true));
  EXPECT_EQ(poll(*second), Poll::closed);
  shell_->clear();
  shell_->run_due();
  EXPECT_EQ(shell_->count("agent-host-guard-updated"), 0u) << "a task after the end changes nothing";
}

TEST_F(AgentHostTest, SeventhRequestEvictsTheOldestAndAbandonedOnesLeave) {
  start_hosting();
  std::vector<server::ManualApprovalTicket> tickets;
  for (int i = 0; i < 7; ++i) tickets.push_back(*host().enqueue_manual_approval(ask("c" + std::to_string(i))));
  EXPECT_EQ(poll(tickets[0]), Poll::closed);
  for (int i = 1; i < 7; ++i) EXPECT_EQ(poll(tickets[i]), Poll::pending) << i;
  EXPECT_EQ(host().current_pending_approval_view()->client_name, "c1");
  const std::string c1 = tickets[1].approval_id;
  tickets[1] = server::ManualApprovalTicket{};  // the connection went away
  EXPECT_FALSE(host().resolve_manual_approval(c1, true));
  EXPECT_EQ(host().current_pending_approval_view()->client_name, "c2");
  host().disconnect_active_controllers("host_user_disconnect_session");
  for (int i = 2; i < 7; ++i) EXPECT_EQ(poll(tickets[i]), Poll::closed) << i;
}

TEST_F(AgentHostTest, ActiveVerificationTable) {
  struct Case {
    const char* name;
    bool pin, token, hosting, want;
  };
  const Case cases[] = {
      {"paused with a PIN", true, false, false, true},
      {"paused with nothing", false, false, false, false},
      {"paused with the token", false, true, false, true},
      {"hosting with nothing", false, false, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    host().set_security_pin(c.pin ? std::optional<std::string_view>("1357") : std::nullopt);
    host().set_security_options(c.token, std::nullopt, std::nullopt);
    if (c.hosting) start_hosting();
    EXPECT_EQ(host().has_any_active_verification(), c.want);
  }
}

}  // namespace
}  // namespace tavo::test
