#include "app/commands/bookmarks.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <boost/json/parse.hpp>

#include "app/commands/body_registry.hpp"
#include "app/state/remote_app_state.hpp"
#include "base/crypto.hpp"
#include "base/hex.hpp"
#include "command_test_support.hpp"
#include "support/scripted_mcp.hpp"
#include "support/temp_dir.hpp"

namespace tavo::app::commands {
namespace {

using remote::vault::SavedHostBookmark;

const std::string kKey = hex_encode(ed25519_generate().value().public_key);

// Four saved hosts: two share an address, one has a blank host id; "h9" is trusted
// (pinned key, lease) without a bookmark.
const std::vector<SavedHostBookmark> kSaved = {
    {"h1", "One", "10.0.0.1:17582", "1234", kKey},
    {"h2", "Two", "10.0.0.2:17582", std::nullopt, std::nullopt},
    {"h3", "Three", "10.0.0.1:17582", std::nullopt, std::nullopt},
    {"  ", "Blank", "10.0.0.9:17582", std::nullopt, std::nullopt},
};
const std::vector<std::string> kTrusted = {"h1", "h2", "h3", "h9"};

// A state holding the saved hosts and their trust, with the dispatcher over it.
class Seeded {
 public:
  Seeded() {
    state = test::isolated_state(dir.path());
    state->bookmarks.hold(kSaved);
    engine = test::engine_without_devices(state->data_dir);
    state->mcp_engine.install(engine);
    for (const auto& id : kTrusted) {
      engine->sessions().mark_host_bound(id);
      EXPECT_TRUE(state->controller->pinned_hosts.verify_or_pin(id, kKey, std::nullopt));
      state->session_leases.record_authorized_session_lease(LeaseSession{id, id, "linux", "10.1.1.1:17582", {}},
                                                             std::nullopt, std::nullopt, std::nullopt, "0000");
    }
    handles->set_state(state);
  }

  // The answer as JSON text, or "ERR " and the error text.
  std::string call(std::string_view name, std::string_view payload) {
    return test::call_command(dispatcher, name, payload);
  }

  std::vector<std::string> still_pinned() const {
    std::vector<std::string> out;
    for (const auto& id : kTrusted)
      if (state->controller->pinned_hosts.get(id)) out.push_back(id);
    return out;
  }
  std::vector<std::string> still_bound() const {
    std::vector<std::string> out;
    for (const auto& id : kTrusted)
      if (engine->has_active_bound_session(id)) out.push_back(id);
    return out;
  }
  std::vector<std::string> still_leased() const {
    std::vector<std::string> out;
    for (const auto& lease : state->session_leases.unexpired_leases()) out.push_back(lease.host_id);
    return out;
  }

  test::TempDir dir{"tavo-bookmarks"};
  std::shared_ptr<McpAdapterEngine> engine;
  std::shared_ptr<RemoteAppState> state;
  std::shared_ptr<CommandHandles> handles = std::make_shared<CommandHandles>();
  CommandDispatcher dispatcher{handles, built_sync_bodies()};
};

std::vector<std::string> host_ids(const std::vector<SavedHostBookmark>& list) {
  std::vector<std::string> out;
  for (const auto& b : list) out.push_back(b.host_id);
  return out;
}

std::vector<std::string> host_ids(const std::string& answer) {
  std::vector<std::string> out;
  for (const auto& b : boost::json::parse(answer).as_array()) out.emplace_back(b.at("host_id").as_string());
  return out;
}

using Ids = std::vector<std::string>;

TEST(BookmarkCommands, ListingTellsWhetherAPinIsSavedButNeverThePin) {
  Seeded w;
  const std::string want =
      R"([{"host_id":"h1","host_name":"One","addr":"10.0.0.1:17582","has_pin":true,"host_identity_pubkey_hex":")" +
      kKey +
      R"("},{"host_id":"h2","host_name":"Two","addr":"10.0.0.2:17582","has_pin":false},)"
      R"({"host_id":"h3","host_name":"Three","addr":"10.0.0.1:17582","has_pin":false},)"
      R"({"host_id":"  ","host_name":"Blank","addr":"10.0.0.9:17582","has_pin":false}])";
  EXPECT_EQ(w.call("list_saved_bookmarks", "{}"), want);
  // The removal answers the same form, and the PIN stays saved on this side.
  const std::string after = w.call("remove_saved_bookmark", R"({"hostId":"h2"})");
  EXPECT_EQ(after.find("1234"), std::string::npos) << after;
  EXPECT_NE(after.find(R"("has_pin":true)"), std::string::npos) << after;
  EXPECT_EQ(remote::vault::load_saved_host_bookmarks(w.state->data_dir).at(0).security_pin, "1234");
}

