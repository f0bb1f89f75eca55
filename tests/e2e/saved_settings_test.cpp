// Saved means saved, with the real program: on a full disk a start that cannot store who
// the device is stops, and every change the page asks for answers the failure and leaves
// the file and the page as they were; a settings file that does not read is kept aside
// and said; and the data directory stays the owner's alone, folder and file.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <fstream>
#include <optional>
#include <thread>

#include "remote/e2ee/identity.hpp"
#include "remote/vault/clock.hpp"
#include "remote/vault/trusted_controllers.hpp"
#include "support/app_program.hpp"
#include "support/child_process.hpp"
#include "support/peer_program.hpp"
#include "support/small_disk.hpp"
#include "support/temp_dir.hpp"

namespace tavo::test {
namespace {

namespace fs = std::filesystem;
namespace bj = boost::json;

std::string no_room_on(const fs::path& data, std::string_view file) {
  return "SAVE_FAILED: " + (data / file).string() + " was not saved: no space left on the disk of " + data.string();
}

void make_owner_dir(const fs::path& dir) {
  fs::create_directories(dir);
  fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace);
}

// The answer's body as JSON (the status line dropped); null when it is no JSON.
bj::value json_body_of(const std::string& answer) {
  boost::system::error_code ec;
  auto v = bj::parse(answer.substr(0, answer.rfind('\n')), ec);
  return ec ? bj::value() : v;
}

// The program over `data` with its page, for the commands the page sends.
class ProgramWithPage {
 public:
  ProgramWithPage(const std::string& curl_path, const fs::path& data, const fs::path& home)
      : running_(data, home, RunningProgram::argv()) {
    if (!running_.line_starting(kProgramReadyPrefix)) return;
    page_.emplace(curl_path, running_);
    if (page_->found()) token_ = ProgramPage::token_of(page_->exchange());
  }
  bool ready() const { return !token_.empty(); }
  const std::string& seen() const { return running_.seen(); }
  std::string invoke(std::string_view command, std::string_view args = "{}") const {
    return page_->post("/__tavo/invoke/" + std::string(command), args, token_);
  }
  bj::value view(std::string_view command) const { return json_body_of(invoke(command)); }
  bool stop() {
    const auto stopped = running_.stop();
    return stopped && WIFEXITED(*stopped) && WEXITSTATUS(*stopped) == 0;
  }

