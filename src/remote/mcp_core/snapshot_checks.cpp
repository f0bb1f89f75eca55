// What the engine does with tokens once issued: the re-verification before input, the
// capture after an input action, and the crop rectangle of a capture (possibly drawn on an
// earlier snapshot).

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

#include <boost/asio/this_coro.hpp>
#include <boost/json/array.hpp>

#include "remote/mcp_core/pause_signal.hpp"
#include "remote/mcp_core/screen_capture.hpp"

namespace tavo::remote::mcp_core {
namespace {

namespace asio = boost::asio;
using boost::json::array;
using boost::json::object;
using Clock = std::chrono::steady_clock;

constexpr std::uint32_t kVerifyEdge = 640;
// A probe is read for its monitor size alone, so the smallest edge is enough.
constexpr std::uint32_t kProbeEdge = 320;
// Counted in bits of a 64-bit hash: a distance of 5 still renews the token, 6 reports a changed
// screen.
constexpr std::uint32_t kRenewMaxDistance = 5;
constexpr std::uint64_t kObserveMaxWaitMs = 3'000;
constexpr std::uint64_t kObserveDefaultWaitMs = 160;
constexpr std::uint32_t kObserveDefaultEdge = 1'280;

McpStructuredError check_refusal(std::string code, std::string message, bool retryable = false) {
  return McpStructuredError::make(std::move(code), std::move(message), retryable, false);
}

// The number of bits in which two hashes differ, from 0 to 64: 1100 and 1010 differ in two.
std::uint32_t hamming(std::uint64_t a, std::uint64_t b) { return static_cast<std::uint32_t>(std::popcount(a ^ b)); }

// A record of the whole monitor gives no crop, so the next capture asks for the full screen
// instead of a rectangle that happens to cover it.
std::optional<CropRect> region_of(const SnapshotMeta& meta) {
  if (meta.covers_whole_monitor()) return std::nullopt;
  return meta.crop_rect;
}

// A double to u32, clamped to its range.
std::uint32_t to_u32(double v) {
  // Written as a negation so that NaN ends here too. Both limits come before the cast, which is
  // undefined for a value outside the type's range. The cast drops the fraction, so callers round
  // or floor first.
  if (!(v > 0.0)) return 0;
  if (v >= static_cast<double>(std::numeric_limits<std::uint32_t>::max())) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(v);
}

// Stops at 0 where a plain unsigned subtraction would wrap to a huge size.
std::uint32_t sat_sub(std::uint32_t a, std::uint32_t b) { return a > b ? a - b : 0; }

// One axis of a rectangle rescaled from a monitor of `from` pixels to one of `to` pixels.
std::pair<std::uint32_t, std::uint32_t> rescale_axis(std::uint32_t pos, std::uint32_t size, std::uint32_t from,
                                                     std::uint32_t to) {
  // `from` must not be 0; resolve_capture_crop_rect checks that before it calls. From 1,920 to
  // 1,280 pixels, position 960 with size 480 becomes 640 with 320. The position is limited first,
  // and the size then gets what is left of the axis, but at least 1.
  const double r = static_cast<double>(to) / static_cast<double>(from);
  const std::uint32_t p = std::min(sat_sub(to, 1), to_u32(std::round(r * pos)));
  const std::uint32_t s = std::max<std::uint32_t>(1, std::min(sat_sub(to, p), std::max<std::uint32_t>(1, to_u32(std::round(r * size)))));
  return {p, s};
}

CropRect rescale(const CropRect& rect, std::pair<std::uint32_t, std::uint32_t> from,
                 std::pair<std::uint32_t, std::uint32_t> to) {
  const auto [x, w] = rescale_axis(rect.x, rect.width, from.first, to.first);
  const auto [y, h] = rescale_axis(rect.y, rect.height, from.second, to.second);
  return {x, y, w, h};
}

// A whole number of the rectangle within 32 bits; `alias` is read when `key` is missing.
std::optional<std::uint32_t> rect_member(const McpArgs& rect, std::string_view key, std::string_view alias = {}) {
  const auto n = rect.whole(alias.empty() ? key : rect.preferred(key, alias));
  // A number too large for 32 bits gives the same answer as a missing one, so the caller reports
  // both with one message.
  if (!n || *n > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  return static_cast<std::uint32_t>(*n);
}

asio::awaitable<std::optional<std::pair<std::uint32_t, std::uint32_t>>> probe_monitor_size(
    McpControlSessions& sessions, McpSnapshots& snapshots, McpCaptureClient& client,
    const RemoteTargetSummary& target) {
  // The image and its token are dropped, but the capture still remembers the monitor size, so a
  // later call finds it without probing. It can also raise the host's epoch.
  auto probe =
      co_await capture_and_issue_snapshot_inner(sessions, snapshots, client, target, kProbeEdge, std::nullopt, false);
  // The reason for a failed probe is lost on purpose of the return type: callers then go on with
  // the rectangle they have.
  if (!probe) co_return std::nullopt;
  co_return std::pair(probe->meta.monitor_width, probe->meta.monitor_height);
}

}  // namespace

// ---- Re-verification -----------------------------------------------------------------------

asio::awaitable<McpResult<ValidatedSnapshot>> validate_or_elastic_renew_snapshot(
    McpControlSessions& sessions, McpSnapshots& snapshots, McpCaptureClient& client, const RemoteTargetSummary& target,
    std::string token, std::uint64_t epoch) {
  auto& store = snapshots.store;
  const std::string host = client.host_id();
  auto looked = store.lookup_for_elastic_validation(token, host, target.id, epoch, store.now_ms(),
                                                    client.live_frame_stats());
  if (!looked) co_return std::unexpected(std::move(looked.error()));
  SnapshotMeta meta = std::move(looked->meta);
  // Within the fast window no capture is made, and the record goes back as the store gave it.
  if (!looked->needs_renewal) co_return ValidatedSnapshot{std::move(meta), false};
  // Measured from the issue, not from the last renewal, so renewing again and again cannot carry a
  // token past the ceiling. Tested before the capture, which would be wasted on such a token.
  if (store.now() - meta.issued_at > kSnapshotIssueCeiling) {
    co_return std::unexpected(check_refusal(
        "SNAPSHOT_TOKEN_EXPIRED",
        "snapshot_token exceeded 300s hard lifetime ceiling; call tavo_screen_capture for a fresh view"));
  }
  // Renewals compare with the image the token was issued for, so slow drift is caught.
  const auto reference = meta.issued_dhash64 ? meta.issued_dhash64 : meta.dhash64;
  // The same region as the token's, since hashes of different regions cannot be compared. It is
  // not stored yet: the agent learns of this token only in the two answers below that insert it.
  auto verified = co_await capture_and_issue_snapshot_inner(sessions, snapshots, client, target, kVerifyEdge,
                                                            region_of(meta), false);
  if (!verified) co_return std::unexpected(std::move(verified.error()));
  const SnapshotMeta& fresh = verified->meta;

  // Read again after the capture, because a human can pause the host, or the epoch can move, while
  // this coroutine waits. The values from before the wait prove nothing here.
  const auto triad = sessions.effective_triad_and_lease(host, false).first;
  if (triad.paused) {
    co_return std::unexpected(
        check_refusal("PAUSED_BY_HUMAN", "human user paused AI operation during snapshot verification"));
  }
  // The verification capture can itself raise the epoch when it meets a new monitor size.
  // Coordinates chosen on the old image would then point elsewhere, so this comes before any
  // comparison of hashes.
  if (triad.epoch != epoch || fresh.monitor_width != meta.monitor_width || fresh.monitor_height != meta.monitor_height) {
    co_return std::unexpected(check_refusal("SNAPSHOT_EXPIRED",
                                      "display resolution or session epoch changed during snapshot verification; call "
                                      "tavo_screen_capture for a fresh view"));
  }
  if (!fresh.dhash64 || !reference) {
    co_return std::unexpected(check_refusal("SNAPSHOT_TOKEN_EXPIRED",
                                      "snapshot_token exceeded 30s TTL and verification frame produced no perceptual "
                                      "hash; call tavo_screen_capture"));
  }
  const std::uint32_t distance = hamming(*reference, *fresh.dhash64);
  if (distance <= kRenewMaxDistance) {
    // The token keeps its name and the agent notices nothing. The store can still answer with
    // nothing, as the record may have gone during the capture.
    if (auto renewed = store.renew_in_place(meta.token, host, target.id, triad.epoch, fresh.dhash64)) {
      co_return ValidatedSnapshot{std::move(*renewed), true};
    }
    // The record went meanwhile: the screen is unchanged, the agent gets the fresh token.
    store.insert(fresh);
    co_return std::unexpected(
        check_refusal("SNAPSHOT_TOKEN_EXPIRED",
                "snapshot_token exceeded TTL and cannot be perceptually renewed; call tavo_screen_capture for a fresh "
                "view")
            .with_details(object{{"snapshot_token", fresh.token}}));
  }
  // Inserted before the answer names it, so that the agent can use the new token at once. The
  // geometry goes along because coordinates have to be read against the new image.
  store.insert(fresh);
  co_return std::unexpected(
      check_refusal("SNAPSHOT_CHANGED_SINCE_TOKEN",
              "screen changed perceptually since snapshot_token '" + meta.token +
                  "' was captured (dhash64 hamming_distance=" + std::to_string(distance) + " > " +
                  std::to_string(kRenewMaxDistance) + "); inspect or retry with the new snapshot_token",
              true)
          .with_details(object{{"previous_snapshot_token", meta.token},
                               {"snapshot_token", fresh.token},
                               {"hamming_distance", distance},
                               {"snapshot_size", array{fresh.snapshot_width, fresh.snapshot_height}},
                               {"monitor_size", array{fresh.monitor_width, fresh.monitor_height}},
                               {"crop_rect", crop_rect_json(fresh.crop_rect)}}));
}

asio::awaitable<McpResult<ValidatedSnapshot>> validate_or_elastic_renew_snapshot(
    McpControlSessions& sessions, McpSnapshots& snapshots, const McpClient& client, const RemoteTargetSummary& target,
    std::string token, std::uint64_t epoch) {
  // The view has to outlive the awaited call, which holds only a reference to it.
  const auto view = capture_client_of(client);
  co_return co_await validate_or_elastic_renew_snapshot(sessions, snapshots, *view, target, std::move(token), epoch);
}

// ---- Observation after an action -----------------------------------------------------------

asio::awaitable<McpResult<std::uint64_t>> apply_optional_post_observation(
    McpControlSessions& sessions, McpSnapshots& snapshots, McpCaptureClient& client, const RemoteTargetSummary& target,
    const McpArgs& args, std::optional<SnapshotMeta> baseline, object& result) {
  const auto observe_after = args.whole("observe_after_ms");
  const bool return_snapshot = args.flag("return_snapshot") == true;
  const auto max_edge_arg = args.whole("max_edge");
  // "max_edge" alone asks for nothing. An "observe_after_ms" of 0 does: it skips the wait but
  // still captures.
  if (!observe_after && !return_snapshot) co_return std::uint64_t{0};

  const std::string host = client.host_id();
  // A request of 10,000 ms waits 3,000. The result reports this planned wait, not a measured one.
  const std::uint64_t wait_ms = observe_after ? std::min(*observe_after, kObserveMaxWaitMs) : kObserveDefaultWaitMs;
  if (wait_ms > 0) {
    // The human's pause ends the wait at once; the check below then refuses.
    McpPauseWatch watch(sessions.pause_signal(), host, co_await asio::this_coro::executor);
    // The loop tests both conditions again after each wake-up, so a wake-up without a pause goes
    // back to waiting until the same deadline.
    const auto deadline = Clock::now() + std::chrono::milliseconds(wait_ms);
    while (Clock::now() < deadline && !sessions.triad_for(host).paused) co_await watch.wait_until(deadline);
  }
  // Asked even when there was no wait, and before the capture, so a paused host is not captured
  // for the agent.
  if (auto free = sessions.require_not_paused(host); !free) co_return std::unexpected(std::move(free.error()));

  std::uint32_t edge = kObserveDefaultEdge;
  if (max_edge_arg) {
    // A request of 100 becomes 320 and one of 5,000 becomes 2,560. 0 becomes 320 as well, so it
    // does not mean "no limit" here.
    edge = static_cast<std::uint32_t>(std::clamp<std::uint64_t>(*max_edge_arg, kMinCaptureEdge, kMaxCaptureEdge));
  } else if (baseline) {
    // Keeps the new image near the baseline's scale: a baseline of 1280x720 asks for 1,280, one of
    // 200x100 for 320.
    edge = std::clamp(std::max(baseline->snapshot_width, baseline->snapshot_height), kMinCaptureEdge, kMaxCaptureEdge);
  }
  auto captured = co_await capture_and_issue_snapshot(sessions, snapshots, client, target, edge,
                                                      baseline ? region_of(*baseline) : std::nullopt);
  if (!captured) co_return std::unexpected(std::move(captured.error()));
  const SnapshotMeta& fresh = captured->meta;
  // The first write to `result`. Every failure has returned by now, which is what keeps `result`
  // unchanged on an error.
  result["next_snapshot_token"] = fresh.token;
  result["snapshot_width"] = fresh.snapshot_width;
  result["snapshot_height"] = fresh.snapshot_height;
  result["monitor_size"] = array{fresh.monitor_width, fresh.monitor_height};
  result["crop_rect"] = crop_rect_json(fresh.crop_rect);
  if (baseline && baseline->dhash64 && fresh.dhash64) {
    const auto distance = hamming(*baseline->dhash64, *fresh.dhash64);
    // Stricter than the renewal: a single differing bit already counts as changed. When a hash is
    // missing, the key says "captured" if a snapshot was asked for and is left out otherwise.
    result["screen_changed"] = distance == 0 ? "unchanged" : "changed";
    result["hamming_distance"] = distance;
  } else if (return_snapshot) {
    result["screen_changed"] = "captured";
  }
  if (return_snapshot) {
    result["mime_type"] = "image/png";
    result["image_base64"] = std::move(captured->image_base64);
  }
  co_return wait_ms;
}

asio::awaitable<McpResult<std::uint64_t>> apply_optional_post_observation(
    McpControlSessions& sessions, McpSnapshots& snapshots, const McpClient& client, const RemoteTargetSummary& target,
    const McpArgs& args, std::optional<SnapshotMeta> baseline, object& result) {
  const auto view = capture_client_of(client);
  co_return co_await apply_optional_post_observation(sessions, snapshots, *view, target, args, std::move(baseline),
                                                     result);
}

// ---- Crop rectangles ---------------------------------------------------------------------

McpResult<std::optional<CropRect>> parse_optional_crop_rect(const McpArgs& args) {
  const auto* given = args.member("rect");
  if (!given || given->is_null()) return std::nullopt;
  // Null was taken as absent above; any other value that is not an object is an error rather than
  // a capture of the whole screen.
  if (!given->is_object()) return std::unexpected(invalid_argument("rect must be an object { x, y, width, height } in monitor pixels"));
  const McpArgs rect = args.within("rect", *given);
  const auto x = rect_member(rect, "x");
  if (!x) return std::unexpected(invalid_argument("rect.x must be a non-negative integer"));
  const auto y = rect_member(rect, "y");
  if (!y) return std::unexpected(invalid_argument("rect.y must be a non-negative integer"));
  const auto width = rect_member(rect, "width", "w");
  // Missing, too large and 0 share this answer. The rectangle is not compared with a monitor here,
  // as its size may not be known yet.
  if (!width || *width == 0) return std::unexpected(invalid_argument("rect.width must be > 0"));
  const auto height = rect_member(rect, "height", "h");
  if (!height || *height == 0) return std::unexpected(invalid_argument("rect.height must be > 0"));
  return CropRect{*x, *y, *width, *height};
}

asio::awaitable<McpResult<CropRect>> resolve_capture_crop_rect(McpControlSessions& sessions, McpSnapshots& snapshots,
                                                               McpCaptureClient& client,
                                                               const RemoteTargetSummary& target, std::uint64_t epoch,
                                                               CropRect rect, std::optional<std::string> parent_token) {
  const std::string host = client.host_id();
  const auto remembered = snapshots.captured_monitor_size(host, target.id);
  if (!parent_token) {
    // Once a capture has shown the monitor's size, the rectangle is taken as monitor pixels. Only
    // before that may it have been drawn on the listed resolution.
    if (remembered) co_return rect;
    const auto [rw, rh] = target.resolution;
    // A listed size of 0 gives no scale, and rescale would divide by it.
    if (rw == 0 || rh == 0) co_return rect;
    const auto seen = co_await probe_monitor_size(sessions, snapshots, client, target);
    if (!seen || *seen == target.resolution) co_return rect;
    const auto reach = [](std::uint32_t a, std::uint32_t b) {
      // Added in 64 bits, since 4,294,967,290 + 10 would wrap to 4 in 32 bits and seem to fit the
      // screen.
      return std::min<std::uint64_t>(std::uint64_t{a} + b, std::numeric_limits<std::uint32_t>::max());
    };
    // A rectangle that reaches beyond the listed resolution cannot have been drawn on it, so it
    // stays as given. One that fits is scaled: listed 1280x720 and seen 2560x1440, (100, 100, 200,
    // 100) becomes (200, 200, 400, 200).
    if (reach(rect.x, rect.width) > rw || reach(rect.y, rect.height) > rh) co_return rect;
    co_return rescale(rect, target.resolution, *seen);
  }

  // `needs_renewal` is not read: the parent serves only as a map from image to monitor pixels, and
  // its geometry holds even when the picture is no longer fresh.
  auto looked = snapshots.store.lookup_for_elastic_validation(*parent_token, host, target.id, epoch,
                                                              snapshots.store.now_ms(), std::nullopt);
  if (!looked) co_return std::unexpected(std::move(looked.error()));
  const SnapshotMeta& parent = looked->meta;
  // This also rules out a parent image with a side of 0, because no origin is below 0; `axis` can
  // then divide by the image size.
  if (rect.x >= parent.snapshot_width || rect.y >= parent.snapshot_height) {
    co_return std::unexpected(McpStructuredError::make(
        "COORD_OUT_OF_BOUNDS",
        "rect origin (" + std::to_string(rect.x) + ", " + std::to_string(rect.y) +
            ") falls outside parent_snapshot_token '" + *parent_token + "' dimensions " +
            std::to_string(parent.snapshot_width) + "x" + std::to_string(parent.snapshot_height),
        false, false));
  }
  const auto axis = [](std::uint32_t pos, std::uint32_t size, std::uint32_t crop_pos, std::uint32_t crop_size,
                       std::uint32_t image, std::uint32_t monitor) {
    // With a crop at 400, 800 wide, shown in an image 400 wide, the scale is 2: position 100 with
    // size 50 becomes 600 with 100. The origin is rounded down and the size to the nearest pixel,
    // at least 1 and at most what the monitor has left.
    const double s = static_cast<double>(std::max<std::uint32_t>(crop_size, 1)) / static_cast<double>(image);
    const double scaled = s * pos;
    const std::uint32_t p = to_u32(std::floor(scaled + crop_pos));
    const std::uint32_t n = std::max<std::uint32_t>(
        1, std::min(sat_sub(monitor, p), std::max<std::uint32_t>(1, to_u32(std::round(s * size)))));
    return std::pair(p, n);
  };
  const auto [x, w] = axis(rect.x, rect.width, parent.crop_rect.x, parent.crop_rect.width, parent.snapshot_width,
                           parent.monitor_width);
  const auto [y, h] = axis(rect.y, rect.height, parent.crop_rect.y, parent.crop_rect.height, parent.snapshot_height,
                           parent.monitor_height);
  const CropRect mapped{x, y, w, h};
  const std::pair monitor(parent.monitor_width, parent.monitor_height);
  std::optional<std::pair<std::uint32_t, std::uint32_t>> now = remembered;
  // A probe is made only when no size is remembered and the parent has no hash; otherwise the
  // parent's own monitor size stands.
  if (!now && !parent.dhash64) now = co_await probe_monitor_size(sessions, snapshots, client, target);
  // Scaled a second time when the monitor has another size now than in the parent's record. A
  // recorded side of 0 is left out, as it would be the divisor.
  if (now && *now != monitor && monitor.first != 0 && monitor.second != 0) co_return rescale(mapped, monitor, *now);
  co_return mapped;
}

}  // namespace tavo::remote::mcp_core
