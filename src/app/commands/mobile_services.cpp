#include "app/commands/mobile_services.hpp"

#include <utility>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/string.hpp>
#include <boost/json/value.hpp>

#include "app/commands/blocking_call.hpp"
#include "base/utf8.hpp"
#include "platform/device_bridge.hpp"
#include "platform/qr_decode.hpp"
#include "remote/ws/base64.hpp"

namespace tavo::app::commands {
namespace {

namespace bridge = platform::bridge;
using boost::asio::awaitable;

awaitable<CommandResult> request_mobile_screen_capture(CommandCall) {
  TRY_CO(auto started, co_await join_blocking([] { return bridge::start_screen_capture(); }));
  if (!started) co_return std::unexpected(std::move(started.error()));
  co_return boost::json::value(boost::json::object{{"capturing", true}});
}

// Subtitle and cancel text are the desktop prompt's; the phone's prompt shows the reason alone.
awaitable<CommandResult> authenticate_mobile_biometric(CommandCall call) {
  std::string reason = biometric_reason(call.args.opt_text(0));
  TRY_CO(const bool passed,
         co_await join_blocking([reason = std::move(reason)] { return bridge::authenticate_biometric(reason); }));
  co_return boost::json::value(passed);
}

awaitable<CommandResult> ensure_mobile_camera_permission(CommandCall) {
  TRY_CO(const bool allowed, co_await join_blocking([] { return bridge::ensure_camera_permission(); }));
  co_return boost::json::value(allowed);
}

awaitable<CommandResult> read_local_clipboard_text(CommandCall) {
  TRY_CO(auto text, co_await join_blocking([] { return bridge::get_clipboard(); }));
  co_return boost::json::value(boost::json::string(text ? to_utf8_lossy(*text) : std::string()));
}

awaitable<CommandResult> write_local_clipboard_text(CommandCall call) {
  std::string text = call.args.text(0);
  TRY_CO(auto written, co_await join_blocking([text = std::move(text)]() -> Result<bool> {
           if (const auto nul = text.find('\0'); nul != std::string::npos)
             return fail("nul byte found in provided data at position: " + std::to_string(nul));
           return bridge::set_clipboard(text);
         }));
  if (!written) co_return std::unexpected(std::move(written.error()));
  if (!*written) co_return fail(std::string(kClipboardWriteFailed));
  co_return boost::json::value(nullptr);
}

awaitable<CommandResult> decode_qr_rgba_frame(CommandCall call) {
  const std::uint64_t width = call.args.unsigned_int(0);
  const std::uint64_t height = call.args.unsigned_int(1);
  std::vector<std::uint8_t> pixels;
  if (!remote::ws::base64_decode_into(call.args.text(2), pixels)) co_return fail(std::string(kInvalidQrFrame));
  // The sides are bounded before their product is taken: 4,096 x 4,096 x 4 fits in any size_t.
  if (!qr_frame_size_ok(width, height)) co_return boost::json::value(nullptr);
  if (pixels.size() < width * height * 4) co_return boost::json::value(nullptr);
  TRY_CO(auto found, co_await join_blocking([pixels = std::move(pixels), width, height] {
           return bridge::decode_qr_rgba(pixels, static_cast<std::uint32_t>(width),
                                         static_cast<std::uint32_t>(height));
         }));
  if (!found) co_return boost::json::value(nullptr);
  const std::string text = to_utf8_lossy(*found);
  const std::string_view trimmed = trim_white_space(text);
  if (trimmed.empty()) co_return boost::json::value(nullptr);
  co_return boost::json::value(boost::json::string(trimmed));
}

constexpr AsyncBodyEntry kMobileServiceAsyncBodies[] = {
    {"request_mobile_screen_capture", &request_mobile_screen_capture},
    {"authenticate_mobile_biometric", &authenticate_mobile_biometric},
    {"ensure_mobile_camera_permission", &ensure_mobile_camera_permission},
    {"read_local_clipboard_text", &read_local_clipboard_text},
    {"write_local_clipboard_text", &write_local_clipboard_text},
    {"decode_qr_rgba_frame", &decode_qr_rgba_frame},
};

}  // namespace

std::string biometric_reason(std::optional<std::string_view> title) {
  if (!title) return std::string(kDefaultBiometricReason);
  if (title->find('\0') != std::string_view::npos) return {};
  return std::string(*title);
}

bool qr_frame_size_ok(std::uint64_t width, std::uint64_t height) {
  return width >= 1 && height >= 1 && width <= platform::kQrMaxSide && height <= platform::kQrMaxSide;
}

std::span<const AsyncBodyEntry> mobile_service_async_bodies() { return kMobileServiceAsyncBodies; }

}  // namespace tavo::app::commands
