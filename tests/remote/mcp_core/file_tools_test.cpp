// The file, transfer and tunnel tools' own checks, against sessions whose requests fail at
// once: every case here must be decided before anything reaches a host (or, where a
// request is made, its failure must be mapped and nothing staged may stay behind).

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "base/runtime.hpp"
#include "remote/mcp_core/engine.hpp"
#include "remote/mcp_core/executor.hpp"
#include "remote/mcp_core/fake_hosts.hpp"
#include "remote/mcp_core/json_text.hpp"
#include "remote/vault/mcp_policy.hpp"
#include "support/temp_dir.hpp"

namespace tavo::remote::mcp_core {
namespace {

namespace json = boost::json;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

proto::records::McpTargetCapabilities all_scopes() {
  proto::records::McpTargetCapabilities s;
  s.mcp_allowed = s.allow_terminal_exec = s.allow_file_read = s.allow_file_write = true;
  return s;
}

class FileToolsTest : public ::testing::Test {
 protected:
  FileToolsTest() : runtime_(*Runtime::create(2)) {
    EXPECT_TRUE(vault::save_mcp_local_policy(data_.path(), {false, true, false}));
    engine_ = McpAdapterEngine::create(hosts_);
    hosts_->set_transfer_folder(folder_);
    client_ = hosts_->add_connected("h", {test::display_target("d0", 1920, 1080, all_scopes())});
    hosts_->refuse_requests(client_);
    EXPECT_TRUE(
        engine_->sessions().apply_control_mode_and_lease("h", McpControlMode::background, std::nullopt, std::nullopt));
  }

  // "CODE: message" of a failure (with " dirty" when dirty), else the compact result.
  std::string run(std::string_view name, std::string_view arguments) {
    McpExecutorOptions options;
    options.session_is_end_to_end = [](const client::TrpRemoteClient&) { return true; };
    const auto r = runtime_->block_on(make_mcp_tool_executor(std::move(options))
                                          ->execute_tool_inner(*engine_, std::string(name), json::parse(arguments),
                                                               Clock::now()));
    if (r) return compact_json(r->result);
    return r.error().code + ": " + r.error().message + (r.error().dirty ? " dirty" : "");
  }

  test::TempDir data_{"tavo-mcp-file-tools"};
  test::TempDir home_{"tavo-mcp-file-home"};
  fs::path folder_ = home_.path() / "Documents" / "MCP";
  std::shared_ptr<test::FakeMcpHosts> hosts_ = std::make_shared<test::FakeMcpHosts>(data_.path());
  std::shared_ptr<McpAdapterEngine> engine_;
  McpClient client_;
  std::unique_ptr<Runtime> runtime_;
};

struct Case {
  std::string_view tool;
  std::string arguments;
  std::string outcome;  // "CODE: message", or a prefix ending in "*"
};

void expect_cases(std::span<const Case> cases, const std::function<std::string(std::string_view, std::string_view)>& run) {
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.tool) + " " + std::string(c.arguments));
    const std::string got = run(c.tool, c.arguments);
    if (!c.outcome.empty() && c.outcome.back() == '*') {
      EXPECT_EQ(got.substr(0, c.outcome.size() - 1), c.outcome.substr(0, c.outcome.size() - 1)) << got;
    } else {
      EXPECT_EQ(got, c.outcome);
    }
  }
}

