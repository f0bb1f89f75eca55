// The program as it starts for real: one instance per data directory (a second start hands
// its link over and ends), the crash hooks in place from the start, and hosting resumed
// from the stored settings so that our controller reaches the program with nothing in
// between.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <csignal>
#include <fstream>
#include <future>
#include <thread>

#include "base/runtime.hpp"
#include "crash/pending.hpp"
#include "json/read_record.hpp"
#include "proto/records/discovery_beacon.hpp"
#include "remote/client/controller_context.hpp"
#include "remote/client/stream_requests.hpp"
#include "remote/client/trp_remote_client.hpp"
#include "remote/client/typed_requests.hpp"
#include "support/agent_host_xvfb.hpp"
#include "support/app_program.hpp"
#include "support/child_process.hpp"
#include "support/discovery_probe.hpp"
#include "support/netns.hpp"
#include "support/peer_program.hpp"
#include "support/temp_dir.hpp"

namespace tavo::test {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace client = remote::client;
namespace fs = std::filesystem;

constexpr auto kWait = 30s;
constexpr std::string_view kReadyPrefix = kProgramReadyPrefix;

std::string program() { return app_program(); }

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

bool exited_with(const std::optional<int>& status, int code) {
  return status && WIFEXITED(*status) && WEXITSTATUS(*status) == code;
}

TEST(AppStart, SecondStartHandsItsLinkAndPackageToTheRunningOne) {
  TempDir base("tavo-app-start");
  const fs::path data = base / "data";
  const fs::path package = base / "game.apk";
  std::ofstream(package) << "PK";
  RunningProgram first(data, base.path(), RunningProgram::argv());
  ASSERT_TRUE(first.line_starting(kReadyPrefix)) << first.seen();

  const std::string link = "tavoremote://launch?host=h-42&target=t1&pkg=com.example.game&standalone=0";
  const auto second = run_program({"/usr/bin/env", "TAVO_REMOTE_DATA_DIR=" + data.string(),
                                   "HOME=" + base.path().string(), program(), link, package.string()},
                                  kWait, (base / "second.stderr").string());
  ASSERT_TRUE(second);
  EXPECT_EQ(second->exit_code, 0) << read_text(base / "second.stderr");
  // What it handed over and the running page's fresh address, and none of the running
  // instance's services started for it.
  const auto said = output_lines(second->out);
  ASSERT_EQ(said.size(), 2u) << second->out;
  EXPECT_EQ(said[0], "TaVo Remote is already running (data directory " + data.string() +
                        "); it opens the launch link and 1 package file. Its page has a fresh address:")
      << second->out;
  EXPECT_TRUE(said[1].starts_with("Open http://127.0.0.1:")) << second->out;

  const auto announced = first.line_starting("tavo-remote: event remote-launch-uri ");
  ASSERT_TRUE(announced) << first.seen();
  EXPECT_NE(announced->find(R"("host":"h-42")"), std::string::npos) << *announced;
  EXPECT_NE(announced->find(R"("package_name":"com.example.game")"), std::string::npos) << *announced;
  const auto opened = first.line_starting("tavo-remote: event remote-package-opened ");
  ASSERT_TRUE(opened) << first.seen();
  EXPECT_NE(opened->find(package.string()), std::string::npos) << *opened;
  // The running program said the same address.
  EXPECT_TRUE(first.line_starting(said[1])) << first.seen();
  for (const char* name : {"wake.signal", "wake_args.json", "wake_reply.json"})
    EXPECT_FALSE(fs::exists(data / name)) << name;

  EXPECT_TRUE(exited_with(first.stop(), 0));
  // Every folder and file of the data directory is the owner's alone.
  EXPECT_EQ(wider_than_private(data), std::vector<std::string>{});
  // A clean end leaves nothing to report at the next start.
  EXPECT_FALSE(crash::load_pending_crash_report(std::nullopt, data, "0.1.8.0065"));
  // The run's diagnostic log has its network line.
  const std::string log = read_text(data / "diagnostics" / "tavo-diag.log");
  EXPECT_NE(log.find("[net.env] flavor=Full lan_ips=["), std::string::npos) << log;
}

TEST(AppStart, CrashHooksAreInPlaceFromTheStart) {
  struct Case {
    int signal;
    std::string_view summary_prefix;
  };
  const Case cases[] = {{SIGSEGV, "fatal signal SIGSEGV"}, {SIGABRT, "fatal signal SIGABRT"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.summary_prefix);
    TempDir base("tavo-app-crash");
    const fs::path data = base / "data";
    {
      RunningProgram running(data, base.path(), RunningProgram::argv());
      ASSERT_TRUE(running.line_starting(kReadyPrefix)) << running.seen();
      running.child().signal(c.signal);
      const auto status = running.child().wait(kWait);
      ASSERT_TRUE(status);
      EXPECT_FALSE(exited_with(status, 0)) << *status;
    }
    const auto report = crash::load_pending_crash_report(std::nullopt, data, "0.1.8.0065");
    ASSERT_TRUE(report) << "no crash record in " << data;
    EXPECT_TRUE(report->error_summary.starts_with(c.summary_prefix)) << report->error_summary;
    EXPECT_EQ(report->app_version, "0.1.8.0065");
  }
}

template <class T>
T on_runtime(Runtime& rt, asio::awaitable<T> work) {
  auto done = asio::co_spawn(asio::make_strand(rt.executor()), std::move(work), asio::use_future);
  if (done.wait_for(kWait) != std::future_status::ready) throw std::runtime_error("step did not finish");
  return done.get();
}

/// Our controller against the program: the discovery beacon, PIN authentication, the
/// targets and a picture.
void reach_the_program(const std::string& device_id, std::uint16_t port, const fs::path& controller_dir) {
  // The responder binds its port a moment after the ready line (it is not part of it).
  auto beacon = probe_beacon_until(17588, kWait);
  ASSERT_TRUE(beacon) << "no beacon from the program's discovery responder";
  EXPECT_EQ(beacon->host_id, device_id);
  EXPECT_EQ(beacon->trp_port, port);
  EXPECT_TRUE(beacon->requires_pin);

  auto rt = Runtime::create(2, "app-start-client");
  ASSERT_TRUE(rt) << rt.error();
  client::ConnectRequest request;
  request.controller = std::make_shared<client::ControllerContext>(controller_dir);
  request.address = "127.0.0.1:" + std::to_string(beacon->trp_port);
  request.client_name = "Start-up Controller";
  request.client_platform = "linux";
  request.secret.emplace(kStoredHostPin);
  request.expected_host_id = device_id;
  auto session = on_runtime(**rt, client::TrpRemoteClient::connect_with_account(std::move(request)));
  ASSERT_TRUE(session) << session.error();
  auto& s = **session;
  EXPECT_EQ(s.host_id(), device_id);

  auto targets = on_runtime(**rt, client::refresh_targets(s));
  ASSERT_TRUE(targets) << targets.error();
  ASSERT_FALSE(targets->empty());
  const std::string target = (*targets)[0].id;

  std::vector<proto::records::VideoFrameCodec> codecs = {proto::records::VideoFrameCodec::ZlibRgba};
  auto subscribed = on_runtime(**rt, client::subscribe_stream_with_codecs(s, target, 30, std::move(codecs)));
  ASSERT_TRUE(subscribed) << subscribed.error();
  bool pictured = false;
  for (const auto until = std::chrono::steady_clock::now() + kWait; !pictured;) {
    const auto f = s.media().frame_store()->latest();
    pictured = f && f->width > 0 && f->height > 0 && f->rgba;
    if (pictured || std::chrono::steady_clock::now() >= until) break;
    std::this_thread::sleep_for(10ms);  // polls the store, up to kWait
  }
  EXPECT_TRUE(pictured) << "no picture arrived";
  s.disconnect();
}

TEST(AppStart, ResumesHostingFromStoredSettingsUnlessALoginWindowAgentAndOurControllerReachesIt) {
  TAVO_NETNS_OR_SKIP(ns, "appstart");
  TempDir base("tavo-app-host");
  const fs::path data = base / "data";
  fs::create_directories(data);
  ASSERT_EQ(::chmod(data.c_str(), 0700), 0);
  store_hosting_settings(data, base.path());
  LiveBroadcastProducer sharing(base / "app-group");

  // In a namespace of its own, so the fixed host and discovery ports are the program's.
  {
    // Started as a login-window agent, it leaves hosting off whatever the settings say.
    RunningProgram agent(data, base.path(), ns->command(RunningProgram::argv({"--loginwindow-agent"})),
                         {sharing.env()});
    const auto ready = agent.line_starting(kReadyPrefix);
    ASSERT_TRUE(ready) << agent.seen();
    EXPECT_NE(ready->find(" host=off "), std::string::npos) << *ready;
    EXPECT_TRUE(exited_with(agent.stop(), 0));
  }
  RunningProgram running(data, base.path(), ns->command(RunningProgram::argv()), {sharing.env()});
  const auto ready = running.line_starting(kReadyPrefix);
  ASSERT_TRUE(ready) << running.seen();
  sharing.stop();  // hosting, once on, stays on: the picture is the host's own from here
  const std::uint16_t port = ready_line_port(*ready, "host=");
  ASSERT_NE(port, 0) << *ready;
  EXPECT_NE(ready_line_port(*ready, "frame_ws="), 0) << *ready;
  const std::string device_id = read_text(data / "device-id.txt");
  ASSERT_TRUE(device_id.starts_with("tcremote-")) << device_id;

  // The controller runs in the namespace too (its runtime's workers stay there).
  ns->run_in([&] { reach_the_program(device_id, port, base / "controller"); });

  EXPECT_TRUE(exited_with(running.stop(), 0)) << read_text(base / "data.stderr");
  // After a whole road (hosting, a controller, a picture) the data directory is still the
  // owner's alone, every folder and every file.
  EXPECT_EQ(wider_than_private(data), std::vector<std::string>{});
}

}  // namespace
}  // namespace tavo::test

