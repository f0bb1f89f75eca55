// Commands on a connected host beside its terminals, through the real web shell to the
// state's own local host (platform "linux"): a real command's output and exit code, an
// OAuth callback replayed to a Python http.server program listening on the host's
// loopback (the exact request line it reads; injected paths never reach it), an image
// pasted into the host's Downloads and a file pushed there. The URL, naming and staging
// rules are checked on their own.

#include "app/commands/exec.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <chrono>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "../shell/shell_fixture.hpp"
#include "app/commands/body_registry.hpp"
#include "app/commands/local_files.hpp"
#include "app/commands/paste.hpp"
#include "app/commands/shell_bridge.hpp"
#include "app/commands/live_shell.hpp"
#include "app/connected_state_fixture.hpp"
#include "app/shell/app_context.hpp"
#include "remote/ws/base64.hpp"
#include "home_override.hpp"
#include "support/child_process.hpp"
#include "app/commands/live_shell.hpp"

namespace tavo::app::commands {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using asio::ip::tcp;
using namespace std::chrono_literals;

constexpr const char* kPrefixError = "callback URL must start with http://localhost:<port> or http://127.0.0.1:<port>";
constexpr const char* kPortError = "invalid loopback port in callback URL";
constexpr const char* kPrivilegedError = "privileged loopback port (< 1024) is forbidden";
constexpr const char* kPathError = "INVALID_ARGUMENT: callback URL path must be printable ASCII without spaces";

std::string parsed(std::string_view url) {
  auto r = parse_oauth_callback_url(url);
  return r ? std::to_string(r->port) + " " + r->path : "ERR " + r.error();
}

TEST(OAuthCallbackUrl, PortAndPathOrTheRefusal) {
  const std::pair<std::string_view, std::string> kCases[] = {
      {"  http://localhost:8765/cb?code=a&state=b \t", "8765 /cb?code=a&state=b"},
      {"http://127.0.0.1:8765", "8765 /"},
      {"http://localhost:+8765/x", "8765 /x"},
      {"http://localhost:1024/", "1024 /"},
      {"https://localhost:8765/cb", std::string("ERR ") + kPrefixError},
      {"http://LOCALHOST:8765/cb", std::string("ERR ") + kPrefixError},
      {"http://localhost/cb", std::string("ERR ") + kPrefixError},
      {"http://[::1]:8765/cb", std::string("ERR ") + kPrefixError},
      {"http://localhost:", std::string("ERR ") + kPortError},
      {"http://localhost:/cb", std::string("ERR ") + kPortError},
      {"http://localhost:65536/cb", std::string("ERR ") + kPortError},
      {"http://localhost:99999999999999999999/", std::string("ERR ") + kPortError},
      {"http://localhost:8765?code=a", std::string("ERR ") + kPortError},
      {"http://localhost:+/", std::string("ERR ") + kPortError},
      {"http://localhost:-1/", std::string("ERR ") + kPortError},
      {"http://localhost:80/cb", std::string("ERR ") + kPrivilegedError},
      {"http://127.0.0.1:0", std::string("ERR ") + kPrivilegedError},
      // Bytes that would end the request line early and write a request of their own.
      {"http://localhost:8765/cb HTTP/1.1\r\nHost: evil\r\n\r\nGET /admin", std::string("ERR ") + kPathError},
      {"http://localhost:8765/a\r\nX-Injected: 1", std::string("ERR ") + kPathError},
      {"http://localhost:8765/a\nb", std::string("ERR ") + kPathError},
      {"http://localhost:8765/a\tb", std::string("ERR ") + kPathError},
      {"http://localhost:8765/a b", std::string("ERR ") + kPathError},
      {"http://localhost:8765/a\x7f", std::string("ERR ") + kPathError},
      {"http://localhost:8765/caf\xc3\xa9", std::string("ERR ") + kPathError},
      {std::string_view("http://localhost:8765/a\0b", 25), std::string("ERR ") + kPathError},
  };
  for (const auto& [url, want] : kCases) EXPECT_EQ(parsed(url), want) << url;
}

TEST(OAuthCallbackUrl, RequestTextNamesLocalhostWhicheverPrefix) {
  EXPECT_EQ(oauth_callback_request(parse_oauth_callback_url("http://127.0.0.1:8765/cb?x=1").value()),
            "GET /cb?x=1 HTTP/1.1\r\nHost: localhost:8765\r\nConnection: close\r\n"
            "User-Agent: TaVoRemote-OAuthBridge/1.0\r\n\r\n");
  EXPECT_EQ(kOAuthCallbackSentAnswer.size(), 97U);
  EXPECT_TRUE(kOAuthCallbackSentAnswer.ends_with("TaVo Remote OAuth callback sent."));
}

TEST(PastedImage, ExtensionKeptOnlyForImageNames) {
  const std::pair<std::optional<std::string_view>, std::string_view> kCases[] = {
      {"Shot.JPG", "JPG"},        {"a/b.c/pic.webp", "webp"}, {"x.JpEg", "JpEg"}, {"x.gif", "gif"},
      {"shot.bmp", "png"},        {"shot", "png"},            {"dir.png/shot", "png"}, {".png", "png"},
      {std::nullopt, "png"},      {"shot.png.exe", "png"},
  };
  for (const auto& [name, want] : kCases) EXPECT_EQ(pasted_image_extension(name), want) << name.value_or("(none)");
}

TEST(PastedImage, HostPathInTheHostsOwnForm) {
  const std::string p = "/Downloads/TaVoShare/.tavo-paste/tavo-paste-1.png";
  EXPECT_EQ(host_paste_path(p, "windows"), "%USERPROFILE%\\Downloads\\TaVoShare\\.tavo-paste\\tavo-paste-1.png");
  EXPECT_EQ(host_paste_path(p, "Win32"), "%USERPROFILE%\\Downloads\\TaVoShare\\.tavo-paste\\tavo-paste-1.png");
  EXPECT_EQ(host_paste_path(p, "macos"), "~" + p);
  EXPECT_EQ(host_paste_path(p, "linux"), "~" + p);
  EXPECT_EQ(host_paste_path("/Download/TaVoShare/x.png", "windows"), "/Download/TaVoShare/x.png");
  EXPECT_EQ(host_paste_path("C:/Users/x.png", "windows"), "C:/Users/x.png");
}

TEST(PastedImage, DecodingAndSizeBoundsLeaveNoFileBehind) {
  test::TempDir dir("tavo-paste-decode");
  auto staged_bytes = [&](std::string_view text) -> Result<std::string> {
    TRY(auto staged, stage_pasted_image(dir.path(), "png", 9, text));
    std::string bytes = test::slurp(staged);
    remove_staged_paste(staged);
    return bytes;
  };
  EXPECT_EQ(staged_bytes("iVBO\nRw0K\r\nGgo=").value(), std::string("\x89PNG\r\n\x1a\n", 8));
  EXPECT_EQ(staged_bytes("data:image/png;base64,iVBORw0KGgo=").error(), "invalid base64 image data");
  EXPECT_EQ(staged_bytes("").error(), "pasted image must be between 1 B and 24 MiB");
  EXPECT_EQ(staged_bytes("====").error(), "pasted image must be between 1 B and 24 MiB");
  const std::vector<std::uint8_t> most(kMaxPastedImageBytes, 7);
  EXPECT_EQ(staged_bytes(remote::ws::base64_encode(most)).value(), std::string(kMaxPastedImageBytes, 7));
  const std::vector<std::uint8_t> over(kMaxPastedImageBytes + 1, 7);
  EXPECT_EQ(staged_bytes(remote::ws::base64_encode(over)).error(), "pasted image must be between 1 B and 24 MiB");
  // Decoded in pieces: a bad character far past the size bound still names the text.
  EXPECT_EQ(staged_bytes(remote::ws::base64_encode(over) + "*").error(), "invalid base64 image data");
  EXPECT_FALSE(fs::exists(paste_staging_dir(dir.path()) / "tavo-paste-9.png"));
  EXPECT_TRUE(fs::is_empty(paste_staging_dir(dir.path())) || !fs::exists(paste_staging_dir(dir.path())));
}

using test::mode_of;
std::string file_text(const fs::path& p) { return test::slurp(p); }

TEST(PastedImage, PastesOfOneMillisecondNeverShareAStagedFile) {
  test::TempDir dir("tavo-paste-staging");
  constexpr int kPastes = 8;
  std::vector<Result<fs::path>> staged(kPastes);
  std::vector<std::thread> threads;
  for (int i = 0; i < kPastes; ++i) {
    threads.emplace_back([&, i] {
      const std::string image(100 + i, static_cast<char>('a' + i));
      staged[i] = stage_pasted_image(dir.path(), "png", 1700000000123, remote::ws::base64_encode(image));
    });
  }
  for (auto& t : threads) t.join();
  std::set<fs::path> names;
  for (int i = 0; i < kPastes; ++i) {
    ASSERT_TRUE(staged[i]) << staged[i].error();
    names.insert(*staged[i]);
    EXPECT_EQ(file_text(*staged[i]), std::string(100 + i, static_cast<char>('a' + i))) << "each paste keeps its image";
    EXPECT_EQ(mode_of(*staged[i]), 0600U);
  }
  EXPECT_EQ(names.size(), static_cast<std::size_t>(kPastes));
  EXPECT_TRUE(names.contains(paste_staging_dir(dir.path()) / "tavo-paste-1700000000123.png"));
  EXPECT_EQ(mode_of(paste_staging_dir(dir.path())), 0700U);

  for (int i = 0; i < kPastes; ++i) {
    remove_staged_paste(*staged[i]);
    EXPECT_FALSE(fs::exists(*staged[i]));
    EXPECT_EQ(fs::exists(paste_staging_dir(dir.path())), i + 1 < kPastes) << "the folder goes with the last paste";
  }
}

TEST(PastedImage, AnOpenStagingFolderIsMadePrivate) {
  test::TempDir dir("tavo-paste-mode");
  fs::create_directories(paste_staging_dir(dir.path()));
  fs::permissions(paste_staging_dir(dir.path()), fs::perms::all);
  auto staged = stage_pasted_image(dir.path(), "gif", 5, "AQID");
  ASSERT_TRUE(staged) << staged.error();
  EXPECT_EQ(staged->filename(), "tavo-paste-5.gif");
  EXPECT_EQ(mode_of(paste_staging_dir(dir.path())), 0700U);
}

// ---- Through the web shell to the local host ----------------------------------------

using Reply = test::ShellReply;

class ExecCommands : public test::ConnectedStateFixture {
 protected:
  // The fixture's state, with a local host that runs commands; a shell over the build's
  // bodies, on the sessions' runtime, with one session registered as kHost.
  void SetUp() override {
    RemoteAppStateOptions o;
    o.adjust_agent_host = [this](LocalAgentHostConfig& c) {
      c.home = dir_.path() / "home";
      c.discovery_port = 0;
      c.platform = "linux";
    };
    state_ = RemoteAppState::build(dir_.path() / "data", std::move(o));
    // A desktop host sharing its user's home: "~/Downloads" on the host is home/Downloads.
    state_->agent_host->set_filesystem_scope("user_home");
    handles_->set_state(state_);
    put_client(kHost, connect());
    fixture_ = shell::test::FixtureFrontend::app();
    context_ = shell::generate_application_context(fixture_.frontend());
    shell::WebShellOptions options;
    options.commands = make_shell_command_handler(rt_->executor(), dispatcher_);
    auto shell = shell::start_web_shell(rt_->executor(), context_, options);
    ASSERT_TRUE(shell) << shell.error();
    shell_.emplace(std::move(*shell));
    const auto url = shell_->launch_url().value();
    auto r = post("/__tavo/session", R"({"code":")" + url.substr(url.find("#code=") + 6) + "\"}", "");
    ASSERT_EQ(r.status, 200) << r.body;
    token_ = std::string(boost::json::parse(r.body).at("token").as_string());
  }
  void TearDown() override {
    if (shell_) shell_->stop();
    shell_.reset();
    handles_->set_state(nullptr);
    test::ConnectedStateFixture::TearDown();
  }

