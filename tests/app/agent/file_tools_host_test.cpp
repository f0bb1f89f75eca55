// The file, transfer and tunnel tools through the engine, over a real session to the
// system's own host server, with the application's transfer folder under a temporary HOME.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdio.h>

#include <functional>
#include <cstdlib>
#include <set>
#include <stdexcept>

#include <boost/json/parse.hpp>

#include "app/agent/transfer_folder.hpp"
#include "base/thread.hpp"
#include "remote/client/client_test_support.hpp"
#include "remote/mcp_core/engine.hpp"
#include "remote/mcp_core/executor.hpp"
#include "remote/mcp_core/json_text.hpp"
#include "remote/vault/mcp_policy.hpp"
#include "support/host_files_backend.hpp"

namespace tavo::app::agent {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
namespace core = remote::mcp_core;
using remote::client::TrpRemoteClient;
using remote::client::client_test::ClientHarness;

// One live session and the transfer folder of `home`.
class OneSessionHost final : public core::McpBackendHost {
 public:
  OneSessionHost(fs::path data, fs::path home) : data_(std::move(data)), home_(std::move(home)) {}
  void set(core::McpClient c) { client_ = std::move(c); }
  fs::path data_dir() override { return data_; }
  boost::asio::awaitable<void> refresh_known_devices() override { co_return; }
  std::vector<json::object> list_known_devices() override { return {}; }
  core::McpClient get_connected_client(std::string_view id) override {
    return client_ && client_->host_id() == id ? client_ : nullptr;
  }
  std::vector<core::McpClient> list_connected_clients() override { return {client_}; }
  Result<std::string> open_trusted_ui_panel(std::string_view, std::optional<std::string_view>) override {
    return fail("no panels");
  }
  boost::asio::awaitable<core::McpResult<core::McpClient>> connect_authorized_device(std::string id) override {
    co_return std::unexpected(core::McpStructuredError::make("HOST_NOT_CONNECTED", id, false, false));
  }
  Result<void> disconnect_device(std::string_view) override { return {}; }
  Result<core::McpTransferFolder> transfer_folder() override {
    TRY(core::McpTransferFolder folder, open_mcp_transfer_folder(home_, data_));
    folder.open = [this, open = std::move(folder.open)](const fs::path& below, int flags, bool create) {
      if (before_open) before_open();
      auto opened = open(below, flags, create);
      if (opened && after_open) after_open();
      return opened;
    };
    return folder;
  }

  // What runs between a tool's check of a local path and its open of it, and right after
  // the open: where another process could swap a link in.
  std::function<void()> before_open, after_open;

