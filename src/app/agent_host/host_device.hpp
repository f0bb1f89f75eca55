#pragma once
// HostDevice: this device as a target: its one target entry (a phone's screen, or a
// desktop's display), its apps, its clipboard, its privacy blackout and its displays. A
// part of LocalAgentHostBackend, which hands it to the host server as the target,
// clipboard and display services; it reads the settings, the pictures of the media part
// and the files part through the references it is given. On this build nothing can be
// launched, installed or resized: what cannot be done here says so, never succeeds.
//
// Every operation is safe to call from any thread: each field has its own lock or is
// atomic, and no operation holds two of the locks at once (nor one of another part's).

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "app/agent_host/host_files.hpp"
#include "app/agent_host/host_media.hpp"
#include "app/agent_host/host_settings_store.hpp"
#include "app/agent_host/host_shell_slot.hpp"
#include "remote/server/backend.hpp"

namespace tavo::app {

namespace srv = remote::server;
using proto::records::RemoteAppEntry;

class HostDevice final : public srv::TargetService, public srv::ClipboardService, public srv::DisplayService {
 public:
  struct Links {
    const HostSettingsStore& settings;
    HostMedia& media;
    HostFiles& files;
    HostShellSlot& shell;
    std::string platform;
    /// Whether hosting is paused.
    std::function<bool()> paused;
  };
  explicit HostDevice(Links links);

  /// The MCP switches of the settings as the target entry carries them, with what this
  /// platform can do and, while nothing is captured, what permission is missing.
  proto::records::McpTargetCapabilities current_mcp_capabilities();
  bool blackout_enabled() const { return blackout_enabled_.load(); }
  /// Turns the blackout off (the controllers have gone).
  void clear_blackout() { blackout_enabled_ = false; }
  std::vector<std::string> launched_packages();

  // ---- srv::TargetService ----
  std::vector<proto::records::RemoteTargetSummary> list_targets() override;
  Result<void> start_target(std::string_view target_id) override;
  Result<void> stop_target(std::string_view target_id) override;
  Result<std::string> clone_target(std::string_view, std::optional<std::string_view>) override;
  Result<std::vector<RemoteAppEntry>> list_apps(std::string_view target_id) override;
  Result<std::string> launch_app(std::string_view target_id, std::string_view package, bool flag,
                                 std::optional<std::string_view> text) override;
  Result<srv::StagedInstallOutcome> install_staged_package(std::string_view target_id,
                                                           const std::filesystem::path& staged, bool flag) override;
  Result<std::string> push_staged_file_to(std::string_view target_id, const std::filesystem::path& staged,
                                          std::string_view file_name,
                                          std::optional<std::string_view> dest_dir) override;
  Result<std::string> move_staged_file_to(std::string_view target_id, const std::filesystem::path& staged,
                                          std::string_view file_name,
                                          std::optional<std::string_view> dest_dir) override;

  // ---- srv::ClipboardService ----
  Result<void> set_blackout_keepawake(std::string_view target_id, bool on) override;
  Result<std::string> get_clipboard(std::string_view target_id) override;
  Result<void> set_clipboard(std::string_view target_id, std::string_view text) override;

  // ---- srv::DisplayService ----
  Result<srv::DisplayModes> list_display_modes(std::string_view target_id) override;
  Result<void> set_display_resolution(std::string_view, std::uint32_t, std::uint32_t) override;
  Result<std::string> create_virtual_display(std::uint32_t, std::uint32_t, std::uint32_t, bool,
                                             std::optional<std::string_view>) override;
  Result<void> remove_virtual_display(std::string_view) override;

 private:
  proto::records::RemoteTargetSummary desktop_target();

  const HostSettingsStore& settings_;
  HostMedia& media_;
  HostFiles& files_;
  HostShellSlot& shell_;
  const std::string platform_;
  const bool desktop_;
  const std::function<bool()> paused_;

  std::shared_mutex apps_mu_;
  std::vector<RemoteAppEntry> apps_;
  std::mutex launched_mu_;
  std::vector<std::string> launched_packages_;
  std::shared_mutex clipboard_mu_;
  std::string clipboard_text_;
  std::atomic<bool> blackout_enabled_{false};
};

}  // namespace tavo::app
