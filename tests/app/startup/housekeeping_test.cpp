// The housekeeping loop against a fake application state.
#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <fstream>
#include <future>
#include <string>
#include <vector>

#include "app/startup/housekeeping.hpp"
#include "app/startup/wake_request.hpp"
#include "base/runtime.hpp"
#include "recording_events.hpp"
#include "support/temp_dir.hpp"

namespace tavo::app::startup::housekeeping_tests {
namespace {

using namespace std::chrono_literals;
using Events = std::vector<test::RecordingEvents::Event>;

class FakeState : public HousekeepingState {
 public:
  explicit FakeState(std::filesystem::path dir) : dir_(std::move(dir)) {}
  std::filesystem::path data_dir() const override { return dir_; }
  PendingHandOver& pending_hand_over() override { return pending; }
  void evict_kicked_remote_hosts(AppEvents& events) override {
    ++evictions;
    if (kicked) events.emit("remote-host-kicked-by-peer", R"({"host_id":"h1","reason":"bye"})");
    kicked = false;
  }
  std::optional<std::string> sync_account_from_cloud_handle() override {
    return std::exchange(account_update, std::nullopt);
  }
  bool is_auth_expired() override {
    ++expiry_checks;
    return mesh_auth_expired;
  }
  void force_sign_out_state(std::string_view reason) override {
    sign_out_reasons.emplace_back(reason);
    mesh_auth_expired = false;  // the sign-out drops the mesh handle
    session.reset();
  }
  std::optional<TemporarySession> temporary_session() override { return session; }
  bool remote_host_connected() override { return connected; }
  std::uint64_t host_input_events() override { return inputs; }

  PendingHandOver pending;
  std::atomic<int> evictions{0};
  std::atomic<int> expiry_checks{0};
  bool kicked = false;
  std::optional<std::string> account_update;
  bool mesh_auth_expired = false;
  std::vector<std::string> sign_out_reasons;
  std::optional<TemporarySession> session;
  bool connected = false;
  std::uint64_t inputs = 0;

 private:
  std::filesystem::path dir_;
};

struct Fixture {
  test::TempDir dir{"tavo-housekeeping"};
  std::shared_ptr<FakeState> state = std::make_shared<FakeState>(dir.path());
  std::shared_ptr<test::RecordingEvents> events = std::make_shared<test::RecordingEvents>();
  bool state_managed = true;
  std::chrono::steady_clock::time_point now{};
  Housekeeping housekeeping{[this]() -> std::shared_ptr<HousekeepingState> {
                              return state_managed ? state : nullptr;
                            },
                            events, [this] { return now; }};