 private:
  fs::path data_, home_;
  core::McpClient client_;
};

class FileToolsHost : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* h = std::getenv("HOME")) saved_home_ = h;
    root_ = fs::canonical(tmp_.path());
    fs::create_directories(home() / "Documents");
    ::setenv("HOME", home().c_str(), 1);
    backend_ = std::make_shared<test::FilesHostBackend>(root_ / "host");
    backend_->identity.host_id = "files-host";
    backend_->pin = "1357";
    backend_->remote_terminal = true;
    backend_->targets.resize(1);
    backend_->targets[0].id = "display-0";
    proto::records::McpTargetCapabilities scopes;
    scopes.mcp_allowed = scopes.allow_terminal_exec = scopes.allow_file_read = scopes.allow_file_write = true;
    backend_->targets[0].capabilities.mcp = scopes;
    // A desktop that carries port forwards says so of its target.
    backend_->targets[0].capabilities.terminal = proto::records::TerminalTargetCapabilities::for_node_kind(
        proto::records::RemoteNodeKind::LinuxDesktop, "user_home");
    auto address = remote::client::client_test::spawn_host_server(h_, backend_, shutdown_);
    ASSERT_TRUE(address) << address.error();
    auto r = h_.request(*address);
    r.expected_host_id = "files-host";
    r.secret.emplace("1357");
    auto s = h_.run(TrpRemoteClient::connect_with_account(std::move(r)));
    ASSERT_TRUE(s) << s.error();
    session_ = *s;
    hosts_ = std::make_shared<OneSessionHost>(data(), home());
    hosts_->set(session_);
    ASSERT_TRUE(remote::vault::save_mcp_local_policy(data(), {false, true, false}));
    engine_ = core::McpAdapterEngine::create(hosts_);
    ASSERT_TRUE(engine_->sessions().apply_control_mode_and_lease("files-host", core::McpControlMode::background,
                                                                 std::nullopt, std::nullopt));
  }
  void TearDown() override {
    if (session_) session_->disconnect();
    shutdown_->set(true);
    if (saved_home_)
      ::setenv("HOME", saved_home_->c_str(), 1);
    else
      ::unsetenv("HOME");
  }

  fs::path home() const { return root_ / "home"; }
  fs::path data() const { return root_ / "data"; }
  fs::path folder() const { return home() / "Documents" / "MCP"; }
  fs::path host_files() const { return backend_->shared_root(); }

  core::McpToolOutcome call(std::string_view tool, const json::value& args) {
    return h_.run(executor_->execute_tool_inner(*engine_, std::string(tool), args, std::chrono::steady_clock::now()));
  }
  json::value ok(std::string_view tool, std::string_view args) {
    auto r = call(tool, json::parse(args));
    if (!r) throw std::runtime_error(std::string(tool) + ": " + r.error().code + ": " + r.error().message);
    return r->result;
  }
  std::string error(std::string_view tool, std::string_view args) {
    auto r = call(tool, json::parse(args));
    return r ? "ok: " + core::compact_json(r->result) : r.error().code + ": " + r.error().message;
  }

  test::TempDir tmp_{"tavo-mcp-file-host"};
  fs::path root_;
  std::optional<std::string> saved_home_;
  ClientHarness h_;
  std::shared_ptr<test::FilesHostBackend> backend_;
  std::shared_ptr<WatchFlag> shutdown_ = std::make_shared<WatchFlag>();
  std::shared_ptr<TrpRemoteClient> session_;
  std::shared_ptr<OneSessionHost> hosts_;
  std::shared_ptr<core::McpToolExecutor> executor_ = core::make_mcp_tool_executor();
  std::shared_ptr<core::McpAdapterEngine> engine_;
};

