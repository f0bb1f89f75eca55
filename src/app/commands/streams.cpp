#include "app/commands/streams.hpp"

#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include "app/commands/answers.hpp"
#include "app/connect/host_sessions.hpp"
#include "app/state/app_events.hpp"
#include "app/state/remote_app_state.hpp"
#include "base/utf8.hpp"
#include "crash/guard.hpp"
#include "remote/client/stream_requests.hpp"
#include "remote/client/trp_remote_client.hpp"
#include "remote/client/typed_requests.hpp"

namespace tavo::app::commands {

namespace asio = boost::asio;
namespace req = proto::messages::req;
using proto::records::VideoFrameCodec;
using remote::client::TrpRemoteClient;

namespace {

constexpr std::uint32_t kDefaultStreamFps = 90;
constexpr std::uint64_t kTargetActionTimeoutSecs = 60;

asio::awaitable<CommandResult> refreshed_targets_answer(TrpRemoteClient& client) {
  auto targets = co_await remote::client::refresh_targets(client);
  if (!targets) co_return fail(std::move(targets.error()));
  co_return record_list_value(*targets);
}

asio::awaitable<CommandResult> refresh_host_targets(CommandCall call) {
  TRY_CO(auto client, call.owners.clients().get(call.args.text(0)));
  co_return co_await refreshed_targets_answer(*client);
}

asio::awaitable<CommandResult> control_remote_target(CommandCall call) {
  TRY_CO(auto client, call.owners.clients().get(call.args.text(0)));
  const auto extra = call.args.opt_text(3);
  TRY_CO(auto request, target_action_request(call.args.text(1), call.args.text(2), extra));
  // Any answer ends the wait: the refreshed list says what the action did.
  TRY_CO_VOID(co_await client->call_rpc(std::move(request), kTargetActionTimeoutSecs));
  co_return co_await refreshed_targets_answer(*client);
}

asio::awaitable<CommandResult> subscribe_remote_stream(CommandCall call) {
  const std::string& host_id = call.args.text(0);
  TRY_CO(auto client, get_client(*call.state, host_id));
  // Recorded before the request and kept if it fails: the window still shows this host.
  call.state->record_window_stream(call.window, host_id);
  const std::uint32_t fps = static_cast<std::uint32_t>(call.args.opt_unsigned(2).value_or(kDefaultStreamFps));
  const bool h264 = call.args.opt_bool(3).value_or(false);
  const bool hevc = call.args.opt_bool(4).value_or(false);
  crash::record_crash_breadcrumb("subscribe_stream(platform=" + client->host_platform() + ", fps=" + std::to_string(fps) +
                          ", h264=" + (h264 ? "true" : "false") + ", hevc=" + (hevc ? "true" : "false") + ")");
  TRY_CO_VOID(co_await remote::client::subscribe_stream_with_codecs(*client, call.args.text(1), fps,
                                                                   accepted_stream_codecs(h264, hevc)));
  co_return boost::json::value(nullptr);
}

// A host that is gone and a refused request are not the page's concern here.
asio::awaitable<CommandResult> unsubscribe_remote_stream(CommandCall call) {
  const std::string& host_id = call.args.text(0);
  (void)call.owners.window_streams().clear(call.window, host_id);
  if (auto client = call.owners.clients().get(host_id)) (void)co_await remote::client::unsubscribe_stream(**client);
  co_return boost::json::value(nullptr);
}

asio::awaitable<CommandResult> close_current_remote_window(CommandCall call) {
  const auto host_id = call.args.opt_text(0);
  if (!call.args.opt_bool(1).value_or(true)) co_return boost::json::value(nullptr);
  if (!host_id || trim_white_space(*host_id).empty()) co_return boost::json::value(nullptr);
  RemoteAppState& state = *call.state;
  state.window_streams.clear_host(*host_id);
  std::shared_ptr<TrpRemoteClient> client = state.clients->find(*host_id);
  // Port forwards and an agent's control session outlive the window: only its stream stops.
  if (client && state.should_preserve_client_on_window_close(*host_id, *client)) {
    (void)co_await remote::client::unsubscribe_stream(*client);
    co_return boost::json::value(nullptr);
  }
  state.silent_upgrade_backoff.clear(*host_id);
  client = state.clients->take(*host_id);
  if (client) client->disconnect();
  if (call.app) {
    call.app->emit(connect::kManuallyDisconnectedEvent,
                   boost::json::serialize(boost::json::object{{"host_id", *host_id}}));
  }
  co_return boost::json::value(nullptr);
}

constexpr AsyncBodyEntry kStreamAsyncBodies[] = {
    {"refresh_host_targets", &refresh_host_targets},
    {"control_remote_target", &control_remote_target},
    {"subscribe_remote_stream", &subscribe_remote_stream},
    {"unsubscribe_remote_stream", &unsubscribe_remote_stream},
    {"close_current_remote_window", &close_current_remote_window},
};

}  // namespace

Result<proto::messages::TrpRpcRequest> target_action_request(std::string_view target_id, std::string_view action,
                                                             std::optional<std::string_view> extra) {
  const std::string id(target_id);
  if (action == "start") return req::StartTarget{id};
  if (action == "stop") return req::StopTarget{id};
  if (action == "clone") return req::CloneTarget{id, extra ? std::optional<std::string>(*extra) : std::nullopt};
  if (action == "blackout_on") return req::SetBlackoutKeepAwake{id, true};
  if (action == "blackout_off") return req::SetBlackoutKeepAwake{id, false};
  return fail("unsupported target action '" + std::string(action) + "'");
}

std::vector<VideoFrameCodec> accepted_stream_codecs(bool prefer_h264, bool prefer_hevc) {
  using enum VideoFrameCodec;
  if (prefer_hevc) return {HevcAnnexB, H264AnnexB, ZlibRgb565, ZlibRgba, RawRgba};
  if (prefer_h264) return {H264AnnexB, ZlibRgb565, ZlibRgba, RawRgba};
  return {};
}

std::span<const AsyncBodyEntry> stream_async_bodies() { return kStreamAsyncBodies; }

}  // namespace tavo::app::commands