  /// Moves the clock on, then ticks up to and including the next check (every fourth tick).
  void check_after(std::chrono::steady_clock::duration elapsed) {
    now += elapsed;
    do {
      housekeeping.tick();
    } while (housekeeping.ticks() % 4 != 0);
  }
  bool signed_in() const { return state->session.has_value(); }
};

const Events kIdleSignOut{{"account-remotely-signed-out", R"({"by":"idle"})"}};

TEST(Housekeeping, ExpiredAuthenticationSignsOutOnceOnTheFourthTick) {
  Fixture f;
  f.state->mesh_auth_expired = true;
  for (int i = 1; i <= 3; ++i) f.housekeeping.tick();
  EXPECT_TRUE(f.state->sign_out_reasons.empty());
  EXPECT_EQ(f.state->expiry_checks, 0);
  f.housekeeping.tick();
  EXPECT_EQ(f.state->sign_out_reasons, std::vector<std::string>{"cloud_remote_signout"});
  for (int i = 5; i <= 12; ++i) f.housekeeping.tick();
  EXPECT_EQ(f.housekeeping.ticks(), 12u);
  EXPECT_EQ(f.state->expiry_checks, 3);  // ticks 4, 8, 12
  EXPECT_EQ(f.state->sign_out_reasons.size(), 1u);
  EXPECT_EQ(f.events->events(), (Events{{"account-remotely-signed-out", R"({"by":"cloud"})"}}));
}

TEST(Housekeeping, NoExpiryNoSignOut) {
  Fixture f;
  for (int i = 0; i < 8; ++i) f.housekeeping.tick();
  EXPECT_EQ(f.state->expiry_checks, 2);
  EXPECT_TRUE(f.state->sign_out_reasons.empty());
  EXPECT_TRUE(f.events->events().empty());
  EXPECT_EQ(f.state->evictions, 8);
}

TEST(Housekeeping, OneTickEvictsSyncsThenTakesTheWakeRequestInOrder) {
  Fixture f;
  const auto apk = f.dir / "a.apk";
  std::ofstream(apk) << "x";
  f.state->kicked = true;
  f.state->account_update = R"({"signed_in":true})";
  ASSERT_TRUE(write_wake_request(f.dir.path(), {.packages = {apk.string()}}));
  f.housekeeping.tick();
  EXPECT_EQ(f.events->events(),
            (Events{{"remote-host-kicked-by-peer", R"({"host_id":"h1","reason":"bye"})"},
                    {"account-profile-updated", R"({"signed_in":true})"},
                    {"remote-package-opened", "\"" + apk.string() + "\""}}));
  EXPECT_EQ(f.state->pending.take_package_paths(), std::vector<std::string>{apk.string()});
  f.housekeeping.tick();
  EXPECT_EQ(f.events->events().size(), 3u);  // the request was consumed once
}

TEST(Housekeeping, AQrSignInLinkOfASecondStartIsStoredAndAnnouncedOnce) {
  Fixture f;
  const std::string qr = "tavoremote://qrlogin?v=1&id=q1&dev=desk-1";
  ASSERT_TRUE(write_wake_request(f.dir.path(), {.qr_login = qr}));
  f.housekeeping.tick();
  EXPECT_EQ(f.events->events(), (Events{{"remote-qr-login-uri", "\"" + qr + "\""}}));
  f.housekeeping.tick();
  EXPECT_EQ(f.events->events().size(), 1u);
  EXPECT_EQ(f.state->pending.take_qr_login_uri(), qr);
  EXPECT_EQ(f.state->pending.take_qr_login_uri(), std::nullopt);
}

// A second start's ask for the page is answered in the reply file: a fresh address when
// the run has a page, else why not; with the request's id, once.
TEST(Housekeeping, ASecondStartsAskForThePageIsAnsweredOnce) {
  const std::string id(32, 'c');
  struct Case {
    std::string_view name;
    bool has_page;
    Result<std::string> answer;
  };
  const Case cases[] = {
      {"a fresh address", true, std::string("http://127.0.0.1:4000/#code=0f")},
      {"the page cannot be had", true, fail("SHELL_RANDOM: no randomness")},
      {"no page in this run", false, fail("SHELL_UNAVAILABLE: this run has no page")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir("tavo-housekeeping");
    auto state = std::make_shared<FakeState>(dir.path());
    auto events = std::make_shared<test::RecordingEvents>();
    int announced = 0;
    PageAnnouncer announce;
    if (c.has_page) announce = [&] { return ++announced, c.answer; };
    Housekeeping housekeeping([&]() -> std::shared_ptr<HousekeepingState> { return state; }, events, {}, announce);
    ASSERT_TRUE(write_wake_request(dir.path(), {.page_request = id}));
    housekeeping.tick();
    housekeeping.tick();
    EXPECT_EQ(announced, c.has_page ? 1 : 0);
    EXPECT_EQ(await_wake_reply(dir.path(), id, 0ms), c.answer);
    EXPECT_TRUE(events->events().empty());
  }
}

TEST(Housekeeping, WithoutStateOnlyCounts) {
  Fixture f;
  f.state_managed = false;
  f.state->mesh_auth_expired = true;
  ASSERT_TRUE(write_wake_request(f.dir.path(), {}));
  for (int i = 0; i < 4; ++i) f.housekeeping.tick();
  EXPECT_EQ(f.housekeeping.ticks(), 4u);
  EXPECT_EQ(f.state->evictions, 0);
  EXPECT_TRUE(f.state->sign_out_reasons.empty());
  EXPECT_EQ(f.dir.names().size(), 2u);  // the request waits for the state
}

TEST(Housekeeping, ASilentTemporarySessionEndsAfterItsIdleTimeOnce) {
  Fixture f;
  f.state->session = TemporarySession{30, 1};
  f.check_after(0s);  // the first check starts the idle time
  f.check_after(30min - 1s);
  EXPECT_TRUE(f.signed_in());
  EXPECT_TRUE(f.events->events().empty());
  f.check_after(1s);
  EXPECT_EQ(f.state->sign_out_reasons, std::vector<std::string>{"temporary_session_expired"});
  EXPECT_EQ(f.events->events(), kIdleSignOut);
  for (int i = 0; i < 5; ++i) f.check_after(1h);
  EXPECT_EQ(f.state->sign_out_reasons.size(), 1u);
  EXPECT_EQ(f.events->events(), kIdleSignOut);
}

TEST(Housekeeping, TheIdleTimeOutCountsAtLeastOneMinute) {
  const struct {
    std::uint32_t mins;
    std::chrono::minutes limit;
  } cases[] = {{0, 1min}, {1, 1min}, {5, 5min}, {720, 720min}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mins);
    Fixture f;
    f.state->session = TemporarySession{c.mins, 7};
    f.check_after(0s);
    f.check_after(c.limit - 1s);
    EXPECT_TRUE(f.signed_in());
    f.check_after(1s);
    EXPECT_FALSE(f.signed_in());
    EXPECT_EQ(f.events->events(), kIdleSignOut);
  }
}

TEST(Housekeeping, ActivityJustBeforeTheDeadlineKeepsTheSessionForAnotherFullPeriod) {
  const struct {
    const char* name;
    void (*act)(FakeState&);
    void (*settle)(FakeState&);
  } cases[] = {
      {"host input", [](FakeState& s) { s.inputs += 3; }, [](FakeState&) {}},
      {"a connected host", [](FakeState& s) { s.connected = true; }, [](FakeState& s) { s.connected = false; }},
      {"a new sign-in", [](FakeState& s) { s.session->identity = 2; }, [](FakeState&) {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.state->session = TemporarySession{30, 1};
    f.check_after(0s);
    f.check_after(20min);
    c.act(*f.state);
    f.check_after(10min - 2s);  // seen by the last check before the deadline
    c.settle(*f.state);
    f.check_after(30min - 1s);
    EXPECT_TRUE(f.signed_in());
    f.check_after(1s);
    EXPECT_FALSE(f.signed_in());
    EXPECT_EQ(f.events->events(), kIdleSignOut);
  }
}

TEST(Housekeeping, AConnectedHostKeepsATemporarySessionAlive) {
  Fixture f;
  f.state->session = TemporarySession{5, 1};
  f.state->connected = true;
  for (int i = 0; i < 24; ++i) f.check_after(10min);
  EXPECT_TRUE(f.signed_in());
  EXPECT_TRUE(f.events->events().empty());
}

TEST(Housekeeping, ASignInAfterASignOutStartsAFreshIdleTime) {
  Fixture f;
  f.state->session = TemporarySession{30, 1};
  f.check_after(0s);
  f.check_after(10min);
  f.state->session.reset();  // signed out elsewhere
  f.check_after(25min);
  f.state->session = TemporarySession{30, 1};  // the same account again
  f.check_after(0s);
  f.check_after(30min - 1s);
  EXPECT_TRUE(f.signed_in());
  f.check_after(1s);
  EXPECT_FALSE(f.signed_in());
}

TEST(Housekeeping, ExpiredAuthenticationWinsOverIdleness) {
  Fixture f;
  f.state->session = TemporarySession{1, 1};
  f.check_after(0s);
  f.state->mesh_auth_expired = true;
  f.check_after(1h);
  EXPECT_EQ(f.state->sign_out_reasons, std::vector<std::string>{"cloud_remote_signout"});
  EXPECT_EQ(f.events->events(), (Events{{"account-remotely-signed-out", R"({"by":"cloud"})"}}));
}

TEST(Housekeeping, LoopSleepsThePeriodBeforeEachTickUntilTheRuntimeStops) {
  Fixture f;
  f.state->mesh_auth_expired = true;
  auto housekeeping = std::shared_ptr<Housekeeping>(&f.housekeeping, [](Housekeeping*) {});
  std::promise<void> eight_ticks;
  std::atomic<int> sleeps{0};
  std::atomic<bool> wrong_period{false};
  {
    auto runtime = Runtime::create(2);
    ASSERT_TRUE(runtime);
    (*runtime)->spawn(run_housekeeping_loop(
        housekeeping, [&](std::chrono::milliseconds period) -> boost::asio::awaitable<void> {
          if (period != 500ms) wrong_period = true;
          // The tick count when this sleep starts: one behind the sleeps so far.
          if (sleeps.fetch_add(1) == 8) eight_ticks.set_value();
          co_await boost::asio::post(co_await boost::asio::this_coro::executor,
                                     boost::asio::use_awaitable);
        }));
    ASSERT_EQ(eight_ticks.get_future().wait_for(20s), std::future_status::ready);
    // The runtime stops here, dropping the loop in its sleep.
  }
  EXPECT_FALSE(wrong_period);
  EXPECT_GE(f.housekeeping.ticks(), 8u);
  EXPECT_EQ(f.state->sign_out_reasons.size(), 1u);
}

}  // namespace
}  // namespace tavo::app::startup::housekeeping_tests
