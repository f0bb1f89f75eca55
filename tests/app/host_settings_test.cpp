// The host's settings file: what each kind of file loads as, the writing form, the PIN
// sealed at rest (an old plain PIN re-sealed at start, an unreadable one dropped), and
// what the setters persist.

#include <fstream>
#include <functional>
#include <thread>

#include "agent_host_fixture.hpp"
#include "app/agent_host/host_security_settings.hpp"
#include "base/atomic_file.hpp"

namespace tavo::test {
namespace {

using app::PersistedHostSecuritySettings;

std::string read_text(const std::filesystem::path& p) {
  std::ifstream in(p);
  return {std::istreambuf_iterator<char>(in), {}};
}

void write_text(const std::filesystem::path& p, std::string_view text) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p) << text;
}

TEST(HostSettingsFile, LoadsEachKindOfFile) {
  PersistedHostSecuritySettings defaults;
  PersistedHostSecuritySettings no_gui = defaults;
  no_gui.mcp_allowed = true;
  no_gui.dynamic_token_enabled = false;
  PersistedHostSecuritySettings home_scope = defaults;
  home_scope.filesystem_scope = "user_home";
  struct Case {
    const char* name;
    std::optional<std::string> text;  // none: no file
    PersistedHostSecuritySettings want;
    std::string_view damage = {};     // why a file that does not read is kept aside
  };
  const Case cases[] = {
      {"missing file", std::nullopt, defaults},
      {"empty object", "{}", defaults},
      {"lacks one key", R"({"mcp_allowed": true, "dynamic_token_enabled": false})", no_gui},
      {"unknown key", R"({"mcp_allowed": true, "dynamic_token_enabled": false, "later_key": 3})", no_gui},
      {"null boolean", R"({"mcp_allowed": true, "dynamic_token_enabled": null})", defaults,
       "invalid type: null, expected a boolean at line 1 column 51"},
      {"wrong type", R"({"mcp_allowed": "yes"})", defaults, "invalid type: string \"yes\", expected a boolean"},
      {"repeated key", R"({"mcp_allowed": true, "mcp_allowed": true})", defaults, "duplicate field `mcp_allowed`"},
      {"text after", R"({"mcp_allowed": true} x)", defaults, "trailing characters"},
      {"not JSON", "\xff\xfe", defaults, "expected value"},
      {"scope with blanks", R"({"filesystem_scope": "  user_home "})", home_scope},
      {"scope in capitals", R"({"filesystem_scope": "USER_HOME"})", defaults},
      {"scope unknown", R"({"filesystem_scope": "everything"})", defaults},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir{"tavo-settings"};
    const auto file = dir.path() / "host_security.json";
    if (c.text) write_text(file, *c.text);
    EXPECT_EQ(app::load_host_security_settings(file), c.want);
    // A file that does not read is kept, under a name the next save does not touch.
    const auto kept = kept_aside_files(dir.path());
    if (c.damage.empty()) {
      EXPECT_TRUE(kept.empty());
      EXPECT_EQ(std::filesystem::exists(file), c.text.has_value());
      continue;
    }
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_TRUE(kept[0].kept_as.filename().string().starts_with("host_security.json.damaged-")) << kept[0].kept_as;
    EXPECT_EQ(read_text(kept[0].kept_as), *c.text);
    EXPECT_NE(kept[0].reason.find(c.damage), std::string::npos) << kept[0].reason;
    EXPECT_FALSE(std::filesystem::exists(file));
  }
}

TEST(HostSettingsFile, WritesEveryKeyInOrderAndReadsBack) {
  PersistedHostSecuritySettings s;
  s.custom_device_name = "Kitchen iPad";
  s.manual_approval_enabled = false;
  s.filesystem_scope = "full_filesystem";
  s.mcp_allow_gui_input = true;
  const std::string text = app::write_host_security_settings(s);
  EXPECT_EQ(text.substr(0, 46), "{\n  \"custom_device_name\": \"Kitchen iPad\",\n  \"s");
  EXPECT_NE(text.find("\"security_pin\": null"), std::string::npos) << text;
  EXPECT_LT(text.find("\"filesystem_scope\""), text.find("\"mcp_allowed\""));
  auto back = app::read_host_security_settings(text);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, s);
}

