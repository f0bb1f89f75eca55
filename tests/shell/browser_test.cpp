// The program's own front-end, as built and embedded, served by the web shell: the bytes
// against brotli and openssl, and the page in a real browser.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include <fstream>

#include "app/shell/app_context.hpp"
#include "app/shell/embedded_frontend.hpp"
#include "app/shell/web_shell.hpp"
#include "base/runtime.hpp"
#include "support/child_process.hpp"
#include "support/peer_program.hpp"
#include "support/temp_dir.hpp"

namespace tavo::app::shell {
namespace {

using namespace std::chrono_literals;

// What the program would say for a data directory whose path holds a quote.
constexpr std::string_view kNewAddressCommand = "TAVO_REMOTE_DATA_DIR='/tmp/it'\\''s' /opt/t/tavo-remote";

class ShellWithFrontend : public ::testing::Test {
 protected:
  void SetUp() override {
    context_ = shell::generate_application_context(embedded_frontend());
    runtime_ = std::move(*Runtime::create(2, "shell-test"));
    WebShellOptions options;
    options.new_address_command = kNewAddressCommand;
    options.commands = [this](std::string name, std::string args, std::string /*window*/)
        -> boost::asio::awaitable<std::optional<Result<CommandOutput>>> {
      if (name != "emit_test") co_return std::nullopt;
      shell_->emit("shell-test", boost::json::parse(args));
      co_return Result<CommandOutput>(boost::json::value(nullptr));
    };
    auto shell = start_web_shell(runtime_->executor(), context_, options);
    ASSERT_TRUE(shell) << shell.error();
    shell_.emplace(std::move(*shell));
  }
  void TearDown() override {
    if (shell_) shell_->stop();
    shell_.reset();  // before the runtime that serves it
    runtime_.reset();
  }

  /// What `command` printed; throws when it does not run to a clean exit, since every
  /// caller reads what it printed.
  std::string sh(const std::string& command) {
    auto out = tavo::test::run_program({"/bin/sh", "-c", command}, 60s);
    if (!out || out->exit_code != 0)
      throw std::runtime_error(command + (out ? ": exit " + std::to_string(out->exit_code) : ": did not end"));
    return out->out;
  }

