// Requests on the host's targets, stream, apps, clipboard, displays and device.

#include "remote/server/request_device.hpp"

#include <algorithm>
#include <type_traits>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "remote/server/request_arms.hpp"
#include "remote/video/frame_image.hpp"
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

// What a device operation gets: the operation's context and the device's services.
struct DeviceCtx : OperationCtx {
  DeviceCtx(const OperationCtx& op, const DeviceServices& services) : OperationCtx(op), services(services) {}
  const DeviceServices& services;

  /// Tells the host user what the controller is doing.
  void activity(std::string_view label, std::optional<std::string_view> detail) const {
    services.controllers->on_controller_activity(session.session_id, label, detail);
  }
};

msg::TrpRpcMessage targets_snapshot(TargetService& b) { return msg::evt::TargetsSnapshot{b.list_targets()}; }

// A blocking backend operation: "internal" when the task itself failed, `failure_code`
// with the operation's error, else the replies `reply` makes of its value.
template <class Fn, class Reply>
awaitable<Replies> answer_blocking(Fn fn, std::string_view failure_code, Reply reply) {
  auto done = co_await blocking_task(std::move(fn));
  if (!done) co_return one(error_of("internal", done.error()));
  if (!*done) co_return one(error_of(failure_code, done->error()));
  if constexpr (std::is_void_v<typename std::invoke_result_t<Fn>::value_type>)
    co_return reply();
  else
    co_return reply(std::move(**done));
}

// A blocking target operation followed by the target list.
template <class Fn>
awaitable<Replies> then_targets(const DeviceCtx& ctx, Fn fn, std::string_view failure_code) {
  co_return co_await answer_blocking(std::move(fn), failure_code,
                                     [&b = *ctx.services.targets](auto&&...) { return one(targets_snapshot(b)); });
}

void refresh_stream(FrameService& b, std::string_view target, std::uint32_t fps) {
  b.wake_capture(target, fps);
  if (auto n = b.frame_notify()) n->notify();
}