TEST_F(AgentHostTest, PlainPinFromAnOlderFileIsSealedAtStart) {
  write_text(settings_file(), R"({"security_pin": " 4821 ", "filesystem_scope": " user_home ", "mcp_allowed": true, "odd": 1})");
  EXPECT_TRUE(host().has_static_pin());
  EXPECT_TRUE(host().verify_pin_or_token("4821"));
  const std::string text = read_text(settings_file());
  auto stored = app::read_host_security_settings(text);
  ASSERT_TRUE(stored) << stored.error();
  ASSERT_TRUE(stored->security_pin);
  EXPECT_TRUE(stored->security_pin->starts_with("enc:v1:"));
  // The sealed form is random hex, which holds "4821" now and then: look outside it.
  std::string rest = text;
  rest.erase(rest.find(*stored->security_pin), stored->security_pin->size());
  EXPECT_EQ(rest.find("4821"), std::string::npos) << "the PIN is never stored in the clear";
  EXPECT_EQ(stored->filesystem_scope, "user_home");
  EXPECT_TRUE(stored->mcp_allowed);
  EXPECT_EQ(text.find("odd"), std::string::npos);
}

TEST_F(AgentHostTest, UnreadableSealedPinStartsWithoutAPin) {
  write_text(settings_file(), R"({"security_pin": "enc:v1:AAAAdamaged", "dynamic_token_enabled": false})");
  EXPECT_FALSE(host().has_static_pin());
  EXPECT_FALSE(host().requires_pin());
  host().set_security_options(std::nullopt, std::nullopt, std::nullopt);
  auto stored = app::read_host_security_settings(read_text(settings_file()));
  ASSERT_TRUE(stored);
  EXPECT_FALSE(stored->security_pin) << "the next write stores null";
}

TEST_F(AgentHostTest, SettersPersistAndSurviveARestart) {
  host().set_security_pin("  9911 ");
  host().set_security_options(false, false, true);
  host().set_terminal_and_mcp_options({.mcp_allowed = true, .mcp_allow_file_write = true});
  host().set_host_name("Den Phone", true);
  host_.reset();
  auto& again = host();
  EXPECT_TRUE(again.verify_pin_or_token("9911"));
  const auto v = again.status_view();
  EXPECT_FALSE(v.dynamic_token_enabled);
  EXPECT_FALSE(v.manual_approval_enabled);
  EXPECT_TRUE(v.require_verify_for_same_account);
  EXPECT_TRUE(v.mcp_allowed);
  EXPECT_TRUE(v.mcp_allow_file_write);
  EXPECT_EQ(v.host_name, "Den Phone");
  again.set_security_pin(std::nullopt);
  auto stored = app::read_host_security_settings(read_text(settings_file()));
  ASSERT_TRUE(stored);
  EXPECT_FALSE(stored->security_pin);
  EXPECT_EQ(stored->custom_device_name, "Den Phone") << "a PIN change keeps the stored name";
  const auto audit = again.list_security_audit_logs(10);
  ASSERT_GE(audit.size(), 2u);
  EXPECT_EQ(audit[0].event, "security_pin_updated");
  EXPECT_EQ(audit[1].event, "security_pin_updated");
}

// Each thread owns one setting and leaves it at its own last value; every save writes a
// whole snapshot, so a save that read the settings before another thread's change must
// not land after that thread's save.
TEST_F(AgentHostTest, ConcurrentSettersLeaveTheFileAtTheLastValues) {
  auto& h = host();
  constexpr int kRounds = 40;
  const auto name_of = [](int i) { return "Host " + std::to_string(i); };
  const auto scope_of = [](int i) { return i % 2 == 0 ? "user_home" : "full_filesystem"; };
  const std::vector<std::function<void(int)>> writers = {
      [&](int i) { h.set_terminal_and_mcp_options({.mcp_allowed = i % 2 == 1}); },
      [&](int i) { h.set_terminal_and_mcp_options({.mcp_allow_file_write = i % 2 == 1}); },
      [&](int i) { h.set_filesystem_scope(scope_of(i)); },
      [&](int i) { h.set_host_name(name_of(i), true); },
      [&](int i) { h.set_host_preferences(std::nullopt, i % 2 == 0, std::nullopt); },
      [&](int i) { h.set_security_options(std::nullopt, i % 2 == 0, std::nullopt); },
      [&](int i) { h.set_security_pin(std::to_string(1000 + i)); },
  };
  std::vector<std::thread> threads;
  for (const auto& w : writers) {
    threads.emplace_back([&w] {
      for (int i = 0; i < kRounds; ++i) w(i);
    });
  }
  for (auto& t : threads) t.join();

  constexpr int kLast = kRounds - 1;
  auto stored = app::read_host_security_settings(read_text(settings_file()));
  ASSERT_TRUE(stored) << stored.error();
  EXPECT_EQ(stored->mcp_allowed, kLast % 2 == 1);
  EXPECT_EQ(stored->mcp_allow_file_write, kLast % 2 == 1);
  EXPECT_EQ(stored->filesystem_scope, scope_of(kLast));
  EXPECT_EQ(stored->custom_device_name, name_of(kLast));
  EXPECT_EQ(stored->close_to_tray, kLast % 2 == 0);
  EXPECT_EQ(stored->manual_approval_enabled, kLast % 2 == 0);
  host_.reset();
  EXPECT_TRUE(host().verify_pin_or_token(std::to_string(1000 + kLast)));
  EXPECT_EQ(host().status_view().host_name, name_of(kLast));
}

