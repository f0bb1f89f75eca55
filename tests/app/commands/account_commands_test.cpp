// The account session commands through the dispatcher, over a state whose mesh agent is
// a fake: what the page receives (keys in the record's order, never a token), what is
// stored, and the event of a sign-out here.
#include "app/commands/account_commands.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "app/account_fixture.hpp"
#include "app/commands/body_registry.hpp"
#include "app/mesh_agent_fixture.hpp"
#include "app/startup/recording_events.hpp"
#include "app/state/account.hpp"

namespace tavo::app::commands {
namespace {

namespace fs = std::filesystem;

class AccountCommands : public test::MeshAgentFixture {
 protected:
  void SetUp() override {
    MeshAgentFixture::SetUp();
    handles_->set_state(state_);
    handles_->set_app(events_);
  }

  // The answer as JSON text, or "ERR " and the error text.
  std::string call(std::string_view name) {
    auto prepared = dispatcher_.prepare(*find_command(name), "{}");
    if (!prepared) return "ERR " + prepared.error();
    auto r = dispatcher_.run_sync(*prepared);
    if (!r) return "ERR " + r.error();
    return boost::json::serialize(std::get<boost::json::value>(*r));
  }

  // A signed-in account with its session file and a running agent.
  std::shared_ptr<test::FakeMesh> sign_in(std::string_view trust_mode) {
    auto account = test::signed_in_account();
    account.device_id = state().device_id;
    account.trust_mode = trust_mode;
    account.temp_idle_timeout_mins = 45;
    store_account(account);
    save_account(state().data_dir, account);
    test::put_file(file("cloud_session.json"), "{}");
    test::put_file(file("mesh_peers_cache.json"), "[]");
    return install_agent();
  }

  std::shared_ptr<CommandHandles> handles_ = std::make_shared<CommandHandles>();
  std::shared_ptr<test::RecordingEvents> events_ = std::make_shared<test::RecordingEvents>();
  CommandDispatcher dispatcher_{handles_, built_sync_bodies()};
};

const std::string kSignedOut = write_account_json(AccountSessionView{});
const test::RecordingEvents::Event kLocalSignOut{"account-remotely-signed-out", R"({"by":"local_user"})"};

TEST_F(AccountCommands, SigningOutEndsTheSessionAndTellsThePage) {
  const auto mesh = sign_in("trusted");
  EXPECT_EQ(call("sign_out_account"), kSignedOut);
  EXPECT_EQ(mesh->shutdowns.load(), 1);
  EXPECT_EQ(agent_in_slot(), nullptr);
  EXPECT_EQ(stored_account(), AccountSessionView{});
  EXPECT_EQ(test::slurp(file("account.json")), account_file_text(AccountSessionView{}));
  EXPECT_FALSE(fs::exists(file("cloud_session.json")));
  EXPECT_FALSE(fs::exists(file("mesh_peers_cache.json")));
  EXPECT_EQ(state().account.active_lease(), std::nullopt);
  EXPECT_EQ(events_->events(), std::vector{kLocalSignOut});

  // Already signed out: every step again, and the page is told again.
  EXPECT_EQ(call("sign_out_account"), kSignedOut);
  EXPECT_EQ(events_->events(), (std::vector{kLocalSignOut, kLocalSignOut}));
}

TEST_F(AccountCommands, ExpiringEndsOnlyATemporarySession) {
  const auto mesh = sign_in("temporary");
  EXPECT_EQ(call("expire_temporary_session"), kSignedOut);
  EXPECT_EQ(mesh->shutdowns.load(), 1);
  EXPECT_EQ(stored_account(), AccountSessionView{});
  EXPECT_FALSE(fs::exists(file("cloud_session.json")));
  EXPECT_TRUE(events_->events().empty());
}

TEST_F(AccountCommands, ExpiringATrustedSessionAnswersTheSessionUnchanged) {
  const auto mesh = sign_in("trusted");
  const auto before = stored_account();
  const std::string session = call("get_account_session");
  EXPECT_EQ(call("expire_temporary_session"), session);
  EXPECT_EQ(stored_account(), before);
  EXPECT_EQ(mesh->shutdowns.load(), 0);
  EXPECT_TRUE(fs::exists(file("cloud_session.json")));
  EXPECT_TRUE(events_->events().empty());

  // Signed out, the view's trust mode is "trusted": nothing to expire either.
  call("sign_out_account");
  EXPECT_EQ(call("expire_temporary_session"), kSignedOut);
}

TEST_F(AccountCommands, TheSessionCarriesTheAgentsLiveStatusOnly) {
  auto account = test::signed_in_account();
  account.cloud_online = true;
  account.cloud_error = "stale";
  store_account(account);

  // No agent: offline and no error, whatever the stored view says.
  auto expected = account;
  expected.cloud_online = false;
  expected.cloud_error.reset();
  EXPECT_EQ(call("get_account_session"), write_account_json(expected));

  const auto mesh = install_agent();
  mesh->online = true;
  mesh->error = "relay degraded";
  expected.cloud_online = true;
  expected.cloud_error = "relay degraded";
  const std::string answer = call("get_account_session");
  EXPECT_EQ(answer, write_account_json(expected));
  EXPECT_EQ(answer.find("secret"), std::string::npos);  // no token reaches the page
  EXPECT_EQ(stored_account(), account);                 // the live status is not stored
}

TEST_F(AccountCommands, TheSessionTakesTheMeshsProfileFirst) {
  auto account = test::signed_in_account();
  account.avatar = "https://cdn.example.com/a.png";
  account.cloud_online = false;
  store_account(account);
  save_account(state().data_dir, account);
  const auto mesh = install_agent();
  mesh->profile = MeshProfile{"  Ana B  ", "  "};

  auto expected = account;
  expected.display_name = "Ana B";
  expected.avatar.reset();
  EXPECT_EQ(call("get_account_session"), write_account_json(expected));
  EXPECT_EQ(stored_account(), expected);
  EXPECT_EQ(test::slurp(file("account.json")), account_file_text(expected));
}

}  // namespace
}  // namespace tavo::app::commands
