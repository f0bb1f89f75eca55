// The housekeeping loop over the real application state, with a stand-in mesh handle.
#include "app/startup/state_housekeeping.hpp"

#include <gtest/gtest.h>

#include "../account_fixture.hpp"
#include "../connected_state_fixture.hpp"
#include "app/state/account_upkeep.hpp"
#include "recording_events.hpp"
#include "support/temp_dir.hpp"

namespace tavo::app::startup {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Events = std::vector<test::RecordingEvents::Event>;
using Clock = std::chrono::steady_clock;

class StubMesh : public CloudMeshHandle {
 public:
  bool is_auth_expired() const override { return expired; }
  std::optional<MeshProfile> latest_profile() const override { return profile; }
  void shutdown() override { ++shutdowns; }

  bool expired = false;
  std::optional<MeshProfile> profile;
  int shutdowns = 0;
};

struct Fixture {
  Fixture() {
    RemoteAppStateOptions o;
    o.adjust_agent_host = [this](LocalAgentHostConfig& c) {
      c.home = dir.path() / "home";
      c.discovery_port = 0;
    };
    state = RemoteAppState::build(dir.path() / "data", std::move(o));
    state->account.adopt_mesh_agent(mesh);
  }

  test::TempDir dir{"tavo-state-housekeeping"};
  std::shared_ptr<RemoteAppState> state;
  std::shared_ptr<StubMesh> mesh = std::make_shared<StubMesh>();
};

TEST(StateHousekeeping, TheAdapterAnswersFromTheState) {
  Fixture f;
  RemoteAppStateHousekeeping adapter(f.state);
  EXPECT_EQ(adapter.data_dir(), f.state->data_dir);
  EXPECT_EQ(&adapter.pending_hand_over(), &f.state->pending_hand_over);
  EXPECT_FALSE(adapter.is_auth_expired());
  f.mesh->expired = true;
  EXPECT_TRUE(adapter.is_auth_expired());
  f.state->account.shut_down_mesh_agent();
  EXPECT_FALSE(adapter.is_auth_expired());
}

TEST(StateHousekeeping, ExpiredCloudAuthenticationSignsTheAccountOut) {
  Fixture f;
  f.state->account.hold(test::signed_in_account());
  f.mesh->expired = true;
  auto events = std::make_shared<test::RecordingEvents>();
  Housekeeping housekeeping([&]() -> std::shared_ptr<HousekeepingState> {
    return std::make_shared<RemoteAppStateHousekeeping>(f.state);
  }, events);
  for (int i = 0; i < 4; ++i) housekeeping.tick();
  EXPECT_EQ(f.state->account.view(), AccountSessionView{});
  EXPECT_EQ(f.state->account.mesh_agent(), nullptr);
  EXPECT_EQ(f.mesh->shutdowns, 1);
  EXPECT_EQ(events->events(),
            (std::vector<test::RecordingEvents::Event>{{"account-remotely-signed-out", R"({"by":"cloud"})"}}));
}

AccountSessionView temporary_account(std::uint32_t idle_timeout_mins) {
  auto account = test::signed_in_account();
  account.trust_mode = "temporary";
  account.refresh_token.reset();
  account.temp_idle_timeout_mins = idle_timeout_mins;
  return account;
}

/// The loop over `state` on a clock the test moves; a new adapter on every tick, as the
/// application looks the state up.
struct IdleLoop {
  explicit IdleLoop(std::shared_ptr<RemoteAppState> state)
      : housekeeping([state]() -> std::shared_ptr<HousekeepingState> {
          return std::make_shared<RemoteAppStateHousekeeping>(state);
        }, events, [this] { return now; }) {}

  void check_after(Clock::duration elapsed) {
    now += elapsed;
    do {
      housekeeping.tick();
    } while (housekeeping.ticks() % 4 != 0);
  }