// A change the disk does not take is refused with the reason, and the host goes on by what
// the file holds: no PIN in force that a restart would not know, no audit of a change that
// was not made.
TEST_F(AgentHostTest, AChangeTheDiskRefusesIsAnsweredAndNotMade) {
  ASSERT_TRUE(host().set_security_pin("Owl-2468-Reed"));  // a file of its own
  const auto before = host().status_view();
  const auto audited = host().list_security_audit_logs(10).size();
  std::filesystem::remove(settings_file());
  std::filesystem::create_directories(settings_file() / "in-the-way");  // every save fails
  const std::string refused = "SAVE_FAILED: " + settings_file().string() + " was not saved: Is a directory (" +
                              data_dir().string() + ")";
  const std::pair<const char*, std::function<Result<void>()>> changes[] = {
      {"PIN", [&] { return host().set_security_pin("Kite-7351-Lamp"); }},
      {"PIN removed", [&] { return host().set_security_pin(std::nullopt); }},
      {"security options", [&] { return host().set_security_options(false, std::nullopt, true); }},
      {"hosting preferences", [&] { return host().set_host_preferences(false, false, std::nullopt); }},
      {"terminal and agents", [&] { return host().set_terminal_and_mcp_options({.mcp_allowed = true}); }},
      {"name", [&] { return host().set_host_name("Den Phone", true); }},
      {"scope", [&] { return host().set_filesystem_scope("user_home"); }},
      {"hosting remembered", [&] { return host().mark_hosting_remembered(true); }},
  };
  for (const auto& [name, change] : changes) {
    SCOPED_TRACE(name);
    const auto r = change();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), refused);
  }
  const auto after = host().status_view();
  EXPECT_EQ(after.has_static_pin, before.has_static_pin);
  EXPECT_TRUE(host().verify_pin_or_token("Owl-2468-Reed"));
  EXPECT_FALSE(host().verify_pin_or_token("Kite-7351-Lamp"));
  EXPECT_EQ(after.dynamic_token_enabled, before.dynamic_token_enabled);
  EXPECT_EQ(after.require_verify_for_same_account, before.require_verify_for_same_account);
  EXPECT_EQ(after.remember_hosting_state, before.remember_hosting_state);
  EXPECT_EQ(after.close_to_tray, before.close_to_tray);
  EXPECT_EQ(after.mcp_allowed, before.mcp_allowed);
  EXPECT_EQ(after.host_name, before.host_name);
  EXPECT_EQ(after.hosting_remembered, before.hosting_remembered);
  EXPECT_EQ(host().current_filesystem_scope(), "sandbox_shared");
  EXPECT_EQ(host().list_security_audit_logs(10).size(), audited) << "no PIN change to audit";
  // What the file holds already needs no room: a start on a full disk still resumes.
  EXPECT_TRUE(host().mark_hosting_remembered(false));

  // Once the disk takes it, the change is made and kept.
  std::filesystem::remove_all(settings_file());
  ASSERT_TRUE(host().set_security_pin("Kite-7351-Lamp"));
  host_.reset();
  EXPECT_TRUE(host().verify_pin_or_token("Kite-7351-Lamp"));
}

// A PIN that cannot be sealed is not stored as none while the host goes on with it.
TEST_F(AgentHostTest, APinThatCannotBeSealedIsRefused) {
  ASSERT_TRUE(host().set_security_pin("Kite-7351-Lamp"));
  const std::string stored = read_text(settings_file());
  std::filesystem::remove(data_dir() / ".host_pin_master.key");
  std::filesystem::create_directories(data_dir() / ".host_pin_master.key" / "in-the-way");
  const auto r = host().set_security_pin("Owl-2468-Reed");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("SAVE_FAILED: " + settings_file().string() +
                                    " was not saved: the PIN could not be sealed ("))
      << r.error();
  EXPECT_EQ(read_text(settings_file()), stored);
  EXPECT_TRUE(host().verify_pin_or_token("Kite-7351-Lamp"));
  EXPECT_FALSE(host().verify_pin_or_token("Owl-2468-Reed"));
}

TEST_F(AgentHostTest, StagingBesideTheTemporaryFolderKeepsSecurityFilesInIt) {
  auto c = config();
  c.staging_dir = std::filesystem::temp_directory_path() / ("tavo-staging-" + random_uuid_hex());
  auto h = app::LocalAgentHostBackend::create(c);
  EXPECT_EQ(h->security_dir(), c.staging_dir);
  h.reset();
  std::filesystem::remove_all(c.staging_dir);
  EXPECT_EQ(host().security_dir(), data_dir());
}

}  // namespace
}  // namespace tavo::test