TEST_F(FileToolsHost, TextWrittenIsReadBackAndBinaryIsRefusedByItsFirst8KiB) {
  const auto written = ok("tavo_fs_write_text", R"({"path":"/notes/a.txt","content":"h\u00e9llo\n"})");
  EXPECT_EQ(core::compact_json(written),
            R"({"bytes_written":7,"dedup_hit":false,"ok":true,"path":"/notes/a.txt"})");
  EXPECT_EQ(core::compact_json(ok("tavo_fs_read_text", R"({"path":"/notes/a.txt","max_bytes":2})")),
            "{\"content\":\"h\xEF\xBF\xBD\",\"ok\":true,\"path\":\"/notes/a.txt\",\"total_bytes\":7,\"truncated\":true}");
  EXPECT_TRUE(fs::is_empty(data() / "mcp_tmp"));

  std::string at_8191(20'000, 'a'), at_8192(20'000, 'a');
  at_8191[8191] = '\0';
  at_8192[8192] = '\0';
  test::put_file(host_files() / "b1.txt", at_8191);
  test::put_file(host_files() / "b2.txt", at_8192);
  EXPECT_EQ(error("tavo_fs_read_text", R"({"path":"/b1.txt"})"),
            "BINARY_FILE_REJECTED: target file appears to be binary (contains NUL bytes); use tavo_fs_download instead "
            "of tavo_fs_read_text");
  const auto passed = ok("tavo_fs_read_text", R"({"path":"/b2.txt","max_bytes":9000})");
  EXPECT_EQ(passed.at("content").as_string().size(), 9000u);
  EXPECT_EQ(passed.at("content").as_string()[8192], '\0');
  EXPECT_EQ(passed.at("total_bytes").as_uint64(), 20'000u);

  const auto listed = ok("tavo_fs_list", R"({"path":"/notes"})");
  EXPECT_EQ(listed.at("listing").at("entries").as_array().size(), 1u);
  EXPECT_EQ(core::compact_json(ok("tavo_fs_stat", R"({"path":"/nope"})")),
            R"({"entry":null,"exists":false,"ok":true,"path":"/nope"})");
}

TEST_F(FileToolsHost, DownloadsKeepWhatIsThereAndUploadsSendTheFolderFile) {
  test::put_file(host_files() / "Download" / "r.bin", "remote bytes");
  const auto first = ok("tavo_fs_download", R"({"remote_path":"/Download/r.bin","local_dir":"in"})");
  EXPECT_EQ(first.at("local_path").as_string(), (folder() / "in" / "r.bin").string());
  const auto second = ok("tavo_fs_download", R"({"path":"/Download/r.bin","local_path":"in/r.bin"})");
  EXPECT_EQ(second.at("local_path").as_string(), (folder() / "in" / "r (1).bin").string());
  EXPECT_EQ(second.at("bytes").as_uint64(), 12u);
  EXPECT_EQ(test::slurp(folder() / "in" / "r (1).bin"), "remote bytes");

  test::put_file(folder() / "up.txt", "local bytes");
  const auto sent = ok("tavo_fs_upload", R"({"local_path":"up.txt","remote_path":"/Download/"})");
  EXPECT_EQ(sent.at("remote_path").as_string(), "/Download/up.txt");
  EXPECT_EQ(test::slurp(host_files() / "Download" / "up.txt"), "local bytes");
  // An existing folder without a trailing separator is asked about and receives the file.
  ok("tavo_fs_mkdir", R"({"path":"/deep/er"})");
  EXPECT_EQ(ok("tavo_fs_upload", R"({"local_path":"up.txt","remote_path":"/deep/er"})").at("remote_path").as_string(),
            "/deep/er/up.txt");
  EXPECT_EQ(ok("tavo_fs_upload", R"({"local_path":"up.txt","remote_path":"/deep/named.txt"})")
                .at("remote_path")
                .as_string(),
            "/deep/named.txt");
  struct stat st{};
  ASSERT_EQ(::stat(folder().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// A folder and a file of the transfer folder are exchanged with links that lead out of it,
// right before a transfer opens them (after the path was checked) and right after: no
// download lands outside and no upload sends the outside file.
TEST_F(FileToolsHost, LinksSwappedInDuringTransfersNeverLeadOutOfTheFolder) {
  const fs::path outside = root_ / "outside";
  fs::create_directories(outside);
  test::put_file(outside / "secret.txt", "SECRET");
  fs::create_directories(folder() / "swap");
  fs::create_symlink(outside, folder() / "swap_link");
  test::put_file(folder() / "src.txt", "plain");
  fs::create_symlink(outside / "secret.txt", folder() / "src_link");
  test::put_file(host_files() / "r.txt", "remote");
  const auto exchange = [&](std::string_view a, std::string_view b) {
    ASSERT_EQ(::renameat2(AT_FDCWD, (folder() / a).c_str(), AT_FDCWD, (folder() / b).c_str(), RENAME_EXCHANGE), 0);
  };

  enum class Moment { before_open, after_open };
  struct Case {
    bool upload;  // else a download into "swap"
    Moment at;
    std::string answer;  // "ok" or the error's code
  };
  const Case kCases[] = {
      {false, Moment::before_open, "FILESYSTEM_SCOPE_DENIED"},
      {false, Moment::after_open, "ok"},
      {true, Moment::before_open, "FILESYSTEM_SCOPE_DENIED"},
      {true, Moment::after_open, "ok"},
  };
  int downloaded = 0;
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.upload ? "an upload, " : "a download, ") +
                 (c.at == Moment::before_open ? "swapped before the open" : "swapped after the open"));
    const auto [name, link] = c.upload ? std::pair{"src.txt", "src_link"} : std::pair{"swap", "swap_link"};
    bool swapped = false;
    (c.at == Moment::before_open ? hosts_->before_open : hosts_->after_open) = [&] {
      if (swapped) return;
      exchange(name, link);
      swapped = true;
    };
    auto r = c.upload ? call("tavo_fs_upload", json::parse(R"({"local_path":"src.txt","remote_path":"/got.txt"})"))
                      : call("tavo_fs_download", json::parse(R"({"remote_path":"/r.txt","local_dir":"swap"})"));
    hosts_->before_open = hosts_->after_open = nullptr;
    EXPECT_TRUE(swapped);
    EXPECT_EQ(r ? "ok" : r.error().code, c.answer) << (r ? "" : r.error().message);
    if (swapped) exchange(name, link);  // the real file or folder under its own name again
    if (c.upload && r) EXPECT_EQ(test::slurp(host_files() / "got.txt"), "plain");
    if (!c.upload && r) ++downloaded;
  }
  // A link named in the request is refused before anything opens it.
  EXPECT_EQ(error("tavo_fs_download", R"({"remote_path":"/r.txt","local_dir":"swap_link"})").substr(0, 23),
            "FILESYSTEM_SCOPE_DENIED");
  EXPECT_EQ(error("tavo_fs_upload", R"({"local_path":"src_link","remote_path":"/got2.txt"})").substr(0, 23),
            "FILESYSTEM_SCOPE_DENIED");
  EXPECT_FALSE(fs::exists(host_files() / "got2.txt"));
  EXPECT_EQ(std::vector<std::string>{"secret.txt"}, [&] {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(outside)) names.push_back(e.path().filename().string());
    return names;
  }());
  EXPECT_EQ(test::slurp(outside / "secret.txt"), "SECRET");
  int landed = 0;
  for (const auto& e : fs::directory_iterator(folder() / "swap")) landed += e.path().filename().string().starts_with("r");
  EXPECT_EQ(landed, downloaded) << "every download that succeeded landed in the real folder";
}

