#pragma once
// A host-to-controller message of the remote protocol: one of thirty events, in the fixed
// order of their indices. On the wire: {"event": tag, "data": record}, plus "req_id" on a
// reply to a numbered request.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include <boost/json/fwd.hpp>

#include "base/out_of_line_variant.hpp"
#include "base/result.hpp"
#include "proto/messages/file_events.hpp"
#include "proto/messages/session_events.hpp"
#include "proto/messages/target_events.hpp"
#include "proto/messages/terminal_tunnel_events.hpp"

namespace tavo::proto::messages {

using TrpRpcMessage = OutOfLineVariant<
    evt::Welcome, evt::AuthPending, evt::TargetsSnapshot, evt::AppsList,
    evt::AppLaunchProgress, evt::UploadReady, evt::UploadAck, evt::InstallStatus,
    evt::ActionOk, evt::ClipboardData, evt::ThumbnailFrame, evt::UiTreeSnapshot,
    evt::FilesList, evt::DownloadReady, evt::DownloadChunk, evt::DisplayModes,
    evt::TerminalEnvironment, evt::TerminalAccessResult, evt::TerminalAttached,
    evt::TerminalsSnapshot, evt::TerminalExited, evt::ExecCommandResult,
    evt::SystemTelemetry, evt::LoopbackTunnelOpened, evt::LoopbackTunnelData,
    evt::LoopbackTunnelClosed, evt::FileStat, evt::TcpTunnelOpened, evt::SessionKicked,
    evt::Error>;

inline constexpr std::size_t kEventCount = std::variant_size_v<TrpRpcMessage>;
static_assert(kEventCount == 30);

/// The wire tags ("event") of the thirty variants, by index.
inline constexpr auto kEventTags = []<std::size_t... I>(std::index_sequence<I...>) {
  return std::array<std::string_view, sizeof...(I)>{
      std::variant_alternative_t<I, TrpRpcMessage>::event...};
}(std::make_index_sequence<kEventCount>{});

/// The variant names of the thirty variants ("TargetsSnapshot"), by index.
inline constexpr auto kEventVariantNames = []<std::size_t... I>(std::index_sequence<I...>) {
  return std::array<std::string_view, sizeof...(I)>{
      std::variant_alternative_t<I, TrpRpcMessage>::variant_name...};
}(std::make_index_sequence<kEventCount>{});

/// The wire tag of the message ("targets_snapshot").
inline std::string_view event_tag(const TrpRpcMessage& message) {
  return kEventTags[message.index()];
}

/// The variant name of the message ("TargetsSnapshot").
inline std::string_view event_variant_name(const TrpRpcMessage& message) {
  return kEventVariantNames[message.index()];
}

/// Appends the plain form to `out`: "event", then "data" with the keys in declared
/// order, compact, no "req_id". Used for pushes and for replies without a request id.
void write_event_text(const TrpRpcMessage& message, std::string& out);

/// The plain form as a new string (started with room for 128 bytes).
std::string write_event_text(const TrpRpcMessage& message);

/// The tree form: an object with "data" and "event", every object's keys in ascending
/// byte order; no "req_id".
boost::json::object write_event_value(const TrpRpcMessage& message);

/// The host's reply writer: with a request id, the tree form with "req_id" added, written
/// compact ("data", "event", "req_id", nested keys sorted); without one, the plain form.
/// An error carries the JSON writer's text; no partial text is returned.
Result<std::string> serialize_rpc_reply(const TrpRpcMessage& message,
                                        std::optional<std::uint64_t> req_id);

/// The numbered reply of a download chunk, in two parts around its base64 text (which
/// needs no escaping): kDownloadChunkReplyHead, the text, then the tail appended here.
/// Together, the bytes serialize_rpc_reply gives for the same chunk and request id, so a
/// host encodes a chunk straight into its reply. `chunk.data_base64` is not read.
inline constexpr std::string_view kDownloadChunkReplyHead = R"({"data":{"data_base64":")";
void append_download_chunk_reply_tail(std::string& out, const evt::DownloadChunk& chunk, std::uint64_t req_id);

}  // namespace tavo::proto::messages
