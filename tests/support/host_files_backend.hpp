#pragma once
// A host backend whose file operations work on a real folder under the filesystem scope,
// the way a device's own host does it: paths resolved by the scope, operations done
// through handles beneath the scope's anchor, downloads served from the file opened when
// they start. Everything else comes from the fake backend. For request tests and the
// transfer benchmark.

#include <filesystem>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "base/utf8.hpp"
#include "remote/server/command_exec.hpp"
#include "remote/server/fs_scope.hpp"
#include "remote/server/fs_scope_ops.hpp"
#include "support/host_fake_backend.hpp"

namespace tavo::test {

class FilesHostBackend : public FakeHostBackend {
 public:
  /// `root`: a fresh folder; the host's data directory, staging folder, and a home whose
  /// "Documents" folder is the shared root are made inside it.
  explicit FilesHostBackend(std::filesystem::path root, std::string platform = "ios")
      : root_((std::filesystem::create_directories(root), std::filesystem::canonical(root))),
        platform_(std::move(platform)) {
    for (const auto& p : {staging(), shared_root()}) std::filesystem::create_directories(p);
  }

  std::filesystem::path data_dir() const { return root_ / "data"; }
  std::filesystem::path staging() const { return data_dir() / "staging"; }
  std::filesystem::path home() const { return root_ / "home"; }
  std::filesystem::path shared_root() const { return home() / "Documents"; }

  std::string scope = "sandbox_shared";
  std::vector<std::string> installed;  // packages taken in (under `mu`)
  std::optional<std::string> tunnel_scope;  // the interface's default when empty
  std::optional<std::string> mcp_denial;    // every MCP-originated check is refused with it
  std::set<std::string> mcp_withheld;       // agent rights refused by name (`withheld_text`)
  std::string terminal_credential = "unlock-me";
  /// Runs on the commit's worker before a staged file is moved into place (set before use).
  std::function<void(const std::filesystem::path& staged)> before_move;
  /// Runs on the worker that picks a download's file, before it is opened (set before use).
  std::function<void()> before_stage;
  std::atomic<int> credential_checks{0};

  std::string tcp_tunnel_scope() override {
    auto s = locked([&] { return tunnel_scope; });
    return s ? *s : FakeHostBackend::tcp_tunnel_scope();
  }
  /// The refusal of a withheld agent right.
  static std::string withheld_text(std::string_view right) {
    return "PERM_MCP_DISABLED: " + std::string(right) + " is withheld from agents";
  }
  Result<void> check_mcp_permission(bool mcp_origin, std::string_view right) override {
    auto [denial, withheld] = locked([&] { return std::pair(mcp_denial, mcp_withheld.contains(std::string(right))); });
    if (mcp_origin && denial) return fail(*denial);
    if (mcp_origin && withheld) return fail(withheld_text(right));
    return {};
  }
  bool verify_terminal_lock_credential(std::string_view, std::string_view credential) override {
    ++credential_checks;
    return locked([&] { return credential == terminal_credential; });
  }

  srv::HostFsContext context() {
    srv::HostFsContext ctx;
    ctx.platform = platform_;
    ctx.staging_dir = staging();
    ctx.data_dir = data_dir();
    ctx.shared_root = shared_root();
    ctx.scope = locked([&] { return scope; });
    const std::string home_text = home().string();
    ctx.env = [home_text](const char* name) -> std::optional<std::string> {
      if (std::string_view(name) == "HOME") return home_text;
      return std::nullopt;
    };
    ctx.temp_dir = root_ / "tmp";
    return ctx;
  }

  std::filesystem::path staging_dir() override { return staging(); }

  Result<proto::records::RemoteFilesListing> list_remote_files(std::string_view target,
                                                               std::optional<std::string_view> path) override {
    TRY(auto p, srv::resolve_agent_file_path(context(), path, false));
    TRY(auto entries, srv::scoped_list_dir(p, !srv::is_desktop_platform(platform_)));
    return proto::records::RemoteFilesListing{std::string(target), p.resolved.current_path, p.resolved.parent_path,
                                              std::move(entries)};
  }
  Result<void> create_remote_dir(std::string_view, std::string_view path) override {
    TRY(auto p, srv::resolve_agent_file_path(context(), path, false));
    return srv::scoped_create_dir(p);
  }
  Result<void> delete_remote_file(std::string_view, std::string_view path) override {
    const auto ctx = context();
    TRY(auto p, srv::resolve_agent_file_path(ctx, path, true));
    TRY_VOID(srv::ensure_safe_delete_target(p.resolved, ctx.delete_guard()));
    return srv::scoped_delete(p);
  }
  Result<std::optional<proto::records::RemoteFileEntry>> stat_remote_file(std::string_view,
                                                                          std::string_view path) override {
    TRY(auto p, srv::resolve_agent_file_path(context(), path, false));
    return srv::scoped_stat(p);
  }
  Result<srv::StagedDownload> stage_remote_file_for_download(std::string_view, std::string_view path) override {
    if (before_stage) before_stage();
    TRY(auto p, srv::resolve_agent_file_path(context(), path, false));
    TRY(auto opened, srv::scoped_open_for_download(p));
    return srv::StagedDownload{p.resolved.host_path, std::move(opened.file_name), false,
                               std::make_shared<UniqueFd>(std::move(opened.fd))};
  }
  Result<std::string> push_staged_file_to(std::string_view, const std::filesystem::path& staged,
                                          std::string_view file_name, std::optional<std::string_view> dest) override {
    return place(staged, file_name, dest, srv::PlaceBy::copy);
  }
  Result<std::string> move_staged_file_to(std::string_view, const std::filesystem::path& staged,
                                          std::string_view file_name, std::optional<std::string_view> dest) override {
    if (before_move) before_move(staged);
    return place(staged, file_name, dest, srv::PlaceBy::move);
  }
  Result<srv::StagedInstallOutcome> install_staged_package(std::string_view, const std::filesystem::path& staged,
                                                           bool) override {
    std::lock_guard lock(mu);
    installed.push_back(staged.filename().string());
    return srv::StagedInstallOutcome{std::string("com.example.app"), "staged for PackageInstaller.Session: " +
                                                                         staged.string()};
  }

 private:
  Result<std::string> place(const std::filesystem::path& staged, std::string_view file_name,
                            std::optional<std::string_view> dest, srv::PlaceBy how) {
    const std::string_view wanted = dest ? trim_white_space(*dest) : std::string_view{};
    TRY(auto p, srv::resolve_agent_file_path(context(), wanted.empty() ? "/Download/TaVoShare" : wanted, false));
    return srv::scoped_place_file(p, staged, file_name, how);
  }

  std::filesystem::path root_;
  std::string platform_;
};

}  // namespace tavo::test
