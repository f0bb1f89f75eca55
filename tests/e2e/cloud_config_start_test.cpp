// The program with a trust configuration that does not read: it stops before anything
// starts, says why on standard error and ends with a failure status.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

#include "support/app_program.hpp"
#include "support/child_process.hpp"
#include "support/temp_dir.hpp"

namespace tavo::test::cloud_config_start_tests {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

TEST(CloudConfigStart, ABadConfigurationStopsTheProgramWithItsReason) {
  TempDir base("tavo-cloud-config-program");
  const fs::path data = base / "data";
  const fs::path bad = base / "bad.json";
  std::ofstream(bad) << R"({"official_api_url":"http://api.tavo.example"})";
  ::chmod(bad.c_str(), 0600);
  const fs::path writable = base / "writable.json";
  std::ofstream(writable) << "{}";
  ::chmod(writable.c_str(), 0666);

  struct Case {
    std::vector<std::string> args;
    std::string env_file;
    std::string said;
  } cases[] = {
      {{"--cloud-config", bad.string()}, "", "CLOUD_CONFIG_INVALID: official_api_url: must use https://"},
      {{}, bad.string(), "CLOUD_CONFIG_INVALID: official_api_url: must use https://"},
      {{"--cloud-config=" + writable.string()}, "", "CLOUD_CONFIG_INVALID: " + writable.string() + ": is writable by group or others"},
      {{"--cloud-config"}, "", "CLOUD_CONFIG_INVALID: --cloud-config needs a file name"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.said);
    std::vector<std::string> argv{"/usr/bin/env", "TAVO_REMOTE_DATA_DIR=" + data.string(), "HOME=" + base.path().string(),
                                  "TAVO_CLOUD_CONFIG=" + c.env_file, app_program()};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const auto run = run_program(argv, 30s, (base / "stderr.txt").string());
    ASSERT_TRUE(run);
    EXPECT_EQ(run->exit_code, 2);
    EXPECT_EQ(read_text(base / "stderr.txt"), "tavo-remote: " + c.said + "\n");
    EXPECT_FALSE(fs::exists(data));  // nothing started, not even the data directory
  }
}

// The anchor file of a configuration that reads is held to the same rules: a start that
// names a FIFO, a link, a shared or a foreign file there stops at once with exit status 2,
// naming the field, and creates nothing.
TEST(CloudConfigStart, AnAnchorFileThatMayBeSomeoneElsesStopsTheProgram) {
  TempDir base("tavo-cloud-ca-program");
  const fs::path data = base / "data";
  const fs::path pem = base / "ca.pem";
  std::ofstream(pem) << "-----BEGIN CERTIFICATE-----\n";
  ::chmod(pem.c_str(), 0644);
  const fs::path shared = base / "shared.pem";
  std::ofstream(shared) << "-----BEGIN CERTIFICATE-----\n";
  ::chmod(shared.c_str(), 0666);
  fs::create_symlink(pem, base / "link.pem");
  ASSERT_EQ(::mkfifo((base / "fifo.pem").c_str(), 0600), 0);
  const fs::path theirs = base / "theirs.pem";
  std::ofstream(theirs) << "-----BEGIN CERTIFICATE-----\n";
  ::chmod(theirs.c_str(), 0644);
  const bool root = ::geteuid() == 0 && ::chown(theirs.c_str(), 65534, 65534) == 0;

  struct Case {
    fs::path anchors;
    std::string rule;
  };
  std::vector<Case> cases = {
      {base / "fifo.pem", "is not a regular file"},
      {base / "link.pem", "is a symbolic link"},
      {shared, "is writable by group or others"},
  };
  if (root) cases.push_back({theirs, "is owned by another user"});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.anchors.string());
    const fs::path config = base / "cloud.json";
    std::ofstream(config, std::ios::trunc)
        << R"({"official_api_url":"https://api.tavo.example","official_cloud_url":"https://cloud.tavo.example",)"
        << R"("official_rc_centre_url":"https://rc.tavo.example","control_centre_origin":"https://cc.tavo.example",)"
        << R"("authority_pubkey_hex":")" << std::string(64, 'a') << R"(","extra_ca_file":")" << c.anchors.string()
        << R"("})";
    ::chmod(config.c_str(), 0600);
    const auto run = run_program({"/usr/bin/env", "TAVO_REMOTE_DATA_DIR=" + data.string(),
                                  "HOME=" + base.path().string(), app_program(), "--cloud-config", config.string()},
                                 30s, (base / "stderr.txt").string());
    ASSERT_TRUE(run);
    EXPECT_EQ(run->exit_code, 2);
    EXPECT_EQ(read_text(base / "stderr.txt"),
              "tavo-remote: CLOUD_CONFIG_INVALID: extra_ca_file: " + c.anchors.string() + ": " + c.rule + "\n");
    EXPECT_FALSE(fs::exists(data));
  }
}

}  // namespace
}  // namespace tavo::test::cloud_config_start_tests