// The thumbnail of a target's newest frame: cropped, at most `max_width` wide, as PNG. An
// agent acts on what its capture shows, so its frame must be the screen as it is now; a
// person's thumbnail may show the last picture there is.
Result<msg::evt::ThumbnailFrame> thumbnail_of_latest_frame(FrameService& b, const std::string& target,
                                                           std::optional<rec::CropRect> crop, std::uint32_t max_width,
                                                           bool for_agent) {
  std::optional<video::CapturedFrame> frame;
  if (for_agent) {
    TRY(auto current, b.capture_frame(target));
    frame = std::move(current);
  } else {
    frame = b.latest_rgba_frame(target);
  }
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

awaitable<void> ensure_app_ready_task(std::shared_ptr<TargetService> backend, std::shared_ptr<EventQueue> events,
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

std::optional<std::string_view> device_opt_view(const std::optional<std::string>& s) {
  if (!s) return std::nullopt;
  return std::string_view(*s);
}

// ---- targets ----

awaitable<Replies> clone_target(const DeviceCtx& ctx, const msg::req::CloneTarget& r) {
  auto fn = [shared = ctx.services.targets, t = r.target_id, n = r.new_name]() -> Result<void> {
    TRY_VOID(shared->clone_target(t, device_opt_view(n)));
    return {};
  };
  co_return co_await then_targets(ctx, std::move(fn), "clone_failed");
}

// ---- the stream ----

Replies subscribe_stream(const DeviceCtx& ctx, StreamSlots& stream, const msg::req::SubscribeStream& r) {
  const std::uint32_t fps = std::max<std::uint32_t>(r.max_fps, 1);
  const StreamCodecs codecs = stream_codecs_for(r.accepted_codecs);
  stream.requested_fps = fps;
  stream.target = r.target_id;
  stream.default_input = r.target_id;
  stream.prefer_hevc = codecs.hevc;
  stream.prefer_h264 = codecs.h264;
  stream.stream_counter = 0;
  stream.restart_requested = true;
  ctx.services.frames->set_h264_fps(r.target_id, fps);
  if (codecs.h264) {
    ctx.services.frames->set_preferred_stream_hevc(r.target_id, codecs.hevc);
    ctx.services.frames->set_preferred_stream_h264(r.target_id, true);
    ctx.services.frames->request_h264_keyframe(r.target_id);
  }
  refresh_stream(*ctx.services.frames, r.target_id, fps);
  ctx.activity("stream_view", r.target_id);
  return one(action_ok("subscribe_stream", fmt::format("streaming {} at up to {} fps", r.target_id, fps)));
}

Replies unsubscribe_stream(const DeviceCtx& ctx, StreamSlots& stream) {
  stream.target.reset();
  ctx.activity("idle_connected", std::nullopt);
  return one(action_ok("unsubscribe_stream", "stopped"));
}

Replies set_stream_quality(const DeviceCtx& ctx, StreamSlots& stream, const msg::req::SetStreamQuality& r) {
  if (r.max_fps && *r.max_fps != 0) {
    stream.requested_fps = *r.max_fps;
    ctx.services.frames->set_h264_fps(r.target_id, *r.max_fps);
  }
  stream.quality = StreamQualityRequest{r.preset, r.max_height_px, r.bitrate_kbps, r.dynamic_fps};
  stream.restart_requested = true;
  ctx.services.frames->request_h264_keyframe(r.target_id);
  return one(action_ok("set_stream_quality", preset_display_name(r.preset)));
}

Replies set_cursor_capture(const DeviceCtx& ctx, StreamSlots& stream, const msg::req::SetCursorCapture& r) {
  ctx.services.security->set_cursor_capture(r.target_id, r.capture_cursor);
  stream.restart_requested = true;
  ctx.services.frames->request_h264_keyframe(r.target_id);
  refresh_stream(*ctx.services.frames, r.target_id, stream.requested_fps);
  return one(action_ok("set_cursor_capture", r.capture_cursor ? "true" : "false"));
}

// ---- apps ----

awaitable<Replies> list_apps(const DeviceCtx& ctx, const msg::req::ListApps& r) {
  auto fn = [shared = ctx.services.targets, t = r.target_id] { return shared->list_apps(t); };
  co_return co_await answer_blocking(std::move(fn), "list_apps_failed", [&](auto apps) {
    return one(msg::evt::AppsList{r.target_id, std::move(apps)});
  });
}

awaitable<Replies> launch_app(const DeviceCtx& ctx, const msg::req::LaunchApp& r) {
  ctx.activity("launch_app", r.package_name);
  auto fn = [shared = ctx.services.targets, t = r.target_id, p = r.package_name, a = r.auto_start, o = r.orientation] {
    return shared->launch_app(t, p, a, device_opt_view(o));
  };
  co_return co_await answer_blocking(std::move(fn), "launch_failed",
                                     [](std::string detail) { return one(action_ok("launch_app", detail)); });
}

// Answers at once with the boot stage; the launch's outcome follows as an event with the
// request's id. Meanwhile the stream switches to the target, at up to 120 fps.
awaitable<Replies> ensure_app_ready(const DeviceCtx& ctx, StreamSlots& stream, const msg::req::EnsureAppReady& r) {
  stream.requested_fps = 120;
  stream.target = r.target_id;
  stream.stream_counter = 0;
  stream.restart_requested = true;
  auto task = ensure_app_ready_task(ctx.services.targets, ctx.session.events, ctx.req_id, r.target_id, r.package_name,
                                    r.orientation);
  auto executor = co_await boost::asio::this_coro::executor;
  boost::asio::co_spawn(executor, std::move(task), boost::asio::detached);
  co_return one(msg::evt::AppLaunchProgress{"", "", "booting_vm", 35});
}

// ---- the clipboard ----

Replies get_clipboard(const DeviceCtx& ctx, const msg::req::GetClipboard& r) {
  ctx.activity("clipboard_sync", std::nullopt);
  auto text = ctx.services.clipboard->get_clipboard(r.target_id);
  if (!text) return one(error_of("clipboard_get_failed", text.error()));
  return one(msg::evt::ClipboardData{r.target_id, std::move(*text)});
}

// The text counts as sent before it is set, so the watcher does not echo it back.
Replies set_clipboard(const DeviceCtx& ctx, ClipboardSync& clipboard, const msg::req::SetClipboard& r) {
  ctx.activity("clipboard_sync", std::nullopt);
  {
    std::lock_guard lock(clipboard.last->mu);
    clipboard.last->text = r.text;
  }
  if (auto done = ctx.services.clipboard->set_clipboard(r.target_id, r.text); !done)
    return one(error_of("clipboard_set_failed", done.error()));
  return one(action_ok("set_clipboard", fmt::format("len={}", r.text.size())));
}

// Switching on takes the streamed target's current text as already sent: only later
// changes are pushed.
Replies set_auto_clipboard(const DeviceCtx& ctx, const StreamSlots& stream, ClipboardSync& clipboard,
                           const msg::req::SetAutoClipboard& r) {
  clipboard.automatic = r.enabled;
  if (r.enabled && stream.target) {
    if (auto text = ctx.services.clipboard->get_clipboard(*stream.target)) {
      std::lock_guard lock(clipboard.last->mu);
      clipboard.last->text = std::move(*text);
    }
  }
  return one(action_ok("set_auto_clipboard", r.enabled ? "enabled" : "disabled"));
}

// ---- what is on the screen ----

awaitable<Replies> capture_thumbnail(const DeviceCtx& ctx, StreamSlots& stream,
                                     const msg::req::CaptureThumbnail& r) {
  stream.default_input = r.target_id;
  if (r.mcp_origin)
    ctx.activity("mcp_screen_capture", r.target_id);
  const std::uint32_t width = std::clamp<std::uint32_t>(r.max_width, 120, 2560);
  auto fn = [shared = ctx.services.frames, t = r.target_id, c = r.crop, width, agent = r.mcp_origin] {
    return thumbnail_of_latest_frame(*shared, t, c, width, agent);
  };
  co_return co_await answer_blocking(std::move(fn), "thumbnail_unavailable",
                                     [](msg::evt::ThumbnailFrame thumb) { return one(std::move(thumb)); });
}

awaitable<Replies> inspect_ui_tree(const DeviceCtx& ctx, StreamSlots& stream, const msg::req::InspectUiTree& r) {
  stream.default_input = r.target_id;
  ctx.activity("mcp_ui_tree", r.target_id);
  const std::uint8_t depth = r.max_depth == 0 ? 8 : std::min<std::uint8_t>(r.max_depth, 12);
  const std::uint16_t nodes = r.max_nodes == 0 ? 128 : std::clamp<std::uint16_t>(r.max_nodes, 8, 256);
  auto fn = [shared = ctx.services.control, t = r.target_id, depth, nodes, c = r.clickable_only] {
    return shared->inspect_ui_tree(t, depth, nodes, c);
  };
  co_return co_await answer_blocking(std::move(fn), "CAPABILITY_UNSUPPORTED", [&](UiTreeOutcome t) {
    return one(msg::evt::UiTreeSnapshot{r.target_id, std::move(t.window), t.width, t.height, std::move(t.nodes),
                                        t.truncated});
  });
}

// ---- displays ----

awaitable<Replies> list_display_modes(const DeviceCtx& ctx, const msg::req::ListDisplayModes& r) {
  auto fn = [shared = ctx.services.displays, t = r.target_id] { return shared->list_display_modes(t); };
  co_return co_await answer_blocking(std::move(fn), "display_modes_failed", [&](const DisplayModes& m) {
    return one(msg::evt::DisplayModes{r.target_id, {m.current_width, m.current_height},
                                      {m.native_width, m.native_height}, m.options});
  });
}

awaitable<Replies> set_display_resolution(const DeviceCtx& ctx, StreamSlots& stream,
                                          const msg::req::SetDisplayResolution& r) {
  const bool sized = r.width != 0 && r.height != 0;
  ctx.activity("display_resolution",
               sized ? fmt::format("{}x{}", r.width, r.height) : std::string("restore_native"));
  auto fn = [shared = ctx.services.displays, t = r.target_id, w = r.width, h = r.height] {
    return shared->set_display_resolution(t, w, h);
  };
  co_return co_await answer_blocking(std::move(fn), "set_display_resolution_failed", [&] {
    stream.quality = quality_for_display_resolution(r.width, r.height);
    stream.restart_requested = true;
    ctx.services.frames->request_h264_keyframe(r.target_id);
    Replies out;
    out.push_back(targets_snapshot(*ctx.services.targets));
    out.push_back(action_ok("set_display_resolution", fmt::format("{}x{}", r.width, r.height)));
    return out;
  });
}

awaitable<Replies> create_virtual_display(const DeviceCtx& ctx, const msg::req::CreateVirtualDisplay& r) {
  ctx.activity("display_resolution",
               fmt::format("create_virtual_{}x{}", r.width, r.height));
  auto fn = [shared = ctx.services.displays, w = r.width, h = r.height, rate = r.refresh_rate, dpi = r.hi_dpi,
             n = r.name]() -> Result<void> {
    TRY_VOID(shared->create_virtual_display(w, h, rate, dpi, device_opt_view(n)));
    return {};
  };
  co_return co_await then_targets(ctx, std::move(fn), "create_virtual_display_failed");
}

awaitable<Replies> remove_virtual_display(const DeviceCtx& ctx, const msg::req::RemoveVirtualDisplay& r) {
  ctx.activity("display_resolution", "remove_virtual");
  auto fn = [shared = ctx.services.displays, t = r.target_id] { return shared->remove_virtual_display(t); };
  co_return co_await then_targets(ctx, std::move(fn), "remove_virtual_display_failed");
}

// ---- the device ----

Replies set_blackout_keepawake(const DeviceCtx& ctx, const msg::req::SetBlackoutKeepAwake& r) {
  if (r.enabled)
    ctx.activity("privacy_blackout", std::nullopt);
  if (auto done = ctx.services.clipboard->set_blackout_keepawake(r.target_id, r.enabled); !done)
    return one(error_of("blackout_failed", done.error()));
  return one(action_ok("set_blackout_keepawake", r.enabled ? "enabled=true" : "enabled=false"));
}

awaitable<Replies> send_key_combo(const DeviceCtx& ctx, const msg::req::SendKeyCombo& r) {
  ctx.activity("shortcut_combo", r.combo);
  auto fn = [shared = ctx.services.control, t = r.target_id, c = r.combo] { return shared->send_key_combo(t, c); };
  co_return co_await answer_blocking(std::move(fn), "key_combo_failed",
                                     [](std::string detail) { return one(action_ok("send_key_combo", detail)); });
}

Replies sign_out_host_account(const DeviceCtx& ctx) {
  // The platform word is the controller's own claim: it can only narrow this right.
  const std::string& platform = ctx.session.client_platform;
  if (platform != "ios" && platform != "android")
    return one(error_of("desktop_signout_forbidden", "仅手机端可退出电脑端账号，电脑端不可退出任何账号"));
  // The backend checks the requester's platform itself and names it in its sign-out event.
  if (auto done = ctx.services.security->sign_out_host_account(platform); !done)
    return one(error_of("signout_failed", done.error()));
  return one(action_ok("sign_out_host_account", "signed_out"));
}

Replies system_telemetry(const DeviceCtx& ctx, const msg::req::GetSystemTelemetry& r) {
  auto t = ctx.services.control->system_telemetry(r.target_id);
  if (!t) return one(error_of("telemetry_unavailable", "telemetry unavailable"));
  return one(msg::evt::SystemTelemetry{r.target_id, std::move(*t)});
}

}  // namespace

StreamCodecs stream_codecs_for(std::span<const rec::VideoFrameCodec> accepted) {
  auto takes = [&](rec::VideoFrameCodec c) { return std::find(accepted.begin(), accepted.end(), c) != accepted.end(); };
  const bool hevc = takes(rec::VideoFrameCodec::HevcAnnexB);
  return StreamCodecs{hevc || takes(rec::VideoFrameCodec::H264AnnexB), hevc};
}

StreamQualityRequest quality_for_display_resolution(std::uint32_t width, std::uint32_t height) {
  const std::uint32_t shorter = std::min(width, height);
  StreamQualityRequest q;
  if (width != 0 && height != 0 && shorter >= 480) {
    q.preset = rec::StreamQualityPreset::Ultra;
    q.max_height_px = shorter;
  } else {
    q.preset = rec::StreamQualityPreset::Auto;
  }
  return q;
}

awaitable<Replies> serve_device_request(const OperationCtx& op, const DeviceServices& services, StreamSlots& stream,
                                        ClipboardSync& clipboard, msg::TrpRpcRequest& request) {
  using namespace msg::req;
  const DeviceCtx ctx{op, services};
  const std::shared_ptr<TargetService>& shared = services.targets;
  // Targets.
  if (std::holds_alternative<ListTargets>(request)) co_return one(targets_snapshot(*shared));
  if (auto* r = std::get_if<StartTarget>(&request)) {
    auto fn = [shared, t = r->target_id] { return shared->start_target(t); };
    co_return co_await then_targets(ctx, std::move(fn), "start_failed");
  }
  if (auto* r = std::get_if<StopTarget>(&request)) {
    auto fn = [shared, t = r->target_id] { return shared->stop_target(t); };
    co_return co_await then_targets(ctx, std::move(fn), "stop_failed");
  }
  if (auto* r = std::get_if<CloneTarget>(&request)) co_return co_await clone_target(ctx, *r);
  // The stream.
  if (auto* r = std::get_if<SubscribeStream>(&request)) co_return subscribe_stream(ctx, stream, *r);
  if (std::holds_alternative<UnsubscribeStream>(request)) co_return unsubscribe_stream(ctx, stream);
  if (auto* r = std::get_if<SetStreamQuality>(&request)) co_return set_stream_quality(ctx, stream, *r);
  if (auto* r = std::get_if<SetCursorCapture>(&request)) co_return set_cursor_capture(ctx, stream, *r);
  // Apps.
  if (auto* r = std::get_if<ListApps>(&request)) co_return co_await list_apps(ctx, *r);
  if (auto* r = std::get_if<LaunchApp>(&request)) co_return co_await launch_app(ctx, *r);
  if (auto* r = std::get_if<EnsureAppReady>(&request)) co_return co_await ensure_app_ready(ctx, stream, *r);
  // The clipboard.
  if (auto* r = std::get_if<GetClipboard>(&request)) co_return get_clipboard(ctx, *r);
  if (auto* r = std::get_if<SetClipboard>(&request)) co_return set_clipboard(ctx, clipboard, *r);
  if (auto* r = std::get_if<SetAutoClipboard>(&request)) co_return set_auto_clipboard(ctx, stream, clipboard, *r);
  // What is on the screen.
  if (auto* r = std::get_if<CaptureThumbnail>(&request)) co_return co_await capture_thumbnail(ctx, stream, *r);
  if (auto* r = std::get_if<InspectUiTree>(&request)) co_return co_await inspect_ui_tree(ctx, stream, *r);
  // Displays.
  if (auto* r = std::get_if<ListDisplayModes>(&request)) co_return co_await list_display_modes(ctx, *r);
  if (auto* r = std::get_if<SetDisplayResolution>(&request)) co_return co_await set_display_resolution(ctx, stream, *r);
  if (auto* r = std::get_if<CreateVirtualDisplay>(&request)) co_return co_await create_virtual_display(ctx, *r);
  if (auto* r = std::get_if<RemoveVirtualDisplay>(&request)) co_return co_await remove_virtual_display(ctx, *r);
  // The device.
  if (auto* r = std::get_if<SetBlackoutKeepAwake>(&request)) co_return set_blackout_keepawake(ctx, *r);
  if (auto* r = std::get_if<SendKeyCombo>(&request)) co_return co_await send_key_combo(ctx, *r);
  if (std::holds_alternative<SignOutHostAccount>(request)) co_return sign_out_host_account(ctx);
  if (auto* r = std::get_if<GetSystemTelemetry>(&request)) co_return system_telemetry(ctx, *r);
  co_return one(error_of("unsupported_request", "request not served by this host: " +
                                                    std::string(msg::request_method(request))));
}

}  // namespace tavo::remote::server