TEST_F(FileToolsHost, TunnelsAreBoundedListedAndClosed) {
  std::vector<std::string> ids;
  for (int i = 0; i < 16; ++i) {
    const auto opened = ok("tavo_tunnel_open", R"({"remote_host":"127.0.0.1","remote_port":9,"ttl_secs":1000000})");
    const auto& t = opened.at("tunnel").as_object();
    const std::string id(t.at("tunnel_id").as_string());
    ASSERT_EQ(id.size(), 14u);
    EXPECT_TRUE(id.starts_with("fwd-"));
    EXPECT_FALSE(t.contains("label"));
    EXPECT_EQ(t.at("expires_at_ms").as_uint64(), t.at("created_at_ms").as_uint64() + 86'400'000u);
    ids.push_back(id);
  }
  EXPECT_EQ(error("tavo_tunnel_open", R"({"remote_host":"127.0.0.1","remote_port":9})"),
            "SESSION_LIMIT: SESSION_LIMIT: maximum concurrent local port forwards (16) reached");
  EXPECT_EQ(ok("tavo_tunnel_list", "{}").at("tunnels").as_array().size(), 16u);
  EXPECT_EQ(core::compact_json(ok("tavo_tunnel_close", R"({"tunnel_id":")" + ids[0] + R"("})")),
            R"({"closed_count":1,"ok":true})");
  EXPECT_EQ(core::compact_json(ok("tavo_tunnel_close", R"({"all":true,"tunnel_id":"x"})")),
            R"({"closed_count":15,"ok":true})");
  EXPECT_EQ(core::compact_json(ok("tavo_tunnel_list", R"({"host_id":"files-host"})")), R"({"ok":true,"tunnels":[]})");
}

TEST_F(FileToolsHost, TheHostsOwnRefusalKeepsItsCode) {
  backend_->mcp_denial = "MCP_SCOPE_DENIED: AI MCP control is disabled on this host";
  for (const auto& [tool, args] :
       {std::pair{"tavo_fs_list", "{}"}, std::pair{"tavo_fs_read_text", R"({"path":"/a"})"},
        std::pair{"tavo_fs_write_text", R"({"path":"/a","content":"x"})"}}) {
    EXPECT_EQ(error(tool, args), "MCP_SCOPE_DENIED: MCP_SCOPE_DENIED: AI MCP control is disabled on this host") << tool;
  }
}

}  // namespace
}  // namespace tavo::app::agent
