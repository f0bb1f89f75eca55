// The tools of one family: screen captures and the display list. Both only read the
// screen (delivery "acked") and work in every control mode; every capture issues a token.

#include "remote/mcp_core/capture_tools.hpp"

#include <algorithm>
#include <bit>
#include <cstdio>

#include <boost/asio/this_coro.hpp>
#include <boost/json/array.hpp>

#include "json/fields.hpp"
#include "json/writer.hpp"
#include "remote/client/trp_remote_client.hpp"
#include "remote/mcp_core/args.hpp"
#include "remote/mcp_core/json_text.hpp"
#include "remote/mcp_core/pause_signal.hpp"
#include "remote/mcp_core/tool_bodies.hpp"

namespace tavo::remote::mcp_core {
namespace {

namespace asio = boost::asio;
using boost::json::array;
using boost::json::object;
using boost::json::value;
using Clock = std::chrono::steady_clock;

constexpr std::uint32_t kScreenDefaultEdge = 1'280;
constexpr std::uint32_t kDisplaysDefaultEdge = 640;
constexpr std::uint64_t kMaxChangeWaitMs = 5'000;
constexpr auto kChangePoll = std::chrono::milliseconds(110);

bool is_headless(const RemoteTargetSummary& target) {
  return target.capabilities.node_kind == proto::records::RemoteNodeKind::LinuxServer || target.resolution.first == 0;
}

McpStructuredError headless(std::string message) {
  return McpStructuredError::make("CAPABILITY_UNSUPPORTED", std::move(message), false, false);
}

std::uint32_t edge_argument(const value& arguments, std::uint32_t fallback) {
  const auto given = optional_u64(arguments, "max_edge");
  if (!given) return fallback;
  return static_cast<std::uint32_t>(std::clamp<std::uint64_t>(*given, kMinCaptureEdge, kMaxCaptureEdge));
}

std::string hash_hex(std::uint64_t h) {
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(h));
  return buf;
}

// The keys both tools give for a snapshot.
object snapshot_keys(const SnapshotMeta& m) {
  return object{{"ok", true},
                {"snapshot_token", m.token},
                {"epoch", m.epoch},
                {"width", m.snapshot_width},
                {"height", m.snapshot_height},
                {"monitor_width", m.monitor_width},
                {"monitor_height", m.monitor_height},
                {"monitor_size", array{m.monitor_width, m.monitor_height}},
                {"snapshot_size", array{m.snapshot_width, m.snapshot_height}}};
}

void attach_image(object& result, std::string image_base64) {
  result["mime_type"] = "image/png";
  result["image_base64"] = std::move(image_base64);
}

double ratio(std::uint32_t a, std::uint32_t b) {
  return static_cast<double>(std::max<std::uint32_t>(a, 1)) / static_cast<double>(std::max<std::uint32_t>(b, 1));
}

struct Guarded {
  McpResolvedTarget resolved;
  McpSessionTriad triad;
};

// Resolution, the pause, a graphical target and the capture permission, in this order.
asio::awaitable<McpResult<Guarded>> guard(McpToolCall& call, std::string_view headless_message) {
  auto resolved = co_await call.resolve();
  if (!resolved) co_return std::unexpected(std::move(resolved.error()));
  auto triad = call.engine.sessions().require_not_paused(resolved->client->host_id());
  if (!triad) co_return std::unexpected(std::move(triad.error()));
  if (is_headless(resolved->target)) co_return std::unexpected(headless(std::string(headless_message)));
  if (auto scope = check_target_mcp_scope(resolved->target, "screen_capture"); !scope) {
    co_return std::unexpected(std::move(scope.error()));
  }
  co_return Guarded{std::move(*resolved), *triad};
}

asio::awaitable<McpToolOutcome> screen_capture(McpToolCall& call) {
  auto guarded = co_await guard(
      call, "target is a headless server with zero graphical display; use tavo_exec_command or tavo_term_*");
  if (!guarded) co_return std::unexpected(std::move(guarded.error()));
  const auto view = capture_client_of(guarded->resolved.client);
  co_return co_await screen_capture_on(call.engine, *view, guarded->resolved.target, guarded->triad.epoch,
                                       call.arguments);
}

asio::awaitable<McpToolOutcome> capture_displays(McpToolCall& call) {
  auto guarded = co_await guard(call, "headless server has no graphical displays; use tavo_exec_command or tavo_term_*");
  if (!guarded) co_return std::unexpected(std::move(guarded.error()));
  const auto& client = guarded->resolved.client;
  const auto& target = guarded->resolved.target;
  const std::uint32_t edge = edge_argument(call.arguments, kDisplaysDefaultEdge);
  const auto* thumbnails = object_member(call.arguments, "include_thumbnails");
  const bool include_thumbnails = thumbnails && thumbnails->is_bool() && thumbnails->get_bool();

  value modes = nullptr;
  if (auto listed = co_await client::list_display_modes(*client, target.id)) {
    array choices;
    for (const auto& m : listed->modes) choices.push_back(json::write_record(m));
    modes = array{array{listed->current.first, listed->current.second},
                  array{listed->original.first, listed->original.second}, std::move(choices)};
  }
  auto captured = co_await capture_and_issue_snapshot(call.engine.sessions(), call.engine.snapshots(), client, target,
                                                      edge, std::nullopt);
  if (!captured) co_return std::unexpected(std::move(captured.error()));
  array displays;
  for (const auto& t : client->cached_targets()) {
    displays.push_back(object{{"target_id", t.id},
                              {"name", t.name},
                              {"resolution", array{t.resolution.first, t.resolution.second}},
                              {"refresh_rate", t.refresh_rate},
                              {"node_kind", json::enum_name(t.capabilities.node_kind)}});
  }
  object result = snapshot_keys(captured->meta);
  result["displays"] = std::move(displays);
  result["display_modes"] = std::move(modes);
  if (include_thumbnails) attach_image(result, std::move(captured->image_base64));
  co_return McpToolSuccess{value(std::move(result)), IdemDeliveryState::Acked};
}

constexpr McpNamedToolBody kCaptureBodies[] = {
    {"tavo_screen_capture", screen_capture},
    {"tavo_capture_displays", capture_displays},
};

}  // namespace