  Reply post(const std::string& path, const std::string& body, const std::string& token) {
    asio::io_context io;
    tcp::socket s(io);
    s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), shell_->port()));
    const std::string host = "127.0.0.1:" + std::to_string(shell_->port());
    std::string req = "POST " + path + " HTTP/1.1\r\nHost: " + host + "\r\nOrigin: http://" + host +
                      "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
    if (!token.empty()) req += "X-Tavo-Token: " + token + "\r\n";
    asio::write(s, asio::buffer(req + "\r\n" + body));
    asio::streambuf buf;
    const std::size_t head_size = asio::read_until(s, buf, "\r\n\r\n");
    const std::string head(asio::buffers_begin(buf.data()), asio::buffers_begin(buf.data()) + head_size);
    buf.consume(head_size);
    Reply r;
    r.status = std::stoi(head.substr(9, 3));
    const auto at = head.find("Content-Length: ");
    const std::size_t length = std::stoul(head.substr(at + 16));
    if (buf.size() < length) asio::read(s, buf, asio::transfer_exactly(length - buf.size()));
    r.body.assign(asio::buffers_begin(buf.data()), asio::buffers_begin(buf.data()) + length);
    return r;
  }
  // The page's call: 200 and the JSON answer, or an error status and the error text.
  Reply invoke(std::string_view name, boost::json::object args) {
    if (!args.contains("hostId")) args["hostId"] = kHost;
    if (!args.contains("targetId")) args["targetId"] = "display-0";
    return post("/__tavo/invoke/" + std::string(name), boost::json::serialize(args), token_);
  }
  std::string answer_string(const Reply& r) {
    EXPECT_EQ(r.status, 200) << r.body;
    return r.status == 200 ? std::string(boost::json::parse(r.body).as_string()) : "";
  }

  static constexpr const char* kHost = "exec-host";
  // The browse folder, whose files a push may read, is "Documents" in this home.
  test::HomeOverride home_{dir_.path() / "user-home"};
  std::shared_ptr<CommandHandles> handles_ = std::make_shared<CommandHandles>();
  std::shared_ptr<const CommandDispatcher> dispatcher_ =
      std::make_shared<const CommandDispatcher>(handles_, built_sync_bodies(), built_async_bodies());
  shell::test::FixtureFrontend fixture_;
  shell::ApplicationContext context_;
  std::optional<shell::WebShell> shell_;
  std::string token_;
};