TEST_F(FileToolsTest, ArgumentsAreCheckedBeforeAnyRequest) {
  test::put_file(folder_ / "a.txt", "a");
  fs::create_directories(folder_ / "sub");
  const std::string missing_path = "INVALID_ARGUMENT: missing or empty required string argument 'path'";
  const std::string outside = "FILESYSTEM_SCOPE_DENIED: local path is outside the MCP transfer folder '" +
                              fs::canonical(folder_).string() + "'; copy the file there first";
  const std::string big(262'145, 'x');
  std::string three_byte;
  for (int i = 0; i < 100'000; ++i) three_byte += "\xe2\x82\xac";
  const std::string too_large =
      "MESSAGE_TOO_LARGE: tavo_fs_write_text is capped at 256 KiB; use tavo_fs_upload for larger files";
  const std::string remote_port = "INVALID_ARGUMENT: remote_port must be an integer in 1..=65535";
  const auto bind_control = [](std::string_view named) {
    return "INVALID_ARGUMENT: invalid bind_ip: it holds the control character " + std::string(named) +
           "; expected loopback IP such as 127.0.0.1 or ::1";
  };
  const std::string big_args = R"({"path":"..","content":")" + big + "\"}";
  const std::string euro_args = R"({"path":"a.txt","content":")" + three_byte + "\"}";
  const std::string data_dir_args = R"({"local_path":")" + data_.path().string() + R"(/x"})";
  const Case cases[] = {
      {"tavo_fs_stat", R"({})", missing_path},
      {"tavo_fs_mkdir", R"({"path":""})", missing_path},
      {"tavo_fs_delete", R"({"path":5})", missing_path},
      {"tavo_fs_read_text", R"({"max_bytes":10})", missing_path},
      {"tavo_fs_write_text", R"({"content":"x"})", missing_path},
      {"tavo_fs_write_text", R"({"path":"a.txt"})", "INVALID_ARGUMENT: missing 'content'"},
      {"tavo_fs_write_text", R"({"path":"a.txt","content":7})", "INVALID_ARGUMENT: missing 'content'"},
      {"tavo_fs_write_text", big_args, too_large},
      {"tavo_fs_write_text", euro_args, too_large},
      {"tavo_fs_write_text", R"({"path":"   ","content":""})", "INVALID_ARGUMENT: invalid remote file path '   '"},
      {"tavo_fs_write_text", R"({"path":"C:","content":""})",
       "INVALID_ARGUMENT: remote file path 'C:' names a drive root, not a file"},
      {"tavo_fs_write_text", R"({"path":"dir/..","content":""})",
       "INVALID_ARGUMENT: invalid filename in remote path 'dir/..'"},
      {"tavo_fs_upload", R"({})", "INVALID_ARGUMENT: missing or empty required string argument 'local_path'"},
      {"tavo_fs_upload", R"({"local_path":"  "})",
       "INVALID_ARGUMENT: local path must be a non-empty string without NUL bytes"},
      {"tavo_fs_upload", R"({"local_path":"sub/../a.txt"})",
       "PATH_TRAVERSAL_FORBIDDEN: local path must not contain '..'"},
      {"tavo_fs_upload", R"({"local_path":"/etc/hostname"})", outside},
      {"tavo_fs_upload", data_dir_args,
       "FILESYSTEM_SCOPE_DENIED: access to TaVo Remote local vault/configuration data directory is forbidden via MCP "
       "file transfer"},
      {"tavo_fs_upload", R"({"local_path":".ssh/id_rsa"})",
       "FILESYSTEM_SCOPE_DENIED: access to local SSH/GPG/AWS credentials or OS autostart directories is forbidden via "
       "MCP file transfer"},
      {"tavo_fs_upload", R"({"local_path":"sub"})", "FILE_NOT_FOUND: local file does not exist: sub"},
      {"tavo_fs_upload", R"({"local_path":"nope.txt"})", "FILE_NOT_FOUND: local file does not exist: nope.txt"},
      {"tavo_fs_download", R"({"local_dir":"sub"})",
       "INVALID_ARGUMENT: tavo_fs_download requires 'remote_path' (or 'path')"},
      {"tavo_fs_download", R"({"remote_path":5,"path":"/a","local_dir":"sub"})",
       "INVALID_ARGUMENT: tavo_fs_download requires 'remote_path' (or 'path')"},
      {"tavo_fs_download", R"({"remote_path":" /a ","local_dir":"  "})",
       "INVALID_ARGUMENT: tavo_fs_download requires either 'local_dir' or 'local_path'"},
      {"tavo_fs_download", R"({"path":"/a","local_path":"/tmp/x"})", outside},
      {"tavo_fs_download", R"({"path":"/a","local_path":"ok.txt","local_dir":"/tmp"})",
       "SESSION_LOST: *"},
      {"tavo_tunnel_open", R"({"remote_port":80})",
       "INVALID_ARGUMENT: missing or empty required string argument 'remote_host'"},
      {"tavo_tunnel_open", R"({"remote_host":"h"})", remote_port},
      {"tavo_tunnel_open", R"({"remote_host":"h","remote_port":0})", remote_port},
      {"tavo_tunnel_open", R"({"remote_host":"h","remote_port":65536})", remote_port},
      {"tavo_tunnel_open", R"({"remote_host":"h","remote_port":80.5})", remote_port},
      {"tavo_tunnel_open", R"({"remote_host":"h","remote_port":"80"})", remote_port},
      {"tavo_tunnel_open", R"({"remote_host":"h","remote_port":-1})", remote_port},
      {"tavo_tunnel_open", R"({"remote_host":"h","remote_port":80,"local_port":70000})",
       "INVALID_ARGUMENT: local_port must be in 0..=65535"},
      {"tavo_tunnel_open", R"({"remote_host":"h","remote_port":80,"bind_ip":"0.0.0.0"})",
       "INVALID_ARGUMENT: non-loopback bind_ip '0.0.0.0' is forbidden; bind_ip must be a loopback address (127.0.0.1 "
       "or ::1)"},
      {"tavo_tunnel_open", R"({"remote_host":"h","remote_port":80,"bind_ip":"[::1"})",
       "INVALID_ARGUMENT: invalid bind_ip '[::1'; expected loopback IP such as 127.0.0.1 or ::1"},
      // A control character anywhere is refused and named, never cut off or trimmed: the
      // address parser would read "127.0.0.1" out of the first.
      {"tavo_tunnel_open", R"({"remote_host":"h","remote_port":80,"bind_ip":"127.0.0.1\u0000evil.example"})",
       bind_control("U+0000 at byte 9")},
      {"tavo_tunnel_open", R"({"remote_host":"h","remote_port":80,"bind_ip":"::1\u0000x"})",
       bind_control("U+0000 at byte 3")},
      {"tavo_tunnel_open", R"({"remote_host":"h","remote_port":80,"bind_ip":"10.0.0.1\u0000"})",
       bind_control("U+0000 at byte 8")},
      {"tavo_tunnel_open", R"({"remote_host":"h","remote_port":80,"bind_ip":"127.0.0.1\r\n"})",
       bind_control("U+000D at byte 9")},
      {"tavo_tunnel_open", R"({"remote_host":"h","remote_port":80,"bind_ip":"\t127.0.0.1"})",
       bind_control("U+0009 at byte 0")},
      {"tavo_tunnel_open", R"({"remote_host":"h","remote_port":80,"bind_ip":"127.0.0.1\u0085"})",
       bind_control("U+0085 at byte 9")},
      // Spaces are trimmed: the address is taken, and the host is asked whether it forwards.
      {"tavo_tunnel_open", R"({"remote_host":"h","remote_port":80,"bind_ip":" 127.0.0.1 "})",
       "PERM_TERMINAL_DISABLED: *"},
      {"tavo_tunnel_close", R"({"tunnel_id":"   "})",
       "INVALID_ARGUMENT: tavo_tunnel_close requires either 'tunnel_id' or 'all': true"},
      {"tavo_tunnel_close", R"({"all":"true"})",
       "INVALID_ARGUMENT: tavo_tunnel_close requires either 'tunnel_id' or 'all': true"},
      {"tavo_tunnel_close", R"({"tunnel_id":"fwd-0000000000"})", R"({"closed_count":0,"ok":true})"},
  };
  expect_cases(cases, [this](auto n, auto a) { return run(n, a); });
}

TEST_F(FileToolsTest, ModesAndScopesComeBeforeArguments) {
  auto no_write = all_scopes();
  no_write.allow_file_write = false;
  hosts_->push_targets(client_, {test::display_target("d0", 1920, 1080, no_write)});
  const std::string denied = "MCP_SCOPE_DENIED: controlled host has not granted MCP permission 'file_write'";
  const Case with_read_only[] = {
      {"tavo_fs_mkdir", R"({})", denied},
      {"tavo_fs_write_text", R"({"path":"C:"})", denied},
      {"tavo_fs_upload", R"({"local_path":"/etc/passwd"})", denied},
      {"tavo_fs_stat", R"({})", "INVALID_ARGUMENT: missing or empty required string argument 'path'"},
  };
  expect_cases(with_read_only, [this](auto n, auto a) { return run(n, a); });

  ASSERT_TRUE(engine_->sessions().apply_control_mode_and_lease("h", McpControlMode::view, std::nullopt, std::nullopt));
  const std::string view_only = "MODE_VIEW_ONLY: *";
  const Case in_view[] = {
      {"tavo_fs_delete", R"({"path":"/x"})", view_only},
      {"tavo_fs_download", R"({"path":"/x","local_dir":"d"})", view_only},
      {"tavo_tunnel_open", R"({"remote_host":"h","remote_port":80})", view_only},
      {"tavo_tunnel_close", R"({"all":true})", view_only},
      {"tavo_tunnel_close", R"({"all":false})",
       "INVALID_ARGUMENT: tavo_tunnel_close requires either 'tunnel_id' or 'all': true"},
      {"tavo_fs_read_text", R"({})", "INVALID_ARGUMENT: missing or empty required string argument 'path'"},
  };
  expect_cases(in_view, [this](auto n, auto a) { return run(n, a); });
}

TEST_F(FileToolsTest, FailedTransfersAreMappedAndLeaveNothingStaged) {
  test::put_file(folder_ / "a.txt", "a");
  const std::string content(262'144, 'y');
  const std::string lost = "SESSION_LOST: *";
  const Case cases[] = {
      {"tavo_fs_write_text", R"({"path":"docs/n.txt","content":")" + content + "\"}", lost},
      {"tavo_fs_read_text", R"({"path":"/x"})", lost},
      {"tavo_fs_upload", R"({"local_path":"a.txt","remote_path":"docs/"})", lost},
      {"tavo_fs_mkdir", R"({"path":"/x"})", lost},
  };
  expect_cases(cases, [this](auto n, auto a) { return run(n, a); });
  EXPECT_TRUE(fs::is_empty(data_.path() / "mcp_tmp"));
}

}  // namespace
}  // namespace tavo::remote::mcp_core
