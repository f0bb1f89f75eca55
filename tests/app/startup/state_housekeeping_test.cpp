// The housekeeping loop over the real application state, with a stand-in mesh handle.
#include "app/startup/state_housekeeping.hpp"

#include <gtest/gtest.h>

#include "../account_fixture.hpp"
#include "app/state/account_upkeep.hpp"
#include "recording_events.hpp"
#include "support/temp_dir.hpp"

namespace tavo::app::startup {
namespace {

namespace fs = std::filesystem;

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
    state->cloud_mesh.value = mesh;
  }
  ~Fixture() { set_active_cloud_lease(std::nullopt); }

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
  f.state->cloud_mesh.value = nullptr;
  EXPECT_FALSE(adapter.is_auth_expired());
}

TEST(StateHousekeeping, ExpiredCloudAuthenticationSignsTheAccountOut) {
  Fixture f;
  f.state->account.value = test::signed_in_account();
  f.mesh->expired = true;
  auto events = std::make_shared<test::RecordingEvents>();
  Housekeeping housekeeping([&]() -> std::shared_ptr<HousekeepingState> {
    return std::make_shared<RemoteAppStateHousekeeping>(f.state);
  }, events);
  for (int i = 0; i < 4; ++i) housekeeping.tick();
  EXPECT_EQ(f.state->account.value, AccountSessionView{});
  EXPECT_EQ(f.state->cloud_mesh.value, nullptr);
  EXPECT_EQ(f.mesh->shutdowns, 1);
  EXPECT_EQ(events->events(),
            (std::vector<test::RecordingEvents::Event>{{"account-remotely-signed-out", R"({"by":"cloud"})"}}));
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
    f.state->account.value = account;
    f.mesh->profile = c.profile;
    RemoteAppStateHousekeeping adapter(f.state);
    const auto reported = adapter.sync_account_from_cloud_handle();
    EXPECT_EQ(reported.has_value(), c.changed);
    EXPECT_EQ(f.state->account.value.display_name, c.display_name);
    EXPECT_EQ(f.state->account.value.avatar, c.avatar);
    if (c.changed) {
      EXPECT_EQ(*reported, write_account_json(f.state->account.value));
      EXPECT_EQ(test::slurp(f.state->data_dir / "account.json"), account_file_text(f.state->account.value));
    }
  }
}

TEST(StateHousekeeping, ATemporaryAccountIsNeverWrittenOut) {
  Fixture f;
  auto account = test::signed_in_account();
  account.trust_mode = "temporary";
  f.state->account.value = account;
  f.mesh->profile = MeshProfile{"Bea", std::nullopt};
  test::put_file(f.state->data_dir / "cloud_session.json", "{}");
  ASSERT_TRUE(sync_account_from_cloud_handle(*f.state));
  EXPECT_EQ(f.state->account.value.display_name, "Bea");
  EXPECT_EQ(test::slurp(f.state->data_dir / "account.json"), account_file_text(AccountSessionView{}));
  EXPECT_FALSE(fs::exists(f.state->data_dir / "cloud_session.json"));
  EXPECT_EQ(active_cloud_lease(), account.lease);  // the run keeps its lease
}

}  // namespace
}  // namespace tavo::app::startup
