#include "app/commands/links.hpp"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <string>

#include "base/utf8.hpp"
#include "platform/device_bridge.hpp"

namespace tavo::app::commands {
namespace {

CommandResult open_external_url(const CommandCall& call) {
  const std::string_view url = trim_white_space(call.args.text(1));
  // Only web pages: other schemes would hand the page's text to whatever handles them.
  if (!url.starts_with("https://") && !url.starts_with("http://")) return fail("仅支持打开 http/https 链接");
  TRY_VOID(open_platform_external_url(url));
  return boost::json::value(nullptr);
}

CommandResult trigger_mobile_haptic(const CommandCall& call) {
  const auto kind = call.args.opt_text(0);
  platform::bridge::haptic_tap(haptic_style(kind ? std::optional<std::string_view>(*kind) : std::nullopt));
  return boost::json::value(nullptr);
}

CommandResult open_mobile_permission_wizard(const CommandCall&) {
  return boost::json::value(boost::json::object{{"opened", false}});
}

constexpr SyncBodyEntry kLinkBodies[] = {
    {"open_external_url", &open_external_url},
    {"trigger_mobile_haptic", &trigger_mobile_haptic},
    {"open_mobile_permission_wizard", &open_mobile_permission_wizard},
};

}  // namespace

Result<void> open_platform_external_url(std::string_view url) {
  if (const auto nul = url.find('\0'); nul != std::string_view::npos)
    return fail("nul byte found in provided data at position: " + std::to_string(nul));
  if (!platform::bridge::open_external_url(url)) return fail("无法拉起 iOS Safari 浏览器");
  return {};
}

int haptic_style(std::optional<std::string_view> kind) {
  if (kind == "medium") return 1;
  if (kind == "rigid" || kind == "heavy") return 2;
  return 0;
}

std::span<const SyncBodyEntry> link_bodies() { return kLinkBodies; }

}  // namespace tavo::app::commands
