#pragma once
// How the MCP engine looks at a remote screen and keeps its tokens honest: the capture that
// issues a snapshot token, the re-verification of an older token, the crop rectangle of a
// capture and the optional capture after an input action.
//
// A capture asks the host for its own PNG first. The reply counts only when it is a PNG
// (signature, an IHDR of the reply's sizes, sides at most 16,384, at most 2 MiB; above
// 2 MiB it is asked again at 3/4 of the edge down to 320). A host that says it shares no
// screen (SCREEN_NOT_SHARED) or has no picture of its screen at its size now yet
// (CAPTURE_UNAVAILABLE, retryable) ends the capture: its stream would show the picture of
// before. Any other failure that is not a refusal falls back to the live stream: a frame of this target that arrived after the
// capture began (or is still within the freshness threshold). The live path never touches
// a subscription it finds: one of this target is waited on for up to 600 ms, one of
// another target answers CAPTURE_UNAVAILABLE (retryable); only without one does it
// subscribe for the wait and unsubscribe after. Screen content goes only into result
// fields.
//
// Every operation here is awaited at once by its caller: references stay valid for the
// call. No lock is held across a wait.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "base/result.hpp"
#include "proto/records/targets.hpp"
#include "remote/client/typed_requests.hpp"
#include "remote/mcp_core/backend_host.hpp"
#include "remote/mcp_core/control_sessions.hpp"
#include "remote/mcp_core/error.hpp"
#include "remote/mcp_core/snapshots.hpp"
#include "remote/mcp_core/tool_args.hpp"

namespace tavo::remote::frame_ws {
class LatestRemoteFrameStore;
}