  std::shared_ptr<test::RecordingEvents> events = std::make_shared<test::RecordingEvents>();
  Clock::time_point now{};
  Housekeeping housekeeping;
};

TEST(StateHousekeeping, OnlyASignedInTemporaryAccountIsWatchedForIdleness) {
  const struct {
    const char* name;
    AccountSessionView account;
    bool watched;
  } cases[] = {
      {"signed out", AccountSessionView{}, false},
      {"trusted", test::signed_in_account(), false},
      {"temporary", temporary_account(45), true},
      {"temporary but signed out", [] { auto a = temporary_account(45); a.signed_in = false; return a; }(), false},
      {"\"Temporary\" is not the mode", [] { auto a = temporary_account(45); a.trust_mode = "Temporary"; return a; }(),
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.state->account.hold(c.account);
    RemoteAppStateHousekeeping adapter(f.state);
    const auto session = adapter.temporary_session();
    ASSERT_EQ(session.has_value(), c.watched);
    if (session) EXPECT_EQ(session->idle_timeout_mins, 45u);
  }
}

TEST(StateHousekeeping, ASessionKeepsItsIdentityUntilItsCredentialsChange) {
  Fixture f;
  RemoteAppStateHousekeeping adapter(f.state);
  const auto identity_of = [&](const AccountSessionView& account) {
    f.state->account.hold(account);
    return adapter.temporary_session().value().identity;
  };
  const auto base = temporary_account(30);
  const auto original = identity_of(base);
  auto renamed = base;
  renamed.display_name = "Bea";
  renamed.avatar = "b.png";
  renamed.cloud_online = false;
  EXPECT_EQ(identity_of(renamed), original);
  const struct {
    const char* name;
    void (*change)(AccountSessionView&);
  } new_sessions[] = {
      {"access token", [](AccountSessionView& a) { a.access_token = "access-2"; }},
      {"no access token", [](AccountSessionView& a) { a.access_token.reset(); }},
      {"lease id", [](AccountSessionView& a) { a.lease->lease_id = "lease-2"; }},
      {"lease issued", [](AccountSessionView& a) { a.lease->issued_at_ms += 1; }},
      {"e-mail", [](AccountSessionView& a) { a.email = "bea@example.com"; }},
      {"cloud", [](AccountSessionView& a) { a.cloud_url = "https://other.example.com"; }},
  };
  for (const auto& c : new_sessions) {
    SCOPED_TRACE(c.name);
    auto account = base;
    c.change(account);
    EXPECT_NE(identity_of(account), original);
  }
}

TEST(StateHousekeeping, ATrustedSessionNeverGoesIdle) {
  Fixture f;
  auto trusted = test::signed_in_account();
  trusted.temp_idle_timeout_mins = 0;
  f.state->account.hold(trusted);
  IdleLoop loop(f.state);
  for (int i = 0; i < 48; ++i) loop.check_after(30min);
  EXPECT_EQ(f.state->account.view(), trusted);
  EXPECT_TRUE(loop.events->events().empty());
}

class StateHousekeepingConnected : public test::ConnectedStateFixture {};

TEST_F(StateHousekeepingConnected, HostInputKeepsATemporarySessionUntilSilenceEndsIt) {
  auto mesh = std::make_shared<StubMesh>();
  state().account.adopt_mesh_agent(mesh);
  state().account.hold(temporary_account(5));
  // A controller elsewhere drives this device's host; it is not a host connected from here.
  const auto controller = connect();
  IdleLoop loop(state_);
  loop.check_after(0s);
  loop.check_after(5min - 2s);
  using proto::wire::TrpInputPacket;
  const TrpInputPacket key{TrpInputPacket::HidKey{4, 0, 0, true}};
  std::vector<std::uint8_t> packet(TrpInputPacket::encoded_size(key));
  ASSERT_TRUE(TrpInputPacket::encode(key, packet));
  ASSERT_TRUE(controller->send_input_packet(std::move(packet)));
  ASSERT_TRUE(test::eventually([&] { return state().agent_host->input_events_received() > 0; }));
  loop.check_after(1s);
  loop.check_after(5min - 1s);
  EXPECT_TRUE(state().account.view().signed_in);
  EXPECT_TRUE(loop.events->events().empty());
  loop.check_after(1s);
  EXPECT_EQ(state().account.view(), AccountSessionView{});
  EXPECT_EQ(state().account.mesh_agent(), nullptr);
  EXPECT_EQ(mesh->shutdowns, 1);
  EXPECT_EQ(state().account.active_lease(), std::nullopt);
  EXPECT_EQ(loop.events->events(), (Events{{"account-remotely-signed-out", R"({"by":"idle"})"}}));
  loop.check_after(1h);
  EXPECT_EQ(loop.events->events().size(), 1u);
}

TEST_F(StateHousekeepingConnected, AConnectedHostKeepsATemporarySessionAlive) {
  state().account.hold(temporary_account(5));
  const auto client = connect();
  put_client("h1", client);
  IdleLoop loop(state_);
  for (int i = 0; i < 12; ++i) loop.check_after(10min);
  EXPECT_TRUE(state().account.view().signed_in);
  client->disconnect();
  (void)state().clients->take_all();
  loop.check_after(5min - 1s);
  EXPECT_TRUE(state().account.view().signed_in);
  loop.check_after(1s);
  EXPECT_FALSE(state().account.view().signed_in);
  EXPECT_EQ(loop.events->events(), (Events{{"account-remotely-signed-out", R"({"by":"idle"})"}}));
}

TEST(StateHousekeeping, MeshProfileChangesReachTheAccount) {
  struct Case {
    const char* name;
    bool signed_in;
    std::optional<MeshProfile> profile;
    std::optional<std::string> display_name, avatar;  // afterwards; none: no change reported
    bool changed;
  };
  const auto profile = [](std::optional<std::string> name, std::optional<std::string> avatar) {
    return MeshProfile{std::move(name), std::move(avatar)};
  };
  const Case cases[] = {
      {"no profile yet", true, std::nullopt, "Ana", "a.png", false},
      {"signed out", false, profile("Bea", std::nullopt), "Ana", "a.png", false},
      {"same values", true, profile(" Ana ", "a.png"), "Ana", "a.png", false},
      {"new name, trimmed", true, profile("  Bea\t", std::nullopt), "Bea", "a.png", true},
      {"blank name keeps the old one", true, profile(" ", std::nullopt), "Ana", "a.png", false},
      {"blank avatar removes it", true, profile(std::nullopt, "  "), "Ana", std::nullopt, true},
      {"new avatar", true, profile(std::nullopt, "b.png"), "Ana", "b.png", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    auto account = test::signed_in_account();
    account.signed_in = c.signed_in;
    account.display_name = "Ana";
    account.avatar = "a.png";
    f.state->account.hold(account);
    f.mesh->profile = c.profile;
    RemoteAppStateHousekeeping adapter(f.state);
    const auto reported = adapter.sync_account_from_cloud_handle();
    EXPECT_EQ(reported.has_value(), c.changed);
    EXPECT_EQ(f.state->account.view().display_name, c.display_name);
    EXPECT_EQ(f.state->account.view().avatar, c.avatar);
    if (c.changed) {
      EXPECT_EQ(*reported, write_account_json(f.state->account.view()));
      EXPECT_EQ(test::slurp(f.state->data_dir / "account.json"), account_file_text(f.state->account.view()));
    }
  }
}

// The page reads the account on its own refreshes: a change that read took in first is
// still reported to the next sync, once.
TEST(StateHousekeeping, AProfileChangeAReadTookFirstIsStillReportedOnce) {
  Fixture f;
  auto account = test::signed_in_account();
  account.display_name = "Ana";
  f.state->account.hold(account);
  f.mesh->profile = MeshProfile{"Bea", std::nullopt};
  EXPECT_EQ(f.state->account.view_with_cloud_status().display_name, "Bea");
  RemoteAppStateHousekeeping adapter(f.state);
  const auto reported = adapter.sync_account_from_cloud_handle();
  ASSERT_TRUE(reported.has_value());
  EXPECT_EQ(*reported, write_account_json(f.state->account.view()));
  EXPECT_EQ(adapter.sync_account_from_cloud_handle(), std::nullopt);
}

TEST(StateHousekeeping, ATemporaryAccountIsNeverWrittenOut) {
  Fixture f;
  auto account = test::signed_in_account();
  account.trust_mode = "temporary";
  f.state->account.hold(account);
  f.mesh->profile = MeshProfile{"Bea", std::nullopt};
  test::put_file(f.state->data_dir / "cloud_session.json", "{}");
  ASSERT_TRUE(f.state->account.take_mesh_profile());
  EXPECT_EQ(f.state->account.view().display_name, "Bea");
  EXPECT_EQ(test::slurp(f.state->data_dir / "account.json"), account_file_text(AccountSessionView{}));
  EXPECT_FALSE(fs::exists(f.state->data_dir / "cloud_session.json"));
  EXPECT_EQ(f.state->account.active_lease(), account.lease);  // the run keeps its lease
}

}  // namespace
}  // namespace tavo::app::startup
