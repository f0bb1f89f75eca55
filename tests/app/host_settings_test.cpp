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
  };
  const Case cases[] = {
      {"missing file", std::nullopt, defaults},
      {"empty object", "{}", defaults},
      {"lacks one key", R"({"mcp_allowed": true, "dynamic_token_enabled": false})", no_gui},
      {"unknown key", R"({"mcp_allowed": true, "dynamic_token_enabled": false, "later_key": 3})", no_gui},
      {"null boolean", R"({"mcp_allowed": true, "dynamic_token_enabled": null})", defaults},
      {"wrong type", R"({"mcp_allowed": "yes"})", defaults},
      {"repeated key", R"({"mcp_allowed": true, "mcp_allowed": true})", defaults},
      {"text after", R"({"mcp_allowed": true} x)", defaults},
      {"not JSON", "\xff\xfe", defaults},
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