namespace tavo::test {
namespace {

// The program's own window: the printed address's one-time code buys the run's token, and
// the page's version call answers through the real program.
// The MCP gateway starts with the program only while its stored switch is on, and never on
// the host's port: with 17581 taken it binds a port of the system's choice, not 17582.
TEST(AppStart, TheMcpGatewayStartsWithItsSwitchAndKeepsOffTheHostsPort) {
  TAVO_NETNS_OR_SKIP(ns, "appmcp");
  TempDir base("tavo-app-mcp");
  const fs::path data = base / "data";
  fs::create_directories(data);
  ASSERT_EQ(::chmod(data.c_str(), 0700), 0);
  const auto ready_line = [&] {
    RunningProgram running(data, base.path(), ns->command(RunningProgram::argv()));
    auto ready = running.line_starting(kReadyPrefix);
    EXPECT_TRUE(exited_with(running.stop(), 0));
    return ready.value_or(running.seen());
  };
  EXPECT_TRUE(ready_line().ends_with(" mcp=off"));

  put_file(data / "mcp_policy.json", R"({"gateway_enabled":true,"allow_agent_operate":false,"global_paused":false})");
  std::string ready = ready_line();
  EXPECT_TRUE(ready.ends_with(" mcp=17581")) << ready;
  EXPECT_EQ(read_text(data / ".mcp_port"), "17581");

  store_hosting_settings(data, base.path());
  LiveBroadcastProducer sharing(base / "app-group");
  int taken = -1;
  ns->run_in([&] {
    taken = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(17581);
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(taken, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
    ASSERT_EQ(::listen(taken, 1), 0);
  });
  {
    RunningProgram running(data, base.path(), ns->command(RunningProgram::argv()), {sharing.env()});
    ready = running.line_starting(kReadyPrefix).value_or(running.seen());
    EXPECT_TRUE(exited_with(running.stop(), 0));
  }
  ::close(taken);
  const std::uint16_t mcp = ready_line_port(ready, "mcp=");
  EXPECT_EQ(ready_line_port(ready, "host="), 17582) << ready;
  EXPECT_NE(mcp, 0) << ready;
  EXPECT_NE(mcp, 17581) << ready;
  EXPECT_NE(mcp, 17582) << ready;
}

TEST(AppStart, PrintsTheAddressOfItsPageWhoseCodeBuysTheTokenOnce) {
  TAVO_REQUIRE_PROGRAM(curl_path, "curl");
  TempDir base("tavo-app-page");
  RunningProgram running(base / "data", base.path(), RunningProgram::argv());
  ASSERT_TRUE(running.line_starting(kReadyPrefix)) << running.seen();
  const ProgramPage page(curl_path, running);
  ASSERT_TRUE(page.found()) << running.seen();
  const std::string index = page.get("/");
  EXPECT_TRUE(index.ends_with("\n200")) << index;

  const std::string first = page.exchange();
  ASSERT_TRUE(first.ends_with("\n200")) << first;
  const std::string token = ProgramPage::token_of(first);
  ASSERT_FALSE(token.empty()) << first;
  EXPECT_TRUE(page.exchange().ends_with("\n403"));

  EXPECT_EQ(page.post("/__tavo/invoke/plugin:app|version", "{}", token), "\"0.1.8\"\n200");
  // Without the token the same call is refused.
  EXPECT_FALSE(page.post("/__tavo/invoke/plugin:app|version", "{}", std::nullopt).ends_with("\n200"));

  EXPECT_TRUE(exited_with(running.stop(), 0)) << running.seen();
}

// A run started only to show the crash report of an earlier one ends by itself, cleanly,
// once the page dismisses the report.
TEST(AppStart, ACrashDialogRunEndsWhenThePageDismissesTheReport) {
  TAVO_REQUIRE_PROGRAM(curl_path, "curl");
  TempDir base("tavo-app-crash-dialog");
  const fs::path data = base / "data";
  fs::create_directory(data);
  fs::permissions(data, fs::perms::owner_all, fs::perm_options::replace);
  const auto report = crash::record_component_crash(data, "tavo-remote", "0.1.8.0065", "panic", std::nullopt,
                                                    "an earlier run", std::nullopt);
  ASSERT_TRUE(report);
  const auto file = crash::load_pending_crash_report(std::nullopt, data, "0.1.8.0065")->pending_file_path;
  ASSERT_TRUE(file);

  RunningProgram running(data, base.path(), RunningProgram::argv({"--crash-dialog", *file}));
  ASSERT_TRUE(running.line_starting(kReadyPrefix)) << running.seen();
  const ProgramPage page(curl_path, running);
  ASSERT_TRUE(page.found()) << running.seen();
  const std::string token = ProgramPage::token_of(page.exchange());
  ASSERT_FALSE(token.empty());

  const std::string shown = page.post("/__tavo/invoke/get_pending_crash_report", "{}", token);
  EXPECT_NE(shown.find(report->report_id), std::string::npos) << shown;
  EXPECT_EQ(page.post("/__tavo/invoke/dismiss_pending_crash_report",
                      R"({"reportId":")" + report->report_id + "\"}", token),
            "null\n200");
  EXPECT_TRUE(exited_with(running.child().wait(kWait), 0)) << running.seen();
  EXPECT_FALSE(fs::exists(*file));
}

// A second start is the way back to the page: the running program makes a fresh address,
// says it and hands it back, and the second start prints the same line and ends.
TEST(AppStart, ASecondStartGivesAFreshAddressOfTheRunningPage) {
  TAVO_REQUIRE_PROGRAM(curl_path, "curl");
  TempDir base("tavo-app-again");
  const fs::path data = base / "data";
  RunningProgram running(data, base.path(), RunningProgram::argv());
  ASSERT_TRUE(running.line_starting(kReadyPrefix)) << running.seen();
  const ProgramPage first(curl_path, running);
  ASSERT_TRUE(first.found()) << running.seen();
  ASSERT_TRUE(first.exchange().ends_with("\n200"));  // the tab that was closed
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    const auto second = run_program({"/usr/bin/env", "TAVO_REMOTE_DATA_DIR=" + data.string(),
                                     "HOME=" + base.path().string(), program()},
                                    kWait, (base / "second.stderr").string());
    ASSERT_TRUE(second);
    EXPECT_EQ(second->exit_code, 0) << read_text(base / "second.stderr");
    const auto lines = output_lines(second->out);
    ASSERT_EQ(lines.size(), 2u) << second->out;
    EXPECT_TRUE(lines[1].starts_with("Open " + first.origin() + "/#code=")) << second->out;
    EXPECT_TRUE(running.line_starting(lines[1])) << running.seen();
    const ProgramPage again(curl_path, lines[1]);
    EXPECT_NE(again.code(), first.code());
    EXPECT_TRUE(again.exchange().ends_with("\n200"));
    EXPECT_EQ(lines[0], "TaVo Remote is already running (data directory " + data.string() +
                            "). Its page has a fresh address:");
  }
  EXPECT_EQ(first.exchange(), "SHELL_CODE_USED: launch code already used\n403");
  EXPECT_FALSE(fs::exists(data / "wake_reply.json"));
  EXPECT_TRUE(exited_with(running.stop(), 0)) << running.seen();
}

// Any local user can read a program's arguments: while the browser starts, the launch
// code is in none of them. Only the launch page's path is handed over, and the page it
// names (readable by its user alone) still signs in.
TEST(AppStart, TheLaunchCodeIsInNoArgumentListWhileTheBrowserStarts) {
  TAVO_REQUIRE_PROGRAM(curl_path, "curl");
  TempDir base("tavo-app-opener");
  const fs::path data = base / "data";
  const fs::path bin = base / "bin";
  fs::create_directories(bin);
  const fs::path started = base / "started.fifo";
  const fs::path release = base / "release.fifo";
  ASSERT_EQ(::mkfifo(started.c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo(release.c_str(), 0600), 0);
  // The desktop's opener: says what it was given, then stays until the test lets it go,
  // as a browser that is still starting would.
  std::ofstream(bin / "xdg-open") << "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$@\" > '" << started.string()
                                  << "'\nread x < '" << release.string() << "'\n";
  ::chmod((bin / "xdg-open").c_str(), 0700);
  // Opened read-write, so that it never reads as ended before the opener writes.
  const int started_fd = ::open(started.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(started_fd, 0);
  const std::string path_env = "PATH=" + bin.string() + ":" + std::getenv("PATH");
  RunningProgram running(data, base.path(), RunningProgram::argv(), {path_env, "DISPLAY=:tavo-test-display"});
  ASSERT_TRUE(running.line_starting(kReadyPrefix)) << running.seen();
  const ProgramPage page(curl_path, running);
  ASSERT_TRUE(page.found()) << running.seen();

  pollfd p{.fd = started_fd, .events = POLLIN, .revents = 0};
  ASSERT_EQ(::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kWait).count())), 1) << "the opener never ran";
  char said[4096] = {};
  const ssize_t n = ::read(started_fd, said, sizeof said - 1);
  ::close(started_fd);
  ASSERT_GT(n, 0);
  const fs::path launch_page = data / "launch.html";
  EXPECT_EQ(std::string(said), "1\n" + launch_page.string() + "\n");