TEST_F(ExecCommands, AHostWithoutSessionFailsBeforeAnythingElse) {
  const std::pair<std::string_view, boost::json::object> kCalls[] = {
      {"exec_remote_command", {{"command", "true"}}},
      {"bridge_remote_oauth_callback", {{"callbackUrl", "https://bad"}}},
      {"paste_image_to_remote_terminal", {{"imageBase64", "!"}}},
      {"push_local_file_to_remote", {{"filePath", "/nonexistent"}}},
  };
  for (auto [name, args] : kCalls) {
    args["hostId"] = "nobody";
    const Reply r = invoke(name, args);
    EXPECT_EQ(r.status, 400) << name;
    EXPECT_EQ(r.body, "host 'nobody' is not connected") << name;
  }
}

TEST_F(ExecCommands, ACommandRunsToItsEndWithItsOutputAndExitCode) {
  const Reply r = invoke("exec_remote_command", {{"command", "pwd; printf 'to err' >&2; exit 7"},
                                                 {"shell", "/bin/sh"},
                                                 {"cwd", dir_.path().string()}});
  ASSERT_EQ(r.status, 200) << r.body;
  const auto o = boost::json::parse(r.body).as_object();
  std::vector<std::string> keys;
  for (const auto& kv : o) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"exit_code", "timed_out", "stdout", "stderr", "truncated", "duration_ms"}));
  EXPECT_EQ(o.at("exit_code"), 7);
  EXPECT_EQ(o.at("stdout").as_string(), fs::canonical(dir_.path()).string() + "\n");
  EXPECT_EQ(o.at("stderr"), "to err");
  EXPECT_EQ(o.at("timed_out"), false);
  EXPECT_EQ(o.at("truncated"), false);

  // The host's own limit stops the run; that is an outcome, not a failure.
  const Reply slow = invoke("exec_remote_command", {{"command", "sleep 20"}, {"shell", "/bin/sh"}, {"timeoutMs", 300}});
  ASSERT_EQ(slow.status, 200) << slow.body;
  EXPECT_EQ(boost::json::parse(slow.body).at("timed_out"), true);

  // A host refusal reaches the page as its text.
  const Reply refused = invoke("exec_remote_command", {{"command", "true"}, {"shell", "/no/such/shell"}});
  EXPECT_EQ(refused.status, 400);
  EXPECT_TRUE(refused.body.starts_with("INVALID_ARGUMENT")) << refused.body;
}