namespace tavo::remote::mcp_core {

using proto::records::RemoteTargetSummary;

inline constexpr std::uint32_t kMinCaptureEdge = 320;
inline constexpr std::uint32_t kMaxCaptureEdge = 2'560;
/// The most a capture's PNG may weigh before its edge is lowered.
inline constexpr std::size_t kMaxCapturePngBytes = 2 * 1024 * 1024;
/// The largest side of a monitor or an image a capture accepts.
inline constexpr std::uint32_t kMaxCaptureSide = 16'384;

/// What a capture reads of a connected host. The real one wraps a TrpRemoteClient; tests
/// stand in canned frames and replies.
class McpCaptureClient {
 public:
  virtual ~McpCaptureClient() = default;
  virtual const std::string& host_id() const = 0;
  /// The host's own snapshot ("capture_thumbnail", mcp origin, 8 s).
  virtual boost::asio::awaitable<Result<client::PngSnapshot>> host_snapshot(std::string target_id,
                                                                           std::uint32_t max_width,
                                                                           std::optional<CropRect> crop) = 0;
  /// The target of the session's recorded stream subscription, if any.
  virtual std::optional<std::string> subscribed_target() const = 0;
  /// A subscription of `target_id` at 15 fps, no encoded codecs; the outcome is ignored.
  virtual boost::asio::awaitable<void> subscribe(std::string target_id) = 0;
  virtual boost::asio::awaitable<void> unsubscribe() = 0;
  virtual frame_ws::LatestRemoteFrameStore& frames() = 0;
  /// The live stream's frame age and p95 interval; none without a subscription or frame.
  virtual std::optional<LiveFrameStats> live_frame_stats() const = 0;
};

/// The capture view of a connected session.
std::unique_ptr<McpCaptureClient> capture_client_of(McpClient client);

/// An issued snapshot and its PNG in standard base64.
struct McpCapture {
  SnapshotMeta meta;
  std::string image_base64;
};

/// Captures `target` with the longer edge at most `max_edge` (0: no limit), of `crop`
/// (monitor pixels) when given, and issues a token (kept in the store when `store`). The
/// monitor size is remembered; a new one raises the host's epoch before the record takes
/// it. A failure changes nothing of the sessions or snapshots.
boost::asio::awaitable<McpResult<McpCapture>> capture_and_issue_snapshot_inner(
    McpControlSessions& sessions, McpSnapshots& snapshots, McpCaptureClient& client, const RemoteTargetSummary& target,
    std::uint32_t max_edge, std::optional<CropRect> crop, bool store);
/// The same, stored.
boost::asio::awaitable<McpResult<McpCapture>> capture_and_issue_snapshot(
    McpControlSessions& sessions, McpSnapshots& snapshots, McpCaptureClient& client, const RemoteTargetSummary& target,
    std::uint32_t max_edge, std::optional<CropRect> crop);
boost::asio::awaitable<McpResult<McpCapture>> capture_and_issue_snapshot(
    McpControlSessions& sessions, McpSnapshots& snapshots, const McpClient& client, const RemoteTargetSummary& target,
    std::uint32_t max_edge, std::optional<CropRect> crop);

/// A validated token's record; `renewed` when it was re-verified now.
struct ValidatedSnapshot {
  SnapshotMeta meta;
  bool renewed = false;
};

/// The check before input bound to `token`: the store's lookup (its errors unchanged);
/// within the fast window the record as it is; else a verification capture (edge 640, the
/// token's region, not stored) compared with the hash at issue: at most 5 differing bits
/// renew the token in place. Otherwise the verification capture is registered and the
/// answer is SNAPSHOT_CHANGED_SINCE_TOKEN (retryable, details with the new token and its
/// geometry) above 5 bits, or SNAPSHOT_TOKEN_EXPIRED with details {"snapshot_token": new}
/// when the renewal found the record gone. Also PAUSED_BY_HUMAN, SNAPSHOT_EXPIRED (epoch or
/// monitor size changed during verification), and the capture's errors.
boost::asio::awaitable<McpResult<ValidatedSnapshot>> validate_or_elastic_renew_snapshot(
    McpControlSessions& sessions, McpSnapshots& snapshots, McpCaptureClient& client, const RemoteTargetSummary& target,
    std::string token, std::uint64_t epoch);
boost::asio::awaitable<McpResult<ValidatedSnapshot>> validate_or_elastic_renew_snapshot(
    McpControlSessions& sessions, McpSnapshots& snapshots, const McpClient& client, const RemoteTargetSummary& target,
    std::string token, std::uint64_t epoch);

/// The capture after an input action that `args` ask for ("observe_after_ms",
/// "return_snapshot", "max_edge"): waits (at most 3,000 ms; 160 ms for "return_snapshot"
/// alone; a pause of the host ends the wait), refuses a paused host, captures the
/// baseline's region and adds the new token, its geometry, the change against the
/// baseline and on request the image to `result`. Gives the milliseconds waited (0: none
/// asked); on an error `result` is unchanged.
boost::asio::awaitable<McpResult<std::uint64_t>> apply_optional_post_observation(
    McpControlSessions& sessions, McpSnapshots& snapshots, McpCaptureClient& client, const RemoteTargetSummary& target,
    const McpArgs& args, std::optional<SnapshotMeta> baseline, boost::json::object& result);
boost::asio::awaitable<McpResult<std::uint64_t>> apply_optional_post_observation(
    McpControlSessions& sessions, McpSnapshots& snapshots, const McpClient& client, const RemoteTargetSummary& target,
    const McpArgs& args, std::optional<SnapshotMeta> baseline, boost::json::object& result);

/// "rect" of a capture's arguments: absent or null is none; else an object with
/// non-negative integers "x", "y" and positive "width" ("w") and "height" ("h"), each
/// within 32 bits.
McpResult<std::optional<CropRect>> parse_optional_crop_rect(const McpArgs& args);

/// `rect` in monitor pixels: as given, or (with a parent token) mapped from the parent
/// image's pixels through its crop and scale, rescaled when the monitor's size changed
/// since. COORD_OUT_OF_BOUNDS when the origin leaves the parent image (the size is
/// clamped to the monitor); the parent's lookup errors unchanged.
boost::asio::awaitable<McpResult<CropRect>> resolve_capture_crop_rect(McpControlSessions& sessions,
                                                                      McpSnapshots& snapshots, McpCaptureClient& client,
                                                                      const RemoteTargetSummary& target,
                                                                      std::uint64_t epoch, CropRect rect,
                                                                      std::optional<std::string> parent_token);

/// The geometry keys of a capture: "monitor_size", "snapshot_size", "crop_rect".
boost::json::value crop_rect_json(const CropRect& rect);

}  // namespace tavo::remote::mcp_core
