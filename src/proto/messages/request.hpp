#pragma once
// A controller-to-host request of the remote protocol: one of fifty alternatives, in the
// fixed order of their indices. On the wire: {"method": tag, "params": record}, no
// "params" for the three unit alternatives, and "req_id" when sent through a session's
// request call.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include <boost/json/fwd.hpp>

#include "base/out_of_line_variant.hpp"
#include "proto/messages/device_terminal_params.hpp"
#include "proto/messages/file_screen_params.hpp"
#include "proto/messages/request_policy.hpp"
#include "proto/messages/session_target_params.hpp"
#include "proto/messages/terminal_tunnel_params.hpp"

namespace tavo::proto::messages {

using TrpRpcRequest = OutOfLineVariant<
    req::Hello, req::SubmitAuth, req::ListTargets, req::StartTarget, req::StopTarget,
    req::CloneTarget, req::SubscribeStream, req::UnsubscribeStream, req::ListApps,
    req::LaunchApp, req::EnsureAppReady, req::UploadPackageInit, req::UploadPackageChunk,
    req::UploadPackageCommit,
    // 14
    req::ListFiles, req::CreateDir, req::DeleteFile, req::StatFile, req::DownloadFileInit,
    req::DownloadFileChunk, req::DownloadFileClose, req::SetBlackoutKeepAwake,
    req::GetClipboard, req::SetClipboard, req::CaptureThumbnail, req::InspectUiTree,
    req::SetStreamQuality,
    // 27
    req::SendKeyCombo, req::SetAutoClipboard, req::SetCursorCapture, req::SignOutHostAccount,
    req::ListDisplayModes, req::SetDisplayResolution, req::CreateVirtualDisplay,
    req::RemoveVirtualDisplay, req::CheckTerminalEnvironment, req::VerifyTerminalAccess,
    req::OpenLocalTerminalCoView, req::ListTerminals, req::OpenTerminal,
    // 40
    req::AttachTerminal, req::DetachTerminal, req::RenameTerminal, req::CloseTerminal,
    req::ExecCommand, req::GetSystemTelemetry, req::OpenLoopbackTunnel,
    req::LoopbackTunnelWrite, req::CloseLoopbackTunnel, req::OpenTcpTunnel>;

inline constexpr std::size_t kRequestCount = std::variant_size_v<TrpRpcRequest>;
static_assert(kRequestCount == 50);

/// The wire tags ("method") of the fifty alternatives, by index.
inline constexpr auto kRequestMethods = []<std::size_t... I>(std::index_sequence<I...>) {
  return std::array<std::string_view, sizeof...(I)>{
      std::variant_alternative_t<I, TrpRpcRequest>::method...};
}(std::make_index_sequence<kRequestCount>{});

/// The alternative names of the fifty alternatives ("StopTarget"), by index.
inline constexpr auto kRequestVariantNames = []<std::size_t... I>(std::index_sequence<I...>) {
  return std::array<std::string_view, sizeof...(I)>{
      std::variant_alternative_t<I, TrpRpcRequest>::variant_name...};
}(std::make_index_sequence<kRequestCount>{});

/// What the host asks of each of the fifty alternatives, by index: family, scope, gate.
inline constexpr auto kRequestPolicies = []<std::size_t... I>(std::index_sequence<I...>) {
  return std::array<RequestPolicy, sizeof...(I)>{std::variant_alternative_t<I, TrpRpcRequest>::policy...};
}(std::make_index_sequence<kRequestCount>{});

/// The wire tag of the request ("stop_target").
inline std::string_view request_method(const TrpRpcRequest& request) {
  return kRequestMethods[request.index()];
}

/// The alternative name of the request ("StopTarget").
inline std::string_view request_variant_name(const TrpRpcRequest& request) {
  return kRequestVariantNames[request.index()];
}

/// What the host asks of the request.
inline const RequestPolicy& request_policy(const TrpRpcRequest& request) { return kRequestPolicies[request.index()]; }

/// A session's request ids: 0 for its first request, then 1, 2, ... Each id is taken
/// before its request is written, so one that fails to write leaves a gap. Safe to use
/// from several tasks at once; no two takes return the same id.
class RequestIdCounter {
 public:
  std::uint64_t take() { return next_.fetch_add(1, std::memory_order_seq_cst); }

 private:
  std::atomic<std::uint64_t> next_{0};
};

/// Appends the compact plain form to `out`: "method" then "params", each record's keys in
/// declared order; no "req_id". Used for hello and submit_auth. Never fails.
void write_request_text(const TrpRpcRequest& request, std::string& out);

/// The plain form as a new string.
std::string write_request_text(const TrpRpcRequest& request);

/// The tree form: an object with "method" and, for struct alternatives, "params"; every
/// object's keys in ascending byte order; no "req_id". Never fails.
boost::json::object write_request_value(const TrpRpcRequest& request);

/// The numbered form sent by a session's request call: the tree form with "req_id"
/// added, written as compact text ("method", "params", "req_id", nested keys sorted).
std::string write_numbered_request(const TrpRpcRequest& request, std::uint64_t req_id);

/// The numbered text of a file chunk around its data: `head`, then the chunk's
/// `data_base64` as it is, then `tail` make exactly write_numbered_request's text, so the
/// megabytes of data are sealed from where they are instead of being copied into a text
/// first. Nothing when the data would need escapes (it is not base64 then).
struct RequestTextParts {
  std::string head;
  std::string tail;
};
std::optional<RequestTextParts> write_upload_chunk_request_parts(const req::UploadPackageChunk& chunk,
                                                                 std::uint64_t req_id);

}  // namespace tavo::proto::messages