TEST_F(ExecCommands, AnOAuthCallbackReachesTheHostProgramAsItsExactRequest) {
  test::ChildProcess peer({"/usr/bin/python3", test::source_dir() + "/tests/app/commands/oauth_callback_peer.py"});
  const auto port_line = peer.read_line(20s);
  ASSERT_TRUE(port_line) << "python3 http.server peer did not start";
  const std::string port = *port_line;
  auto seen = [&] { return boost::json::parse(peer.read_line(10s).value_or("null")); };

  // Refused before anything is sent: the program reads nothing of these.
  for (std::string url : {"http://127.0.0.1:" + port + "/cb HTTP/1.1\r\nHost: evil\r\n\r\nGET /admin",
                          "http://127.0.0.1:" + port + "/cb\r\nX-Injected: 1", "http://127.0.0.1:" + port + "/caf\xc3\xa9"}) {
    const Reply r = invoke("bridge_remote_oauth_callback", {{"callbackUrl", url}});
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, kPathError);
  }

  const Reply r =
      invoke("bridge_remote_oauth_callback", {{"callbackUrl", "  http://localhost:" + port + "/cb?code=abc&state=xyz  "}});
  EXPECT_EQ(seen(), boost::json::parse(R"({"line":"GET /cb?code=abc&state=xyz HTTP/1.1","host":"localhost:)" + port +
                                       R"(","agent":"TaVoRemote-OAuthBridge/1.0"})"))
      << "the first request the program reads is this one";
  EXPECT_EQ(answer_string(r),
            "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 35\r\nConnection: close\r\n\r\n"
            "signed in: /cb?code=abc&state=xyz \xef\xbf\xbd");

  // A program that answers later than the wait: the fixed answer.
  const Reply quiet = invoke("bridge_remote_oauth_callback", {{"callbackUrl", "http://127.0.0.1:" + port + "/silent"}});
  EXPECT_EQ(answer_string(quiet), "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 32\r\n\r\nTaVo Remote OAuth callback sent.");
  EXPECT_EQ(seen().at("line"), "GET /silent HTTP/1.1");
}

