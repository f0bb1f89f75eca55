#include "remote/client/typed_requests.hpp"

#include <algorithm>

#include "base/uuid.hpp"
#include "remote/client/reply_match.hpp"
#include "remote/frame_ws/input_send.hpp"

namespace tavo::remote::client {

namespace pm = proto::messages;
using detail::call_expecting;

asio::awaitable<Result<std::string>> get_clipboard(TrpRemoteClient& client, std::string target_id,
                                                   bool mcp_origin) {
  pm::TrpRpcRequest request = pm::req::GetClipboard{std::move(target_id), mcp_origin};
  TRY_CO(auto reply, co_await call_expecting<pm::evt::ClipboardData>(client, std::move(request), 5,
                                                                       "unexpected GetClipboard reply: "));
  co_return std::move(reply.text);
}

asio::awaitable<Result<void>> set_clipboard(TrpRemoteClient& client, std::string target_id, std::string text,
                                            bool mcp_origin) {
  pm::TrpRpcRequest request = pm::req::SetClipboard{std::move(target_id), std::move(text), mcp_origin};
  TRY_CO_VOID(co_await call_expecting<pm::evt::ActionOk>(client, std::move(request), 5,
                                                         "unexpected SetClipboard reply: "));
  co_return Result<void>{};
}

asio::awaitable<Result<std::string>> send_key_combo(TrpRemoteClient& client, std::string target_id,
                                                    std::string combo, bool mcp_origin) {
  pm::TrpRpcRequest request = pm::req::SendKeyCombo{std::move(target_id), std::move(combo), mcp_origin};
  TRY_CO(auto reply, co_await call_expecting<pm::evt::ActionOk>(client, std::move(request), 5,
                                                                  "unexpected SendKeyCombo reply: "));
  co_return std::move(reply.detail);
}

asio::awaitable<Result<UiTree>> inspect_ui_tree(TrpRemoteClient& client, std::string target_id,
                                                std::uint8_t max_depth, std::uint16_t max_nodes,
                                                bool clickable_only, bool mcp_origin) {
  pm::TrpRpcRequest request =
      pm::req::InspectUiTree{std::move(target_id), max_depth, max_nodes, clickable_only, mcp_origin};
  TRY_CO(auto reply, co_await call_expecting<pm::evt::UiTreeSnapshot>(client, std::move(request), 8,
                                                                        "unexpected InspectUiTree reply: "));
  UiTree tree;
  tree.root_window = std::move(reply.root_window);
  tree.nodes = std::move(reply.nodes);
  tree.monitor_width = reply.monitor_width;
  tree.monitor_height = reply.monitor_height;
  tree.truncated = reply.truncated;
  co_return tree;
}

asio::awaitable<Result<std::vector<proto::records::RemoteTargetSummary>>> refresh_targets(
    TrpRemoteClient& client) {
  // The reader has replaced the cached list with this answer before handing it over.
  pm::TrpRpcRequest request = pm::req::ListTargets{};
  TRY_CO(auto reply, co_await call_expecting<pm::evt::TargetsSnapshot>(client, std::move(request), 10,
                                                                         "unexpected response: "));
  co_return std::move(reply.targets);
}

asio::awaitable<Result<std::vector<proto::records::RemoteAppEntry>>> list_apps(TrpRemoteClient& client,
                                                                               std::string target_id) {
  pm::TrpRpcRequest request = pm::req::ListApps{std::move(target_id)};
  TRY_CO(auto reply, co_await call_expecting<pm::evt::AppsList>(client, std::move(request), 30,
                                                                  "unexpected response: "));
  co_return std::move(reply.apps);
}

asio::awaitable<Result<void>> launch_app(TrpRemoteClient& client, std::string target_id, std::string package_name,
                                         bool auto_start, std::optional<std::string> orientation) {
  pm::TrpRpcRequest request =
      pm::req::LaunchApp{std::move(target_id), std::move(package_name), auto_start, std::move(orientation)};
  TRY_CO_VOID(co_await client.call_rpc(std::move(request), 75));
  co_return Result<void>{};
}

asio::awaitable<Result<void>> ensure_app_ready(TrpRemoteClient& client, std::string target_id,
                                               std::string package_name, std::optional<std::string> orientation) {
  pm::TrpRpcRequest request =
      pm::req::EnsureAppReady{std::move(target_id), std::move(package_name), std::move(orientation)};
  TRY_CO_VOID(co_await client.call_rpc(std::move(request), 90));
  co_return Result<void>{};
}

std::uint64_t exec_command_timeout_secs(std::optional<std::uint64_t> timeout_ms) {
  if (!timeout_ms) return 38;
  return std::clamp<std::uint64_t>(*timeout_ms / 1000, 2, 302) + 8;
}

asio::awaitable<Result<CommandOutcome>> exec_command_ext(TrpRemoteClient& client, pm::req::ExecCommand command) {
  const std::uint64_t wait = exec_command_timeout_secs(command.timeout_ms);
  command.req_tag = uuid_simple(random_uuid_v4());
  pm::TrpRpcRequest request = std::move(command);
  TRY_CO(auto reply, co_await call_expecting<pm::evt::ExecCommandResult>(client, std::move(request), wait,
                                                                           "unexpected exec_command reply: "));
  CommandOutcome out;
  out.stdout_text = std::move(reply.stdout_text);
  out.stderr_text = std::move(reply.stderr_text);
  out.exit_code = reply.exit_code;
  out.duration_ms = reply.duration_ms;
  out.timed_out = reply.timed_out;
  out.truncated = reply.truncated;
  co_return out;
}

asio::awaitable<Result<DisplayModeList>> list_display_modes(TrpRemoteClient& client, std::string target_id) {
  pm::TrpRpcRequest request = pm::req::ListDisplayModes{std::move(target_id)};
  TRY_CO(auto reply, co_await call_expecting<pm::evt::DisplayModes>(client, std::move(request), 6,
                                                                      "unexpected display modes reply: "));
  DisplayModeList out;
  out.current = reply.current;
  out.original = reply.original;
  out.modes = std::move(reply.modes);
  co_return out;
}

asio::awaitable<Result<proto::records::RemoteSystemTelemetry>> get_system_telemetry(TrpRemoteClient& client,
                                                                                   std::string target_id) {
  pm::TrpRpcRequest request = pm::req::GetSystemTelemetry{std::move(target_id)};
  TRY_CO(auto reply, co_await call_expecting<pm::evt::SystemTelemetry>(
                         client, std::move(request), client.timings().system_telemetry, "unexpected telemetry reply: "));
  co_return std::move(reply.telemetry);
}

asio::awaitable<Result<void>> sign_out_host_account(TrpRemoteClient& client) {
  pm::TrpRpcRequest request = pm::req::SignOutHostAccount{};
  TRY_CO_VOID(co_await call_expecting<pm::evt::ActionOk>(client, std::move(request), 8,
                                                         "unexpected signout reply: "));
  co_return Result<void>{};
}

asio::awaitable<Result<PngSnapshot>> capture_snapshot_png_ex(TrpRemoteClient& client, std::string target_id,
                                                             std::uint32_t max_width,
                                                             std::optional<proto::records::CropRect> crop,
                                                             bool mcp_origin) {
  pm::TrpRpcRequest request = pm::req::CaptureThumbnail{std::move(target_id), max_width, crop, mcp_origin};
  TRY_CO(auto reply, co_await call_expecting<pm::evt::ThumbnailFrame>(client, std::move(request), 8,
                                                                        "unexpected CaptureThumbnail reply: "));
  client.media().frame_store()->record_arrival_now();
  PngSnapshot out;
  out.dhash64 = reply.dhash64;
  out.png_base64 = std::move(reply.png_base64);
  out.width = reply.width;
  out.height = reply.height;
  out.source_width = reply.source_width != 0 ? reply.source_width : reply.width;
  out.source_height = reply.source_height != 0 ? reply.source_height : reply.height;
  out.frame_seq = reply.frame_seq;
  co_return out;
}

std::optional<std::pair<std::uint64_t, std::string>> pushed_clipboard_since(const TrpRemoteClient& client,
                                                                            std::uint64_t since) {
  auto [stamp, text] = client.pushed_clipboard();
  if (stamp <= since || text.empty()) return std::nullopt;
  return std::pair{stamp, std::move(text)};
}

asio::awaitable<void> release_remote_modifiers(TrpRemoteClient& client, std::string target_id) {
  if (!client.is_connected()) co_return;
  frame_ws::release_held_inputs_now(client, client.held_inputs());
  const proto::wire::TrpInputPacket release_all{proto::wire::TrpInputPacket::ReleaseHeld{}};
  (void)frame_ws::send_input_now(client, release_all);
  // The host may not answer; the release above has already gone out.
  auto combo = co_await send_key_combo(client, std::move(target_id), "release_all_modifiers");
  (void)combo;
}

}  // namespace tavo::remote::client