asio::awaitable<McpToolOutcome> screen_capture_on(McpAdapterEngine& engine, McpCaptureClient& client,
                                                  const RemoteTargetSummary& target, std::uint64_t epoch,
                                                  const value& arguments) {
  const std::string host = client.host_id();
  const std::uint32_t edge = edge_argument(arguments, kScreenDefaultEdge);
  auto rect = parse_optional_crop_rect(arguments);
  if (!rect) co_return std::unexpected(std::move(rect.error()));
  auto parent = optional_trimmed_str(arguments, "parent_snapshot_token");
  const std::uint64_t wait_ms = std::min(optional_u64(arguments, "wait_change_ms").value_or(0), kMaxChangeWaitMs);
  std::optional<std::string> baseline_token;
  if (const auto* b = object_member(arguments, "baseline_snapshot_token"); b && b->is_string()) {
    baseline_token = std::string(b->get_string());
  }
  std::optional<CropRect> crop;
  if (*rect) {
    auto resolved = co_await resolve_capture_crop_rect(engine.sessions(), engine.snapshots(), client, target, epoch,
                                                       **rect, std::move(parent));
    if (!resolved) co_return std::unexpected(std::move(resolved.error()));
    crop = *resolved;
  }
  std::optional<std::uint64_t> baseline_hash;
  if (baseline_token) {
    if (auto b = engine.snapshots().store.get_by_token(*baseline_token, host, target.id, epoch)) {
      baseline_hash = b->dhash64;
    }
  }

  const auto start = Clock::now();
  auto captured =
      co_await capture_and_issue_snapshot(engine.sessions(), engine.snapshots(), client, target, edge, crop);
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
    McpPauseWatch watch(engine.sessions().pause_signal(), host, co_await asio::this_coro::executor);
    const auto deadline = Clock::now() + std::chrono::milliseconds(wait_ms);
    while (Clock::now() < deadline) {
      // A pause of the host ends the sleep at once; the check below then refuses.
      co_await watch.wait_until(Clock::now() + kChangePoll);
      if (auto free = engine.sessions().require_not_paused(host); !free)
        co_return std::unexpected(std::move(free.error()));
      auto again =
          co_await capture_and_issue_snapshot(engine.sessions(), engine.snapshots(), client, target, edge, crop);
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
  object result = snapshot_keys(m);
  result["crop_rect"] = crop_rect_json(m.crop_rect);
  result["scale"] = array{ratio(m.crop_rect.width, m.snapshot_width), ratio(m.crop_rect.height, m.snapshot_height)};
  result["frame_seq"] = m.frame_seq;
  result["dhash64_hex"] = m.dhash64 ? value(hash_hex(*m.dhash64)) : value(nullptr);
  result["waited_ms"] = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
  attach_image(result, std::move(captured->image_base64));
  if (changed) result["changed"] = *changed;
  if (distance) result["hamming_distance"] = *distance;
  co_return McpToolSuccess{value(std::move(result)), IdemDeliveryState::Acked};
}

std::span<const McpNamedToolBody> capture_tool_bodies() { return kCaptureBodies; }

}  // namespace tavo::remote::mcp_core
