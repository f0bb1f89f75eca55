#include "app/commands/telemetry.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "app/commands/answers.hpp"
#include "app/state/clients_table.hpp"
#include "remote/client/typed_requests.hpp"

namespace tavo::app::commands {
namespace {

namespace client = remote::client;
using boost::asio::awaitable;

constexpr std::uint32_t kDefaultThumbnailWidth = 384;
constexpr std::string_view kPngDataUrlPrefix = "data:image/png;base64,";

// The host's base64 text is copied once behind the prefix, never decoded or checked: the
// page's image element is what reads it.
awaitable<CommandResult> capture_target_thumbnail(CommandCall call) {
  const auto& a = call.args;
  TRY_CO(auto session, call.owners.clients().get(a.text(0)));
  // The table reads maxWidth as u32: narrowing loses nothing; 0 is the host's to judge.
  const auto width = static_cast<std::uint32_t>(a.opt_unsigned(2).value_or(kDefaultThumbnailWidth));
  TRY_CO(auto shot, co_await client::capture_snapshot_png_ex(*session, a.text(1), width, std::nullopt, false));
  std::string url;
  url.reserve(kPngDataUrlPrefix.size() + shot.png_base64.size());
  url += kPngDataUrlPrefix;
  url += shot.png_base64;
  co_return boost::json::value(boost::json::string(std::move(url)));
}

awaitable<CommandResult> get_remote_system_telemetry(CommandCall call) {
  TRY_CO(auto session, call.owners.clients().get(call.args.text(0)));
  TRY_CO(auto telemetry, co_await client::get_system_telemetry(*session, call.args.text(1)));
  co_return record_value(telemetry);
}

constexpr AsyncBodyEntry kTelemetryAsyncBodies[] = {
    {"capture_target_thumbnail", &capture_target_thumbnail},
    {"get_remote_system_telemetry", &get_remote_system_telemetry},
};

}  // namespace

std::span<const AsyncBodyEntry> telemetry_async_bodies() { return kTelemetryAsyncBodies; }

}  // namespace tavo::app::commands
