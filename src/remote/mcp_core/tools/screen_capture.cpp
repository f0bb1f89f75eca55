// tavo_screen_capture: a PNG of a graphical target (of a region of it, perhaps drawn on an
// earlier snapshot) with a snapshot token, optionally after waiting for the screen to
// change from a baseline. It only reads the screen and works in every control mode.

#include "remote/mcp_core/tools/screen_capture.hpp"

#include <algorithm>
#include <bit>
#include <cstdio>

#include <boost/asio/this_coro.hpp>
#include <boost/json/array.hpp>

#include "remote/client/trp_remote_client.hpp"
#include "remote/mcp_core/control_sessions.hpp"
#include "remote/mcp_core/pause_signal.hpp"
#include "remote/mcp_core/tool.hpp"
#include "remote/mcp_core/tools/capture_result.hpp"

namespace tavo::remote::mcp_core::tools {
namespace screen_capture {
namespace {

namespace asio = boost::asio;
using boost::json::array;
using boost::json::value;
using Clock = std::chrono::steady_clock;

constexpr std::uint32_t kDefaultEdge = 1'280;
constexpr std::uint64_t kMaxChangeWaitMs = 5'000;
constexpr auto kChangePoll = std::chrono::milliseconds(110);

constexpr McpArg kRect[] = {
    arg::integer("x", 0, kNoBound).required(),     arg::integer("y", 0, kNoBound).required(),
    arg::integer("width", 1, kNoBound).required(), arg::integer("height", 1, kNoBound).required(),
    arg::integer("w", 1, kNoBound).unlisted(),  // read when "width" is missing
    arg::integer("h", 1, kNoBound).unlisted(),  // read when "height" is missing
};

constexpr McpArg kArgs[] = {
    arg::host_id(),
    arg::target_id(),
    arg::integer("max_edge", 320, 2'560),
    arg::object("rect", kRect,
                "Optional region-of-interest crop {x, y, width, height} (monitor pixels by default, or parent "
                "snapshot pixels when parent_snapshot_token is set)."),
    arg::text("parent_snapshot_token", "Optional token whose snapshot coordinate space 'rect' is expressed in"),
    arg::integer("wait_change_ms", 0, 5'000),
    arg::text("baseline_snapshot_token"),
};

std::string hash_hex(std::uint64_t h) {
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(h));
  return buf;
}

double ratio(std::uint32_t a, std::uint32_t b) {
  return static_cast<double>(std::max<std::uint32_t>(a, 1)) / static_cast<double>(std::max<std::uint32_t>(b, 1));
}

asio::awaitable<McpToolOutcome> run(McpToolCall& call) {
  const auto view = capture_client_of(call.client());
  co_return co_await screen_capture_on(call.sessions, call.snapshots, *view, call.target(), call.session().epoch,
                                       call.args);
}

}  // namespace
}  // namespace screen_capture

asio::awaitable<McpToolOutcome> screen_capture_on(McpControlSessions& sessions, McpSnapshots& snapshots,
                                                  McpCaptureClient& client, const RemoteTargetSummary& target,
                                                  std::uint64_t epoch, const McpArgs& args) {
  using namespace screen_capture;
  const std::string host = client.host_id();
  const std::uint32_t edge = edge_argument(args, kDefaultEdge);
  auto rect = parse_optional_crop_rect(args);
  if (!rect) co_return std::unexpected(std::move(rect.error()));
  auto parent = args.trimmed("parent_snapshot_token");
  const std::uint64_t wait_ms = std::min(args.whole("wait_change_ms").value_or(0), kMaxChangeWaitMs);
  const auto baseline_token = copied(args.text("baseline_snapshot_token"));
  std::optional<CropRect> crop;
  if (*rect) {
    auto resolved =
        co_await resolve_capture_crop_rect(sessions, snapshots, client, target, epoch, **rect, std::move(parent));
    if (!resolved) co_return std::unexpected(std::move(resolved.error()));
    crop = *resolved;
  }
  std::optional<std::uint64_t> baseline_hash;
  if (baseline_token) {
    if (auto b = snapshots.store.get_by_token(*baseline_token, host, target.id, epoch)) baseline_hash = b->dhash64;
  }

  const auto start = Clock::now();
  auto captured = co_await capture_and_issue_snapshot(sessions, snapshots, client, target, edge, crop);
  if (!captured) co_return std::unexpected(std::move(captured.error()));
  const auto reference = baseline_hash ? baseline_hash : captured->meta.dhash64;
  std::optional<bool> changed;
  std::optional<std::uint32_t> distance;
  if (baseline_hash && captured->meta.dhash64) {
    distance = static_cast<std::uint32_t>(std::popcount(*baseline_hash ^ *captured->meta.dhash64));
    changed = *distance != 0;
  }
  if (wait_ms > 0 && changed != true) {
    changed = false;
    distance = 0;
    McpPauseWatch watch(sessions.pause_signal(), host, co_await asio::this_coro::executor);
    const auto deadline = Clock::now() + std::chrono::milliseconds(wait_ms);
    while (Clock::now() < deadline) {
      // A pause of the host ends the sleep at once; the check below then refuses.
      co_await watch.wait_until(Clock::now() + kChangePoll);
      if (auto free = sessions.require_not_paused(host); !free) co_return std::unexpected(std::move(free.error()));
      auto again = co_await capture_and_issue_snapshot(sessions, snapshots, client, target, edge, crop);
      if (!again) co_return std::unexpected(std::move(again.error()));
      captured = std::move(again);
      if (reference && captured->meta.dhash64) {
        distance = static_cast<std::uint32_t>(std::popcount(*reference ^ *captured->meta.dhash64));
        if (*distance != 0) {
          changed = true;
          break;
        }
      }
    }
  }

  const SnapshotMeta& m = captured->meta;
  boost::json::object result = snapshot_keys(m);
  result["crop_rect"] = crop_rect_json(m.crop_rect);
  result["scale"] = array{ratio(m.crop_rect.width, m.snapshot_width), ratio(m.crop_rect.height, m.snapshot_height)};
  result["frame_seq"] = m.frame_seq;
  result["dhash64_hex"] = m.dhash64 ? value(hash_hex(*m.dhash64)) : value(nullptr);
  result["waited_ms"] =
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
  attach_image(result, std::move(captured->image_base64));
  if (changed) result["changed"] = *changed;
  if (distance) result["hamming_distance"] = *distance;
  co_return McpToolSuccess{value(std::move(result)), IdemDeliveryState::Acked};
}

extern const McpTool screen_capture_tool{
    .name = "tavo_screen_capture",
    .description =
        "Captures an on-demand PNG snapshot (<= 2 MiB) of a graphical remote target, returning "
        "monitor_size, snapshot_size, crop_rect, scale, and a snapshot_token (30s fast TTL + 300s elastic "
        "dhash64 renewal).",
    .hints = {.read_only = true},
    .classes = kReadsHost,
    .args = screen_capture::kArgs,
    .resolves_host = true,
    .gate = McpGate::not_paused,
    .screen = {.headless = "target is a headless server with zero graphical display; use tavo_exec_command or "
                           "tavo_term_*"},
    .scope = "screen_capture",
    .body = screen_capture::run,
};

}  // namespace tavo::remote::mcp_core::tools
