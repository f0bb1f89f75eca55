// Requests on the host's targets, stream, apps, clipboard, displays and device.

#include <algorithm>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "proto/records/enums.hpp"
#include "remote/video/frame_image.hpp"
#include "remote/server/request_arms.hpp"
#include "remote/ws/base64.hpp"

namespace tavo::remote::server {
namespace {

namespace rec = proto::records;
using boost::asio::awaitable;

std::string_view preset_display_name(rec::StreamQualityPreset p) {
  switch (p) {
    case rec::StreamQualityPreset::Auto: return "Auto";
    case rec::StreamQualityPreset::Original: return "Original";
    case rec::StreamQualityPreset::Ultra: return "Ultra";
    case rec::StreamQualityPreset::Balanced: return "Balanced";
    case rec::StreamQualityPreset::Smooth: return "Smooth";
    case rec::StreamQualityPreset::Low: return "Low";
    case rec::StreamQualityPreset::UltraLow: return "UltraLow";
  }
  return "Auto";
}

msg::TrpRpcMessage targets_snapshot(RemoteHostBackend& b) { return msg::evt::TargetsSnapshot{b.list_targets()}; }

// A blocking target operation followed by the target list.
template <class Fn>
awaitable<Replies> then_targets(const OperationCtx& ctx, Fn fn, std::string_view failure_code) {
  auto done = co_await blocking_task(std::move(fn));
  if (!done) co_return one(error_of("internal", done.error()));
  if (!*done) co_return one(error_of(failure_code, done->error()));
  co_return one(targets_snapshot(ctx.backend()));
}

void refresh_stream(RemoteHostBackend& b, std::string_view target, std::uint32_t fps) {
  b.wake_capture(target, fps);
  if (auto n = b.frame_notify()) n->notify();
}

// The thumbnail of a target's newest frame: cropped, at most `max_width` wide, as PNG.
Result<msg::evt::ThumbnailFrame> capture_thumbnail(RemoteHostBackend& b, const std::string& target,
                                                   std::optional<rec::CropRect> crop, std::uint32_t max_width) {
  auto frame = b.latest_rgba_frame(target);
  if (!frame || !frame->rgba) return fail("no frame captured yet for target " + target);
  const auto& src = *frame->rgba;
  video::RgbaImage image;
  std::span<const std::uint8_t> pixels = src;
  std::uint32_t w = frame->width, h = frame->height;
  if (crop) {
    TRY(auto cut, video::crop_rgba_subrect(src, w, h, {crop->x, crop->y, crop->width, crop->height}));
    image = std::move(cut);
    pixels = image.rgba;
    w = image.width;
    h = image.height;
  }
  // The width bound, as a bound of the long edge of the scaled picture.
  const std::uint32_t long_edge =
      w >= h ? max_width : static_cast<std::uint32_t>(std::max<std::uint64_t>(1, std::uint64_t{max_width} * h / std::max(w, 1u)));
  TRY(auto png, video::encode_scaled_rgba_png_bounded(pixels, w, h, long_edge));
  msg::evt::ThumbnailFrame out;
  out.target_id = target;
  out.width = png.width;
  out.height = png.height;
  out.png_base64 = ws::base64_encode(png.png);
  out.source_width = frame->width;
  out.source_height = frame->height;
  out.frame_seq = frame->seq;
  out.dhash64 = video::compute_rgba_dhash64(pixels, w, h);
  return out;
}

awaitable<void> ensure_app_ready_task(SharedBackend backend, std::shared_ptr<EventQueue> events,
                                      std::optional<std::uint64_t> req_id, std::string target, std::string package,
                                      std::optional<std::string> orientation) {
  auto launch = [backend, target, package, orientation] {
    return backend->launch_app(target, package, true,
                               orientation ? std::optional<std::string_view>(*orientation) : std::nullopt);
  };
  auto launched = co_await blocking_task(std::move(launch));
  msg::TrpRpcMessage reply = !launched    ? error_of("internal", launched.error())
                             : !*launched ? error_of("ensure_app_failed", launched->error())
                                          : msg::TrpRpcMessage(msg::evt::AppLaunchProgress{target, package, "ready", 100});
  send_one_later(*events, req_id, std::move(reply));
}

}  // namespace

awaitable<Replies> serve_device_request(const OperationCtx& ctx, StreamSlots& stream, ClipboardSync& clipboard,
                                        msg::TrpRpcRequest& request) {
  using namespace msg::req;
  const SessionFacts& s = ctx.session;
  RemoteHostBackend& b = ctx.backend();
  const SharedBackend shared = s.backend;

  if (std::holds_alternative<ListTargets>(request)) co_return one(targets_snapshot(b));
  if (auto* r = std::get_if<StartTarget>(&request)) {
    auto fn = [shared, t = r->target_id] { return shared->start_target(t); };
    auto replies = co_await then_targets(ctx, std::move(fn), "start_failed");
    co_return replies;
  }
  if (auto* r = std::get_if<StopTarget>(&request)) {
    auto fn = [shared, t = r->target_id] { return shared->stop_target(t); };
    auto replies = co_await then_targets(ctx, std::move(fn), "stop_failed");
    co_return replies;
  }
  if (auto* r = std::get_if<CloneTarget>(&request)) {
    auto fn = [shared, t = r->target_id, n = r->new_name]() -> Result<void> {
      TRY_VOID(shared->clone_target(t, n ? std::optional<std::string_view>(*n) : std::nullopt));
      return {};
    };
    auto replies = co_await then_targets(ctx, std::move(fn), "clone_failed");
    co_return replies;
  }
  if (auto* r = std::get_if<SubscribeStream>(&request)) {
    const std::uint32_t fps = std::max<std::uint32_t>(r->max_fps, 1);
    stream.requested_fps = fps;
    stream.target = r->target_id;
    stream.default_input = r->target_id;
    const auto& codecs = r->accepted_codecs;
    const bool hevc = std::find(codecs.begin(), codecs.end(), rec::VideoFrameCodec::HevcAnnexB) != codecs.end();
    const bool h264 = hevc || std::find(codecs.begin(), codecs.end(), rec::VideoFrameCodec::H264AnnexB) != codecs.end();
    stream.prefer_hevc = hevc;
    stream.prefer_h264 = h264;
    stream.stream_counter = 0;
    stream.restart_requested = true;
    b.set_h264_fps(r->target_id, fps);
    if (h264) {
      b.set_preferred_stream_hevc(r->target_id, hevc);
      b.set_preferred_stream_h264(r->target_id, true);
      b.request_h264_keyframe(r->target_id);
    }
    refresh_stream(b, r->target_id, fps);
    b.on_controller_activity(s.session_id, "stream_view", r->target_id);
    co_return one(action_ok("subscribe_stream", fmt::format("streaming {} at up to {} fps", r->target_id, fps)));
  }
  if (std::holds_alternative<UnsubscribeStream>(request)) {
    stream.target.reset();
    b.on_controller_activity(s.session_id, "idle_connected", std::nullopt);
    co_return one(action_ok("unsubscribe_stream", "stopped"));
  }
  if (auto* r = std::get_if<ListApps>(&request)) {
    auto fn = [shared, t = r->target_id] { return shared->list_apps(t); };
    auto apps = co_await blocking_task(std::move(fn));
    if (!apps) co_return one(error_of("internal", apps.error()));
    if (!*apps) co_return one(error_of("list_apps_failed", apps->error()));
    co_return one(msg::evt::AppsList{r->target_id, std::move(**apps)});
  }
  if (auto* r = std::get_if<LaunchApp>(&request)) {
    b.on_controller_activity(s.session_id, "launch_app", r->package_name);
    auto fn = [shared, t = r->target_id, p = r->package_name, a = r->auto_start, o = r->orientation] {
      return shared->launch_app(t, p, a, o ? std::optional<std::string_view>(*o) : std::nullopt);
    };
    auto launched = co_await blocking_task(std::move(fn));
    if (!launched) co_return one(error_of("internal", launched.error()));
    if (!*launched) co_return one(error_of("launch_failed", launched->error()));
    co_return one(action_ok("launch_app", **launched));
  }
  if (auto* r = std::get_if<EnsureAppReady>(&request)) {
    stream.requested_fps = 120;
    stream.target = r->target_id;
    stream.stream_counter = 0;
    stream.restart_requested = true;
    auto task = ensure_app_ready_task(shared, s.events, ctx.req_id, r->target_id, r->package_name, r->orientation);
    auto executor = co_await boost::asio::this_coro::executor;
    boost::asio::co_spawn(executor, std::move(task), boost::asio::detached);
    co_return one(msg::evt::AppLaunchProgress{"", "", "booting_vm", 35});
  }
  if (auto* r = std::get_if<SetBlackoutKeepAwake>(&request)) {
    if (r->enabled) b.on_controller_activity(s.session_id, "privacy_blackout", std::nullopt);
    if (auto done = b.set_blackout_keepawake(r->target_id, r->enabled); !done)
      co_return one(error_of("blackout_failed", done.error()));
    co_return one(action_ok("set_blackout_keepawake", r->enabled ? "enabled=true" : "enabled=false"));
  }
  if (auto* r = std::get_if<GetClipboard>(&request)) {
    b.on_controller_activity(s.session_id, "clipboard_sync", std::nullopt);
    auto text = b.get_clipboard(r->target_id);
    if (!text) co_return one(error_of("clipboard_get_failed", text.error()));
    co_return one(msg::evt::ClipboardData{r->target_id, std::move(*text)});
  }
  if (auto* r = std::get_if<SetClipboard>(&request)) {
    b.on_controller_activity(s.session_id, "clipboard_sync", std::nullopt);
    {
      std::lock_guard lock(clipboard.last->mu);
      clipboard.last->text = r->text;
    }
    if (auto done = b.set_clipboard(r->target_id, r->text); !done)
      co_return one(error_of("clipboard_set_failed", done.error()));
    co_return one(action_ok("set_clipboard", fmt::format("len={}", r->text.size())));
  }
  if (auto* r = std::get_if<CaptureThumbnail>(&request)) {
    if (auto allowed = b.check_mcp_permission(r->mcp_origin, "screen_capture"); !allowed)
      co_return one(error_of("MCP_SCOPE_DENIED", allowed.error()));
    stream.default_input = r->target_id;
    if (r->mcp_origin) b.on_controller_activity(s.session_id, "mcp_screen_capture", r->target_id);
    const std::uint32_t width = std::clamp<std::uint32_t>(r->max_width, 120, 2560);
    auto fn = [shared, t = r->target_id, c = r->crop, width] { return capture_thumbnail(*shared, t, c, width); };
    auto thumb = co_await blocking_task(std::move(fn));
    if (!thumb) co_return one(error_of("internal", thumb.error()));
    if (!*thumb) co_return one(error_of("thumbnail_unavailable", thumb->error()));
    co_return one(std::move(**thumb));
  }
  if (auto* r = std::get_if<InspectUiTree>(&request)) {
    if (auto allowed = b.check_mcp_permission(r->mcp_origin, "screen_capture"); !allowed)
      co_return one(error_of("MCP_SCOPE_DENIED", allowed.error()));
    stream.default_input = r->target_id;
    b.on_controller_activity(s.session_id, "mcp_ui_tree", r->target_id);
    const std::uint8_t depth = r->max_depth == 0 ? 8 : std::min<std::uint8_t>(r->max_depth, 12);
    const std::uint16_t nodes = r->max_nodes == 0 ? 128 : std::clamp<std::uint16_t>(r->max_nodes, 8, 256);
    auto fn = [shared, t = r->target_id, depth, nodes, c = r->clickable_only] {
      return shared->inspect_ui_tree(t, depth, nodes, c);
    };
    auto tree = co_await blocking_task(std::move(fn));
    if (!tree) co_return one(error_of("internal", tree.error()));
    if (!*tree) co_return one(error_of("CAPABILITY_UNSUPPORTED", tree->error()));
    auto& t = **tree;
    co_return one(msg::evt::UiTreeSnapshot{r->target_id, std::move(t.window), t.width, t.height, std::move(t.nodes),
                                           t.truncated});
  }
  if (auto* r = std::get_if<SetStreamQuality>(&request)) {
    if (r->max_fps && *r->max_fps != 0) {
      stream.requested_fps = *r->max_fps;
      b.set_h264_fps(r->target_id, *r->max_fps);
    }
    stream.quality = StreamQualityRequest{r->preset, r->max_height_px, r->bitrate_kbps, r->dynamic_fps};
    stream.restart_requested = true;
    b.request_h264_keyframe(r->target_id);
    co_return one(action_ok("set_stream_quality", preset_display_name(r->preset)));
  }
  if (auto* r = std::get_if<SendKeyCombo>(&request)) {
    b.on_controller_activity(s.session_id, "shortcut_combo", r->combo);
    auto fn = [shared, t = r->target_id, c = r->combo] { return shared->send_key_combo(t, c); };
    auto sent = co_await blocking_task(std::move(fn));
    if (!sent) co_return one(error_of("internal", sent.error()));
    if (!*sent) co_return one(error_of("key_combo_failed", sent->error()));
    co_return one(action_ok("send_key_combo", **sent));
  }
  if (auto* r = std::get_if<SetAutoClipboard>(&request)) {
    clipboard.automatic = r->enabled;
    if (r->enabled && stream.target) {
      if (auto text = b.get_clipboard(*stream.target)) {
        std::lock_guard lock(clipboard.last->mu);
        clipboard.last->text = std::move(*text);
      }
    }
    co_return one(action_ok("set_auto_clipboard", r->enabled ? "enabled" : "disabled"));
  }
  if (auto* r = std::get_if<SetCursorCapture>(&request)) {
    b.set_cursor_capture(r->target_id, r->capture_cursor);
    stream.restart_requested = true;
    b.request_h264_keyframe(r->target_id);
    refresh_stream(b, r->target_id, stream.requested_fps);
    co_return one(action_ok("set_cursor_capture", r->capture_cursor ? "true" : "false"));
  }
  if (std::holds_alternative<SignOutHostAccount>(request)) {
    // The platform word is the controller's own claim: it can only narrow this right.
    if (s.client_platform != "ios" && s.client_platform != "android")
      co_return one(error_of("desktop_signout_forbidden", "仅手机端可退出电脑端账号，电脑端不可退出任何账号"));
    if (auto done = b.sign_out_host_account("signed_out_by_mobile"); !done)
      co_return one(error_of("signout_failed", done.error()));
    co_return one(action_ok("sign_out_host_account", "signed_out"));
  }
  if (auto* r = std::get_if<ListDisplayModes>(&request)) {
    auto fn = [shared, t = r->target_id] { return shared->list_display_modes(t); };
    auto modes = co_await blocking_task(std::move(fn));
    if (!modes) co_return one(error_of("internal", modes.error()));
    if (!*modes) co_return one(error_of("display_modes_failed", modes->error()));
    const auto& m = **modes;
    co_return one(msg::evt::DisplayModes{r->target_id, {m.current_width, m.current_height},
                                         {m.native_width, m.native_height}, m.options});
  }
  if (auto* r = std::get_if<SetDisplayResolution>(&request)) {
    const bool sized = r->width != 0 && r->height != 0;
    b.on_controller_activity(s.session_id, "display_resolution",
                             sized ? fmt::format("{}x{}", r->width, r->height) : std::string("restore_native"));
    auto fn = [shared, t = r->target_id, w = r->width, h = r->height] { return shared->set_display_resolution(t, w, h); };
    auto done = co_await blocking_task(std::move(fn));
    if (!done) co_return one(error_of("internal", done.error()));
    if (!*done) co_return one(error_of("set_display_resolution_failed", done->error()));
    const std::uint32_t shorter = std::min(r->width, r->height);
    StreamQualityRequest q;
    if (sized && shorter >= 480) {
      q.preset = rec::StreamQualityPreset::Ultra;
      q.max_height_px = shorter;
    } else {
      q.preset = rec::StreamQualityPreset::Auto;
    }
    stream.quality = q;
    stream.restart_requested = true;
    b.request_h264_keyframe(r->target_id);
    Replies out;
    out.push_back(targets_snapshot(b));
    out.push_back(action_ok("set_display_resolution", fmt::format("{}x{}", r->width, r->height)));
    co_return out;
  }
  if (auto* r = std::get_if<CreateVirtualDisplay>(&request)) {
    b.on_controller_activity(s.session_id, "display_resolution", fmt::format("create_virtual_{}x{}", r->width, r->height));
    auto fn = [shared, w = r->width, h = r->height, rate = r->refresh_rate, dpi = r->hi_dpi, n = r->name]() -> Result<void> {
      TRY_VOID(shared->create_virtual_display(w, h, rate, dpi, n ? std::optional<std::string_view>(*n) : std::nullopt));
      return {};
    };
    auto replies = co_await then_targets(ctx, std::move(fn), "create_virtual_display_failed");
    co_return replies;
  }
  if (auto* r = std::get_if<RemoveVirtualDisplay>(&request)) {
    b.on_controller_activity(s.session_id, "display_resolution", "remove_virtual");
    auto fn = [shared, t = r->target_id] { return shared->remove_virtual_display(t); };
    auto replies = co_await then_targets(ctx, std::move(fn), "remove_virtual_display_failed");
    co_return replies;
  }
  if (auto* r = std::get_if<GetSystemTelemetry>(&request)) {
    auto t = b.system_telemetry(r->target_id);
    if (!t) co_return one(error_of("telemetry_unavailable", "telemetry unavailable"));
    co_return one(msg::evt::SystemTelemetry{r->target_id, std::move(*t)});
  }
  co_return one(error_of("unsupported_request", "request not served by this host: " +
                                                    std::string(msg::request_method(request))));
}

}  // namespace tavo::remote::server