TEST(BookmarkCommands, BlankPinCountsAsNone) {
  EXPECT_FALSE(bookmark_view({"h", "n", "a", " ", std::nullopt}).has_pin);
  EXPECT_TRUE(bookmark_view({"h", "n", "a", "0", std::nullopt}).has_pin);
}

struct RemoveCase {
  std::string_view payload;
  Ids remaining;  // host ids of the list after removal
  Ids forgotten;  // hosts whose trust and agent binding go
};

const RemoveCase kRemoveCases[] = {
    // Every bookmark with the address goes, and its hosts' trust with it.
    {R"({"addr":" 10.0.0.1:17582 "})", {"h2", "  "}, {"h1", "h3"}},
    // A trusted host without a bookmark is still forgotten.
    {R"({"hostId":" h9 "})", {"h1", "h2", "h3", "  "}, {"h9"}},
    {R"({"hostId":"h2"})", {"h1", "h3", "  "}, {"h2", "h2"}},
    {R"({"hostId":"h2","addr":"10.0.0.1:17582"})", {"  "}, {"h1", "h2", "h3", "h2"}},
    // Blank arguments are absent: nothing matches.
    {R"({"hostId":"  ","addr":""})", {"h1", "h2", "h3", "  "}, {}},
    {"{}", {"h1", "h2", "h3", "  "}, {}},
    // Addresses compare exactly.
    {R"({"addr":"10.0.0.1"})", {"h1", "h2", "h3", "  "}, {}},
    // A bookmark without a host id is removed without touching any trust.
    {R"({"addr":"10.0.0.9:17582"})", {"h1", "h2", "h3"}, {}},
};

TEST(BookmarkCommands, RemovalTakesTheMatchesAndForgetsTheirHosts) {
  for (const auto& c : kRemoveCases) {
    SCOPED_TRACE(c.payload);
    Seeded w;
    const std::string answer = w.call("remove_saved_bookmark", c.payload);
    EXPECT_EQ(host_ids(answer), c.remaining);
    EXPECT_EQ(host_ids(w.state->bookmarks.list()), c.remaining);
    // The file is written even when nothing changed.
    EXPECT_EQ(remote::vault::load_saved_host_bookmarks(w.state->data_dir), w.state->bookmarks.list());
    Ids trusted;
    for (const auto& id : kTrusted)
      if (std::find(c.forgotten.begin(), c.forgotten.end(), id) == c.forgotten.end()) trusted.push_back(id);
    EXPECT_EQ(w.still_bound(), trusted);
    EXPECT_EQ(w.still_pinned(), trusted);
    EXPECT_EQ(w.still_leased(), trusted);
  }
}

// A removal the disk does not take is answered with the reason: the list, the file and the
// hosts' trust stay as they were.
TEST(BookmarkCommands, ARemovalTheDiskRefusesChangesNothing) {
  Seeded w;
  const auto file = w.state->data_dir / remote::vault::kSavedHostsFile;
  std::filesystem::create_directories(file / "in-the-way");
  EXPECT_EQ(w.call("remove_saved_bookmark", R"({"hostId":"h1"})"),
            "ERR SAVE_FAILED: " + file.string() + " was not saved: Is a directory (" + w.state->data_dir.string() + ")");
  EXPECT_EQ(host_ids(w.state->bookmarks.list()), (Ids{"h1", "h2", "h3", "  "}));
  EXPECT_EQ(w.still_pinned(), kTrusted);
  EXPECT_EQ(w.still_bound(), kTrusted);
  EXPECT_EQ(w.still_leased(), kTrusted);
  EXPECT_TRUE(std::filesystem::is_directory(file));
}

TEST(BookmarkCommands, AnEmptyEngineSlotStillForgetsKeyAndLease) {
  Seeded w;
  w.state->mcp_engine.clear();
  EXPECT_EQ(host_ids(w.call("remove_saved_bookmark", R"({"hostId":"h1"})")), (Ids{"h2", "h3", "  "}));
  EXPECT_EQ(w.still_pinned(), (Ids{"h2", "h3", "h9"}));
  EXPECT_EQ(w.still_leased(), (Ids{"h2", "h3", "h9"}));
}

}  // namespace
}  // namespace tavo::app::commands