  // Every process's arguments, read as any user reads them, while the opener runs.
  std::size_t processes = 0;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string args;
    try {
      args = read_text(entry.path() / "cmdline");
    } catch (const std::exception&) {
      continue;  // the process ended while it was read
    }
    ++processes;
    EXPECT_EQ(args.find(page.code()), std::string::npos) << "pid " << name << ": " << args;
  }
  EXPECT_GT(processes, 1u);

  // The page: its user's alone, and it leads to the printed address.
  struct stat st{};
  ASSERT_EQ(::stat(launch_page.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(data.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  const std::string html = read_text(launch_page);
  EXPECT_NE(html.find("url=" + page.origin() + "/#code=" + page.code() + "\""), std::string::npos) << html;
  EXPECT_EQ(html.find("<script"), std::string::npos) << html;
  EXPECT_TRUE(page.exchange().ends_with("\n200"));

  std::ofstream(release) << "go\n";
  EXPECT_TRUE(exited_with(running.stop(), 0)) << running.seen();
  EXPECT_FALSE(fs::exists(launch_page));  // its code is of no use after the run
}

// A clean Ctrl-C ends the program with status 0 while it hosts with the X server's screen
// recorder running, every time, and leaves nothing for the next start to report.
TEST(AppStart, EndsCleanlyOnCtrlCWhileHostingUnderX) {
  TAVO_REQUIRE_PROGRAM(curl_path, "curl");
  TAVO_START_XVFB(xvfb, 640, 480);
  TempDir base("tavo-app-ctrl-c");
  const fs::path data = base / "data";
  fs::create_directories(data);
  ASSERT_EQ(::chmod(data.c_str(), 0700), 0);
  store_hosting_settings(data, base.path());
  const fs::path bin = base / "bin";
  fs::create_directories(bin);
  std::ofstream(bin / "xdg-open") << "#!/bin/sh\nexit 0\n";
  ::chmod((bin / "xdg-open").c_str(), 0700);
  const std::vector<std::string> env = {"PATH=" + bin.string() + ":" + std::getenv("PATH"), "DISPLAY=" + xvfb->display()};
  constexpr int kRounds = 20;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    RunningProgram running(data, base.path(), RunningProgram::argv(), env);
    ASSERT_TRUE(running.line_starting(kReadyPrefix)) << running.seen();
    const ProgramPage page(curl_path, running);
    ASSERT_TRUE(page.found()) << running.seen();
    const std::string token = ProgramPage::token_of(page.exchange());
    ASSERT_FALSE(token.empty());
    // As the page turns hosting on: the screen shared, then hosting.
    ASSERT_EQ(page.post("/__tavo/invoke/request_mobile_screen_capture", "{}", token), R"({"capturing":true})" "\n200");
    const std::string hosting = page.post("/__tavo/invoke/resume_agent_hosting", "{}", token);
    ASSERT_TRUE(hosting.ends_with("\n200")) << hosting;
    running.child().signal(SIGINT);
    const auto status = running.child().wait(kWait);
    ASSERT_TRUE(status) << "did not end";
    ASSERT_TRUE(exited_with(status, 0)) << "status " << *status << "\n" << read_text(base / "data.stderr");
    ASSERT_FALSE(crash::load_pending_crash_report(std::nullopt, data, "0.1.8.0065"));
  }
}

// A mistyped option is said, once, and ignored as every unknown argument is.
TEST(AppStart, AMistypedOptionIsNamedAndIgnored) {
  TempDir base("tavo-app-option");
  const auto run = run_program({program(), "--verison", "plain", "--version"}, kWait, (base / "stderr.txt").string());
  ASSERT_TRUE(run);
  EXPECT_EQ(run->exit_code, 0);
  EXPECT_EQ(run->out, "0.1.8.0065\n");
  EXPECT_EQ(read_text(base / "stderr.txt"),
            "tavo-remote: ignored --verison: not an option of this program (see tavo-remote --help)\n");

  // And the program starts all the same.
  RunningProgram running(base / "data", base.path(), RunningProgram::argv({"--minimized=1"}));
  ASSERT_TRUE(running.line_starting(kReadyPrefix)) << running.seen();
  EXPECT_TRUE(exited_with(running.stop(), 0)) << running.seen();
  EXPECT_TRUE(read_text(base / "data.stderr")
                  .starts_with("tavo-remote: ignored --minimized=1: not an option of this program "
                               "(see tavo-remote --help)\n"))
      << read_text(base / "data.stderr");
}

}  // namespace
}  // namespace tavo::test