TEST_F(ExecCommands, APastedImageLandsInTheHostsDownloadsAndItsStagingGoes) {
  std::string image(300'000, '\0');
  for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<char>(i * 131 % 251);
  std::string b64 = remote::ws::base64_encode(image);
  for (std::size_t at = 76; at < b64.size(); at += 78) b64.insert(at, "\r\n");

  const Reply r = invoke("paste_image_to_remote_terminal", {{"fileName", "/tmp/Shot.JPG"}, {"imageBase64", b64}});
  const std::string path = answer_string(r);
  const std::string folder = "~/Downloads/TaVoShare/.tavo-paste/tavo-paste-";
  ASSERT_TRUE(path.starts_with(folder) && path.ends_with(".JPG")) << path;
  EXPECT_EQ(file_text(dir_.path() / "home" / path.substr(2)), image);
  EXPECT_FALSE(fs::exists(paste_staging_dir(state_->data_dir))) << "nothing stays staged";

  const Reply none = invoke("paste_image_to_remote_terminal", {{"imageBase64", "AQID"}});
  EXPECT_TRUE(answer_string(none).ends_with(".png"));

  const std::pair<std::string_view, std::string_view> kRefused[] = {
      {"", "pasted image must be between 1 B and 24 MiB"},
      {"data:image/png;base64,AQID", "invalid base64 image data"},
  };
  for (const auto& [text, error] : kRefused) {
    const Reply bad = invoke("paste_image_to_remote_terminal", {{"imageBase64", text}});
    EXPECT_EQ(bad.status, 400);
    EXPECT_EQ(bad.body, error);
  }
}

TEST_F(ExecCommands, ALocalFileIsPushedIntoTheGivenHostFolder) {
  const fs::path base = resolve_local_browse_dir(std::nullopt, state_->data_dir).value();
  const fs::path local = base / "notes.txt";
  std::ofstream(local) << "pushed from the phone";
  const Reply r = invoke("push_local_file_to_remote", {{"filePath", local.string()}, {"destDir", "@downloads/in"}});
  ASSERT_EQ(r.status, 200) << r.body;
  const auto o = boost::json::parse(r.body).as_object();
  std::vector<std::string> keys;
  for (const auto& kv : o) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"package_name", "detail", "instant_dedup_hit"}));
  EXPECT_TRUE(o.at("package_name").is_null());
  EXPECT_EQ(o.at("instant_dedup_hit"), false);
  EXPECT_EQ(file_text(dir_.path() / "home" / "Downloads" / "in" / "notes.txt"), "pushed from the phone")
      << o.at("detail");

  const Reply missing = invoke("push_local_file_to_remote", {{"filePath", (base / "gone").string()}});
  EXPECT_EQ(missing.status, 400);
  EXPECT_TRUE(missing.body.starts_with("unable to stat ")) << missing.body;
}

}  // namespace
}  // namespace tavo::app::commands