  tavo::test::TempDir dir_;
  shell::ApplicationContext context_;
  std::unique_ptr<Runtime> runtime_;
  std::optional<WebShell> shell_;
};

TEST_F(ShellWithFrontend, ServedBytesAreTheEmbeddedStreamsAndThePolicyHashesEveryScript) {
  TAVO_REQUIRE_PROGRAM(brotli, "brotli");
  TAVO_REQUIRE_PROGRAM(openssl, "openssl");
  TAVO_REQUIRE_PROGRAM(curl, "curl");
  const std::string base = shell_->origin();
  const std::string index_head = sh(curl + " -s -D - -o /dev/null " + base + "/");
  const std::size_t csp_at = index_head.find("Content-Security-Policy: ");
  ASSERT_NE(csp_at, std::string::npos);
  const std::string csp = index_head.substr(csp_at, index_head.find("\r\n", csp_at) - csp_at);

  std::size_t scripts = 0;
  for (const auto& asset : embedded_frontend().assets) {
    SCOPED_TRACE(std::string(asset.key));
    const auto stream = dir_.path() / "stream.br";
    std::ofstream(stream, std::ios::binary)
        .write(reinterpret_cast<const char*>(asset.brotli.data()), static_cast<std::streamsize>(asset.brotli.size()));
    const auto served = dir_.path() / "served";
    sh(curl + " -s -o " + served.string() + " " + base + std::string(asset.key));
    // brotli decodes the embedded stream to exactly the bytes served.
    EXPECT_EQ(
        sh(brotli + " -d -c " + stream.string() + " | cmp -s - " + served.string() + " && echo same || echo differ"),
        "same\n");
    if (asset.key.ends_with(".js")) {
      ++scripts;
      const std::string digest = sh(openssl + " dgst -sha256 -binary " + served.string() + " | base64 -w0");
      EXPECT_NE(csp.find("'sha256-" + digest + "'"), std::string::npos) << digest;
    }
  }
  EXPECT_GE(scripts, 3u);
  std::size_t hashes = 0;
  for (std::size_t at = csp.find("'sha256-"); at != std::string::npos; at = csp.find("'sha256-", at + 1)) ++hashes;
  EXPECT_EQ(hashes, scripts);
  EXPECT_EQ(csp.find("'nonce-"), std::string::npos);
  EXPECT_NE(csp.find("style-src 'self' 'unsafe-inline'"), std::string::npos);

  const auto entry = boost::json::parse(sh(curl + " -s " + base + "/tavo-ui-entry.json")).as_object();
  EXPECT_TRUE(entry.at("entryJs").as_string().starts_with("assets/main-"));
  EXPECT_EQ(entry.at("cssFiles").as_array().size(), 1u);
  // The entry names files of this bundle.
  EXPECT_TRUE(sh(curl + " -s -o /dev/null -w '%{http_code} %{content_type}' " + base + "/" +
                 std::string(entry.at("entryJs").as_string()))
                  .starts_with("200 text/javascript"));
}

// The bundle's two descriptions are its own files, never the entry page by fallback: each
// with its content type, and without the pages' policy (it applies to HTML only).
TEST_F(ShellWithFrontend, TheManifestAndTheEntryDescriptionAreServedAsJson) {
  TAVO_REQUIRE_PROGRAM(curl, "curl");
  struct Case {
    std::string path, type;
  };
  const Case cases[] = {{"/manifest.webmanifest", "application/manifest+json"},
                        {"/tavo-ui-entry.json", "application/json"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const std::string head = sh(curl + " -s -D - -o /dev/null " + shell_->origin() + c.path);
    EXPECT_TRUE(head.starts_with("HTTP/1.1 200 ")) << head;
    EXPECT_NE(head.find("\r\nContent-Type: " + c.type + "\r\n"), std::string::npos) << head;
    EXPECT_NE(head.find("\r\nX-Content-Type-Options: nosniff\r\n"), std::string::npos) << head;
    EXPECT_EQ(head.find("Content-Security-Policy"), std::string::npos) << head;
  }
  const auto manifest = boost::json::parse(sh(curl + " -s " + shell_->origin() + "/manifest.webmanifest")).as_object();
  EXPECT_EQ(manifest.at("name"), "TaVo Remote");
  EXPECT_EQ(manifest.at("start_url"), "/");
  EXPECT_EQ(manifest.at("scope"), "/");
  EXPECT_EQ(manifest.at("display"), "standalone");
  EXPECT_EQ(manifest.at("background_color"), "#0b0f17");
  EXPECT_EQ(manifest.at("theme_color"), "#0b0f17");
  const boost::json::object icon{{"src", "/icon.svg"}, {"sizes", "any"}, {"type", "image/svg+xml"}, {"purpose", "any"}};
  EXPECT_EQ(manifest.at("icons"), (boost::json::array{icon}));
  // The icon it names is served.
  EXPECT_EQ(sh(curl + " -s -o /dev/null -w '%{http_code} %{content_type}' " + shell_->origin() + "/icon.svg"),
            "200 image/svg+xml");
}

TEST_F(ShellWithFrontend, ThePageRunsInChromiumUnderItsPolicy) {
  TAVO_REQUIRE_PROGRAM(chromium, "chromium");
  TAVO_REQUIRE_PROGRAM(node, "node");
  const auto url = shell_->launch_url();
  ASSERT_TRUE(url);
  const std::string other = "http://127.0.0.1:" + std::to_string(shell_->port() == 65535 ? 1 : shell_->port() + 1) + "/";
  auto out = tavo::test::run_program(
      {node, tavo::test::source_dir() + "/frontend/test/browser/shell_page.mjs", *url, chromium, other}, 240s,
      (dir_.path() / "node.err").string());
  ASSERT_TRUE(out);
  std::ifstream err(dir_.path() / "node.err");
  const std::string err_text{std::istreambuf_iterator<char>(err), std::istreambuf_iterator<char>()};
  ASSERT_EQ(out->exit_code, 0) << out->out << err_text;
  const auto r = boost::json::parse(out->out).as_object();
  ASSERT_FALSE(r.contains("error")) << out->out;
  EXPECT_EQ(r.at("version"), "0.1.8");
  EXPECT_EQ(r.at("name"), "TaVo Remote");
  EXPECT_EQ(r.at("urlAfterLaunch").as_string().find("code="), std::string::npos);
  EXPECT_EQ(r.at("inline"), "script-src-elem");
  EXPECT_EQ(r.at("inlineRan"), false);
  EXPECT_EQ(r.at("foreignFetch"), "refused connect-src");
  EXPECT_EQ(r.at("event"), (boost::json::object{{"n", 7}}));
  EXPECT_EQ(r.at("afterReload"), "0.1.8");
}

// A page without a session of the running program says so on the whole page, in its
// language, with what befell its address and the command that gives a new one as the
// program said it.
TEST_F(ShellWithFrontend, APageWithoutASessionSaysWhyAndHowToGetANewAddress) {
  TAVO_REQUIRE_PROGRAM(chromium, "chromium");
  TAVO_REQUIRE_PROGRAM(node, "node");
  // A second shell whose addresses expire at once stands in for one opened too late.
  WebShellOptions lapsing;
  lapsing.launch_code_life = std::chrono::milliseconds(0);
  lapsing.new_address_command = kNewAddressCommand;
  auto expiring = start_web_shell(runtime_->executor(), context_, lapsing);
  ASSERT_TRUE(expiring) << expiring.error();
  const auto url = shell_->launch_url();
  const auto expired_url = expiring->launch_url();
  ASSERT_TRUE(url && expired_url);
  auto out = tavo::test::run_program(
      {node, tavo::test::source_dir() + "/frontend/test/browser/session_failure_page.mjs", *url, *expired_url,
       chromium},
      240s, (dir_.path() / "node.err").string());
  expiring->stop();
  ASSERT_TRUE(out);
  std::ifstream err(dir_.path() / "node.err");
  const std::string err_text{std::istreambuf_iterator<char>(err), std::istreambuf_iterator<char>()};
  ASSERT_EQ(out->exit_code, 0) << out->out << err_text;
  const auto r = boost::json::parse(out->out).as_object();
  ASSERT_FALSE(r.contains("error")) << out->out;
  EXPECT_EQ(r.at("signedIn"), true);
  struct Case {
    std::string_view visit, kind, title;
  };
  constexpr Case kCases[] = {
      {"used", "used", "This address was already used"},
      {"usedZh", "used", "此地址已被使用"},
      {"expired", "expired", "This address has expired"},
      {"noAddress", "noAddress", "This page was not opened from the program's address"},
      {"earlierRun", "earlierRun", "This page belongs to an earlier run of the program"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.visit);
    const auto& v = r.at(c.visit).as_object();
    EXPECT_EQ(v.at("kind").as_string(), c.kind);
    EXPECT_EQ(v.at("title").as_string(), c.title);
    EXPECT_EQ(v.at("command").as_string(), kNewAddressCommand);
    EXPECT_EQ(v.at("alive"), 0);
  }
}

}  // namespace
}  // namespace tavo::app::shell