 private:
  RunningProgram running_;
  std::optional<ProgramPage> page_;
  std::string token_;
};

// The ids of the controllers the host trusts, as the page lists them.
std::vector<std::string> trusted_ids(const ProgramWithPage& program) {
  std::vector<std::string> out;
  const auto listed = program.view("list_trusted_controllers");
  if (!listed.is_array()) return {"not a list: " + bj::serialize(listed)};
  for (const auto& e : listed.as_array()) out.emplace_back(e.at("controller_id").as_string());
  return out;
}

TEST(SavedSettings, AFreshStartThatCannotStoreItsIdentityStops) {
  TAVO_SMALL_DISK_OR_SKIP(disk);
  const fs::path data = *disk / "data";
  make_owner_dir(data);
  ASSERT_TRUE(disk->fill());
  TempDir home("tavo-full-home");
  const auto run = run_program({"/usr/bin/env", "TAVO_REMOTE_DATA_DIR=" + data.string(), "HOME=" + home.path().string(),
                                app_program()},
                               kProgramWait, (home / "stderr.txt").string());
  ASSERT_TRUE(run) << "did not end";
  EXPECT_EQ(run->exit_code, 1);
  EXPECT_EQ(slurp(home / "stderr.txt"), "tavo-remote: IDENTITY_NOT_STORED: this device's identity cannot be stored: " +
                                            no_room_on(data, "device-id.txt").substr(13) + "\n");
  EXPECT_EQ(run->out.find("Open "), std::string::npos) << "announced no page: " << run->out;
  for (const char* part : {"device-id.txt", ".host_pin_master.key", "host_ed25519.key", "controller_ed25519.key"})
    EXPECT_FALSE(fs::exists(data / part)) << part;

  // With room again the same start makes the whole identity, and runs.
  disk->empty();
  RunningProgram running(data, home.path(), RunningProgram::argv());
  ASSERT_TRUE(running.line_starting(kProgramReadyPrefix)) << running.seen() << slurp(*disk / "data.stderr");
  for (const char* part : {"device-id.txt", ".host_pin_master.key", "host_ed25519.key", "controller_ed25519.key"})
    EXPECT_TRUE(fs::exists(data / part)) << part;
  const auto stopped = running.stop();
  EXPECT_TRUE(stopped && WIFEXITED(*stopped) && WEXITSTATUS(*stopped) == 0);
}

TEST(SavedSettings, ChangesTheDiskDidNotTakeAreAnsweredAndNotMade) {
  TAVO_REQUIRE_PROGRAM(curl_path, "curl");
  TAVO_SMALL_DISK_OR_SKIP(disk);
  const fs::path data = *disk / "data";
  make_owner_dir(data);
  TempDir home("tavo-full-home");
  RunningProgram running(data, home.path(), RunningProgram::argv());
  ASSERT_TRUE(running.line_starting(kProgramReadyPrefix)) << running.seen();
  const ProgramPage page(curl_path, running);
  ASSERT_TRUE(page.found()) << running.seen();
  const std::string token = ProgramPage::token_of(page.exchange());
  ASSERT_FALSE(token.empty());
  const auto invoke = [&](std::string_view command, std::string_view args) {
    return page.post("/__tavo/invoke/" + std::string(command), args, token);
  };
  // A settings file that exists, so that "unchanged" is a comparison of bytes.
  ASSERT_TRUE(invoke("set_agent_security_options", R"({"manualApprovalEnabled":false})").ends_with("\n200"));
  const std::string settings = slurp(data / "host_security.json");
  ASSERT_FALSE(settings.empty());

  ASSERT_TRUE(disk->fill());
  struct Case {
    std::string_view command, args, file;
  };
  const Case cases[] = {
      {"set_agent_security_pin", R"({"pin":"Kite-7351-Lamp"})", "host_security.json"},
      {"set_agent_host_preferences", R"({"rememberHostingState":false})", "host_security.json"},
      {"set_agent_security_options", R"({"dynamicTokenEnabled":false})", "host_security.json"},
      {"set_mcp_gateway_enabled", R"({"enabled":true})", "mcp_policy.json"},
      {"set_mcp_allow_operate", R"({"allow":true})", "mcp_policy.json"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    EXPECT_EQ(invoke(c.command, c.args), no_room_on(data, c.file) + "\n400");
  }
  EXPECT_EQ(slurp(data / "host_security.json"), settings);
  EXPECT_FALSE(fs::exists(data / "mcp_policy.json"));

  // The page reads what the files hold.
  const auto host = json_body_of(invoke("get_agent_host_status", "{}"));
  ASSERT_TRUE(host.is_object()) << host;
  EXPECT_EQ(host.at("has_static_pin"), false);
  EXPECT_EQ(host.at("remember_hosting_state"), true);
  EXPECT_EQ(host.at("dynamic_token_enabled"), true);
  const auto mcp = json_body_of(invoke("get_mcp_gateway_status", "{}"));
  ASSERT_TRUE(mcp.is_object()) << mcp;
  EXPECT_EQ(mcp.at("running"), false);
  EXPECT_EQ(mcp.at("allow_agent_operate"), false);

  // With room again the same change is made and kept.
  disk->empty();
  EXPECT_TRUE(invoke("set_agent_security_pin", R"({"pin":"Kite-7351-Lamp"})").ends_with("\n200"));
  EXPECT_EQ(json_body_of(invoke("get_agent_host_status", "{}")).at("has_static_pin"), true);
  EXPECT_NE(slurp(data / "host_security.json"), settings);
  const auto stopped = running.stop();
  EXPECT_TRUE(stopped && WIFEXITED(*stopped) && WEXITSTATUS(*stopped) == 0);
}

// A revocation holds at once also when the disk does not take it, and the host card says
// that a restart would trust the controller again until the file is saved: it is saved by
// the housekeeping as soon as the disk has room, and then a restart trusts it no more.
TEST(SavedSettings, ARevocationTheDiskDidNotTakeIsSaidAndSavedOnceThereIsRoom) {
  TAVO_REQUIRE_PROGRAM(curl_path, "curl");
  TAVO_SMALL_DISK_OR_SKIP(disk);
  const fs::path data = *disk / "data";
  make_owner_dir(data);
  TempDir home("tavo-full-home");
  {
    auto vault = remote::vault::TrustedControllerVault::load_or_create(data);
    ASSERT_TRUE(vault) << vault.error();
    const auto key = remote::e2ee::HostIdentityKeypair::generate_ephemeral();
    ASSERT_TRUE(key) << key.error();
    ASSERT_TRUE((*vault)->enroll("ctl-laptop", key->pubkey_hex(), "Laptop", "linux",
                                 remote::vault::default_trusted_controller_scopes(),
                                 static_cast<std::uint64_t>(remote::vault::vault_now_ms())));
  }
  const fs::path file = data / "trusted_controllers.json";
  const std::vector<std::string> laptop{"ctl-laptop"}, nobody{};
  const auto unsaved_of = [](const bj::value& status) {
    return status.is_object() && status.as_object().contains("unsaved_revocations")
               ? bj::serialize(status.at("unsaved_revocations"))
               : "no status: " + bj::serialize(status);
  };
  const std::string said = bj::serialize(bj::array{bj::object{
      {"controller_id", "ctl-laptop"},
      {"controller_name", "Laptop"},
      {"file", file.string()},
      {"cause", "no space left on the disk of " + data.string()},
  }});

  {
    ProgramWithPage program(curl_path, data, home.path());
    ASSERT_TRUE(program.ready()) << program.seen();
    ASSERT_EQ(trusted_ids(program), laptop);
    EXPECT_EQ(unsaved_of(program.view("get_agent_host_status")), "[]");
    ASSERT_TRUE(disk->fill());
    EXPECT_EQ(program.invoke("revoke_trusted_controller", R"({"idOrPubkey":"ctl-laptop"})"),
              no_room_on(data, "trusted_controllers.json") +
                  "; the revocation holds and is saved as soon as the disk takes it\n400");
    EXPECT_EQ(trusted_ids(program), nobody) << "in force at once";
    EXPECT_EQ(unsaved_of(program.view("get_agent_host_status")), said);
    EXPECT_TRUE(program.stop());  // still full: the stop's save fails too
  }
  {
    // The file was never written: this start trusts the controller again, as the card said.
    ProgramWithPage program(curl_path, data, home.path());
    ASSERT_TRUE(program.ready()) << program.seen();
    EXPECT_EQ(trusted_ids(program), laptop);
    EXPECT_EQ(program.invoke("revoke_trusted_controller", R"({"idOrPubkey":"ctl-laptop"})").substr(0, 13),
              "SAVE_FAILED: ");
    EXPECT_EQ(unsaved_of(program.view("get_agent_host_status")), said);
    // Room again: a housekeeping tick saves it, and the card no longer speaks of it.
    disk->empty();
    bool saved = false;
    for (int i = 0; i < 200 && !saved; ++i) {
      saved = unsaved_of(program.view("get_agent_host_status")) == "[]";
      if (!saved) std::this_thread::sleep_for(std::chrono::milliseconds(50));  // bounded to 10 s
    }
    EXPECT_TRUE(saved) << unsaved_of(program.view("get_agent_host_status"));
    EXPECT_TRUE(program.stop());
  }
  ProgramWithPage program(curl_path, data, home.path());
  ASSERT_TRUE(program.ready()) << program.seen();
  EXPECT_EQ(trusted_ids(program), nobody) << "the revocation outlives the restart";
  EXPECT_EQ(unsaved_of(program.view("get_agent_host_status")), "[]");
  EXPECT_TRUE(program.stop());
}

TEST(SavedSettings, SettingsFilesThatDoNotReadAreKeptAsideAndSaid) {
  TAVO_REQUIRE_PROGRAM(curl_path, "curl");
  TempDir base("tavo-damaged-settings");
  const fs::path data = base / "data";
  make_owner_dir(data);
  struct Case {
    std::string_view file, content, reason;
  };
  const Case cases[] = {
      {"host_security.json", R"({"dynamic_token_enabled": null})", "invalid type: null, expected a boolean"},
      {"mcp_policy.json", "{\"gateway_enabled\":tru", "EOF while parsing a value at line 1 column 22"},
      {"ui_preferences.json", "\xff\xfe", "the file is not UTF-8 text"},
      {"account.json", "[1,2]", "invalid type: sequence, expected struct AccountSessionView"},
  };
  for (const auto& c : cases) put_file(data / c.file, c.content);

  RunningProgram running(data, base.path(), RunningProgram::argv());
  ASSERT_TRUE(running.line_starting(kProgramReadyPrefix)) << running.seen();
  const ProgramPage page(curl_path, running);
  ASSERT_TRUE(page.found()) << running.seen();
  const std::string token = ProgramPage::token_of(page.exchange());
  ASSERT_FALSE(token.empty());
  const auto host = json_body_of(page.post("/__tavo/invoke/get_agent_host_status", "{}", token));
  ASSERT_TRUE(host.is_object()) << host;
  const auto stopped = running.stop();
  EXPECT_TRUE(stopped && WIFEXITED(*stopped) && WEXITSTATUS(*stopped) == 0);

  const std::string said = slurp(base / "data.stderr");
  const std::string log = slurp(data / "diagnostics" / "tavo-diag.log");
  ASSERT_TRUE(host.as_object().contains("settings_reset")) << host;
  const auto& reset = host.at("settings_reset").as_array();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    // Kept, byte for byte, under a name of its own; nothing in its place.
    const auto kept = names_starting_with(data, std::string(c.file) + ".damaged-");
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(slurp(data / kept[0]), c.content);
    EXPECT_FALSE(fs::exists(data / c.file));
    // Said at the start and on the page in a person's words, the reader's own in the log.
    const std::string line = "tavo-remote: " + std::string(c.file) + " could not be read; it is kept as " +
                             (data / kept[0]).string() +
                             " and its settings start over (the diagnostic log says what was wrong with it)\n";
    EXPECT_NE(said.find(line), std::string::npos) << said;
    EXPECT_EQ(said.find(c.reason), std::string::npos) << said;
    EXPECT_NE(log.find("damaged file kept aside"), std::string::npos);
    EXPECT_NE(log.find(kept[0]), std::string::npos) << log;
    EXPECT_NE(log.find(c.reason), std::string::npos) << log;
    bool shown = false;
    for (const auto& r : reset) {
      shown = shown || (r.at("file").as_string() == c.file && r.at("kept_as").as_string() == (data / kept[0]).string() &&
                        std::string_view(r.at("reason").as_string()).find(c.reason) != std::string_view::npos);
    }
    EXPECT_TRUE(shown) << bj::serialize(reset);
  }
}

}  // namespace
}  // namespace tavo::test
