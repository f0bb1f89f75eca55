// The multiplexer directory and its checks, the local multiplexer refusals, and the host
// telemetry record.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>

#include "remote/pty/mux.hpp"
#include "remote/pty/session_manager.hpp"
#include "remote/pty/telemetry.hpp"
#include "support/temp_dir.hpp"

namespace tavo::remote::pty {
namespace {

namespace fs = std::filesystem;

TEST(MuxDir, ResolvesInOrderOfPreference) {
  struct Case {
    std::string_view name;
    std::optional<fs::path> base;
    MuxDirEnv env;
    fs::path expected;
  };
  const Case cases[] = {
      {"base", fs::path("/data"), {"/run/user/7", "/home/u", "/tmp", 7}, "/data/tavo-mux"},
      {"runtime dir", std::nullopt, {"/run/user/7", "/home/u", "/tmp", 7}, "/run/user/7/tavo-mux"},
      {"relative runtime dir ignored", std::nullopt, {"run", "/home/u", "/tmp", 7},
       "/home/u/.tavovm/tavo-mux"},
      {"empty runtime dir ignored", std::nullopt, {"", "/home/u", "/tmp", 7}, "/home/u/.tavovm/tavo-mux"},
      {"home", std::nullopt, {std::nullopt, "/home/u", "/tmp", 7}, "/home/u/.tavovm/tavo-mux"},
      {"temporary", std::nullopt, {std::nullopt, std::nullopt, "/var/tmp", 501}, "/var/tmp/tavo-mux-501"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(resolve_default_mux_dir(c.base, c.env), c.expected);
  }
  EXPECT_EQ(probe_terminal_mux_info(fs::path("/data/tavo-mux")).socket_path,
            fs::path("/data/tavo-mux/tavo-mux.sock"));
}

TEST(MuxDir, IsMadePrivateOrRefused) {
  test::TempDir tmp("tavo-mux");
  ::umask(022);

  const fs::path fresh = tmp / "a" / "b" / "tavo-mux";
  ASSERT_TRUE(ensure_private_mux_dir(fresh));
  EXPECT_EQ(test::mode_of(fresh), 0700u);
  ASSERT_TRUE(ensure_private_mux_dir(fresh)) << "a second time finds it in order";

  const fs::path wide = tmp / "wide";
  fs::create_directory(wide);
  fs::permissions(wide, fs::perms::all);
  ASSERT_TRUE(ensure_private_mux_dir(wide));
  EXPECT_EQ(test::mode_of(wide), 0700u);

  // Someone else's link or file squatting on the name is never used or changed.
  const fs::path target = tmp / "elsewhere";
  fs::create_directory(target);
  fs::permissions(target, fs::perms::all);
  fs::create_directory_symlink(target, tmp / "link");
  EXPECT_FALSE(ensure_private_mux_dir(tmp / "link"));
  EXPECT_EQ(test::mode_of(target), 0777u);
  test::put_file(tmp / "file", "x");
  EXPECT_FALSE(ensure_private_mux_dir(tmp / "file"));
}

TEST(MuxDir, AnotherUsersDirectoryIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a folder to another user needs root";
  test::TempDir tmp("tavo-mux");
  const fs::path theirs = tmp / "theirs";
  fs::create_directory(theirs);
  ASSERT_EQ(::chown(theirs.c_str(), 4242, 4242), 0);
  ::chmod(theirs.c_str(), 0777);
  const auto r = ensure_private_mux_dir(theirs);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("belongs to user 4242"), std::string::npos) << r.error();
  EXPECT_EQ(test::mode_of(theirs), 0777u);

  // The manager still starts, and its probe says why the directory is not used.
  PtySessionManager manager(theirs);
  const TerminalMuxInfo info = manager.probe_mux_info();
  EXPECT_EQ(info.backend, "unsupported");
  ASSERT_TRUE(info.detail);
  EXPECT_NE(info.detail->find("belongs to user"), std::string::npos);
}

TEST(LocalMux, RefusesOnThisPlatform) {
  struct Case {
    std::string_view name;
    Result<void> got;
    std::string_view error;
  };
  const std::string long_name(65, 'a');
  const Case cases[] = {
      {"kill, 65 letters", cli_local_mux_kill(long_name), "invalid session id"},
      {"kill, a space", cli_local_mux_kill("my session"), "invalid session id"},
      {"kill, empty", cli_local_mux_kill(""), "invalid session id"},
      {"kill, main", cli_local_mux_kill("main"), "local mux kill requires Unix tavo-mux"},
      {"kill, 64 characters", cli_local_mux_kill(std::string(64, 'Z')), "local mux kill requires Unix tavo-mux"},
      {"rename, slash", cli_local_mux_rename("a/b"), "invalid session id"},
      {"rename, valid", cli_local_mux_rename("dev-1_x"), "local mux rename requires Unix tavo-mux"},
      {"attach, nested", cli_local_mux_new_or_attach(std::string("1")),
       "Local terminal operations are not allowed inside an active TaVo mux session"},
      {"attach, 0", cli_local_mux_new_or_attach(std::string("0")), "local mux attach requires Unix tavo-mux"},
      {"attach, 11", cli_local_mux_new_or_attach(std::string("11")), "local mux attach requires Unix tavo-mux"},
      {"attach, unset", cli_local_mux_new_or_attach(std::nullopt), "local mux attach requires Unix tavo-mux"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(c.got);
    EXPECT_EQ(c.got.error(), c.error);
  }
  EXPECT_FALSE(cli_local_mux_has());
  EXPECT_EQ(open_local_terminal_co_view_in_dir().error(),
            "local terminal co-viewing is unavailable on mobile OS");
}

TEST(Telemetry, HostNameFallsBack) {
  using Env = std::map<std::string, std::string>;
  struct Case {
    std::string_view name;
    std::optional<std::string> system;
    Env env;
    std::string expected;
  };
  std::string full(256, 'h');
  std::string padded("box\0junk", 8);
  padded.resize(256, '\0');
  const Case cases[] = {
      {"system name", padded, {{"HOSTNAME", "env"}}, "box"},
      {"trimmed", std::string("  box \n"), {}, "box"},
      {"no NUL: all 256 bytes", full, {}, full},
      {"blank: HOSTNAME", std::string("   "), {{"HOSTNAME", "env"}, {"COMPUTERNAME", "pc"}}, "env"},
      {"not UTF-8: HOSTNAME untrimmed", std::string("\xff"), {{"HOSTNAME", " env "}}, " env "},
      {"failed: COMPUTERNAME", std::nullopt, {{"COMPUTERNAME", "pc"}}, "pc"},
      {"empty HOSTNAME is taken", std::string(""), {{"HOSTNAME", ""}, {"COMPUTERNAME", "pc"}}, ""},
      {"HOSTNAME not UTF-8", std::string(""), {{"HOSTNAME", "\xc3"}, {"COMPUTERNAME", "pc"}}, "pc"},
      {"nothing", std::string(" "), {}, "tavo-host"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const EnvLookup env = [&](const char* name) -> std::optional<std::string> {
      auto it = c.env.find(name);
      if (it == c.env.end()) return std::nullopt;
      return it->second;
    };
    EXPECT_EQ(telemetry_host_name(c.system ? std::optional<std::string_view>(*c.system) : std::nullopt, env),
              c.expected);
  }
}

TEST(Telemetry, RecordsOfBothPlatforms) {
  const auto phone = collect_host_system_telemetry(3, true);
  EXPECT_EQ(phone.os_name, "ios");
  EXPECT_EQ(phone.arch, "aarch64");
  EXPECT_FALSE(phone.hostname.empty());
  EXPECT_GE(phone.cpu_cores, 1u);
  EXPECT_EQ(phone.uptime_secs, 0u);
  EXPECT_EQ(phone.cpu_usage_pct, 0.0f);
  EXPECT_EQ(phone.mem_total_bytes + phone.mem_used_bytes + phone.disk_total_bytes + phone.disk_free_bytes, 0u);
  EXPECT_EQ(phone.active_terminals, 3u);
  EXPECT_TRUE(phone.screen_locked);
  CpuLoadMeter cpu;
  EXPECT_EQ(collect_host_system_telemetry_for("ios", cpu, 3, true), phone);

  const auto host = collect_host_system_telemetry_for("linux", cpu, 1, false);
  EXPECT_EQ(host.os_name, "linux");
  EXPECT_FALSE(host.arch.empty());
  EXPECT_EQ(host.hostname, phone.hostname);
  EXPECT_GT(host.uptime_secs, 0u);
  EXPECT_GT(host.mem_total_bytes, 0u);
  EXPECT_LE(host.mem_used_bytes, host.mem_total_bytes);
  EXPECT_GT(host.disk_total_bytes, 0u);
  EXPECT_LE(host.disk_free_bytes, host.disk_total_bytes);
  EXPECT_GE(host.cpu_usage_pct, 0.0f);
  EXPECT_LE(host.cpu_usage_pct, 100.0f);
  EXPECT_EQ(host.active_terminals, 1u);
}

}  // namespace
}  // namespace tavo::remote::pty
