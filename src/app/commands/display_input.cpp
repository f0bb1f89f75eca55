#include "app/commands/display_input.hpp"

#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "app/commands/answers.hpp"
#include "app/connect/host_sessions.hpp"
#include "app/commands/live_input.hpp"
#include "app/state/clients_table.hpp"
#include "app/state/mcp_engine_slot.hpp"
#include "proto/messages/event.hpp"
#include "proto/messages/request.hpp"
#include "proto/messages/text_form.hpp"
#include "remote/client/stream_requests.hpp"
#include "remote/client/trp_remote_client.hpp"
#include "remote/client/typed_requests.hpp"

namespace tavo::app::commands {
namespace {

namespace asio = boost::asio;
namespace client = remote::client;
namespace pm = proto::messages;
using asio::awaitable;

// Every command's first argument.
constexpr std::size_t kDisplayHostArg = 0;

constexpr std::uint32_t kDefaultRefreshRate = 60;

// The table reads these as u32: narrowing loses nothing.
std::optional<std::uint32_t> opt_u32(const CommandArgs& args, std::size_t i) {
  if (auto v = args.opt_unsigned(i)) return static_cast<std::uint32_t>(*v);
  return std::nullopt;
}

std::uint32_t u32(const CommandArgs& args, std::size_t i) { return static_cast<std::uint32_t>(args.unsigned_int(i)); }

CommandResult nothing() { return boost::json::value(nullptr); }
CommandResult text_answer(std::string text) { return boost::json::value(boost::json::string(std::move(text))); }
CommandResult nothing_or_error(Result<void> done) {
  if (!done) return fail(std::move(done.error()));
  return nothing();
}

// A request this layer sends itself: the event E is the answer, another event fails with
// `unexpected` followed by its one-line text form.
template <class E>
awaitable<Result<E>> call_for(client::TrpRemoteClient& session, pm::TrpRpcRequest request, std::uint64_t timeout_secs,
                              std::string_view unexpected) {
  auto reply = co_await session.call_rpc(std::move(request), timeout_secs);
  if (!reply) co_return fail(std::move(reply.error()));
  if (auto* e = std::get_if<E>(&*reply)) co_return std::move(*e);
  co_return fail(std::string(unexpected) + pm::event_text_form(*reply));
}

// The reader has already replaced the session's cached target list with this answer
// before handing it over, so the cache and the answer are the same list.
awaitable<CommandResult> targets_answer(client::TrpRemoteClient& session, pm::TrpRpcRequest request,
                                        std::uint64_t timeout_secs, std::string_view unexpected) {
  auto snapshot = co_await call_for<pm::evt::TargetsSnapshot>(session, std::move(request), timeout_secs, unexpected);
  if (!snapshot) co_return fail(std::move(snapshot.error()));
  co_return record_list_value(snapshot->targets);
}

// ---- stream quality and displays ----

// The page's preset word and height cap become a preset and a cap; the session clamps
// the cap again to what a host is sent and falls back when a host lacks `original`.
awaitable<Result<void>> set_remote_stream_quality_inner(ClientsTable& clients, std::string host_id,
                                                        std::string target_id, std::string preset,
                                                        std::optional<std::uint32_t> max_fps,
                                                        std::optional<std::uint32_t> max_height_px,
                                                        std::optional<std::uint32_t> bitrate_kbps,
                                                        std::optional<bool> dynamic_fps) {
  TRY_CO(auto session, clients.get(host_id));
  const auto [chosen, cap] = connect::parse_stream_quality_preset_arg(preset, max_height_px);
  co_return co_await client::set_stream_quality_ex(*session, std::move(target_id), chosen, max_fps, cap, bitrate_kbps,
                                                   dynamic_fps);
}

awaitable<CommandResult> set_remote_stream_quality(CommandCall call) {
  const auto& a = call.args;
  co_return nothing_or_error(co_await set_remote_stream_quality_inner(
      call.owners.clients(), a.text(kDisplayHostArg), a.text(1), a.text(2), opt_u32(a, 3), opt_u32(a, 4), opt_u32(a, 5), a.opt_bool(6)));
}

awaitable<CommandResult> list_remote_display_modes(CommandCall call) {
  TRY_CO(auto session, call.owners.clients().get(call.args.text(kDisplayHostArg)));
  std::string target_id = call.args.text(1);
  TRY_CO(auto modes, co_await client::list_display_modes(*session, target_id));
  co_return record_value(
      RemoteDisplayModesView{std::move(target_id), modes.current, modes.original, std::move(modes.modes)});
}

// Sizes go to the host as given (0 or odd included): the host judges them.
awaitable<CommandResult> set_remote_display_resolution(CommandCall call) {
  const auto& a = call.args;
  TRY_CO(auto session, call.owners.clients().get(a.text(kDisplayHostArg)));
  pm::TrpRpcRequest request = pm::req::SetDisplayResolution{a.text(1), u32(a, 2), u32(a, 3)};
  TRY_CO(auto ok, co_await call_for<pm::evt::ActionOk>(*session, std::move(request), 10,
                                                       "unexpected set display resolution reply: "));
  co_return text_answer(std::move(ok.detail));
}

awaitable<CommandResult> create_remote_virtual_display(CommandCall call) {
  const auto& a = call.args;
  TRY_CO(auto session, call.owners.clients().get(a.text(kDisplayHostArg)));
  pm::TrpRpcRequest request = pm::req::CreateVirtualDisplay{u32(a, 1), u32(a, 2), opt_u32(a, 3).value_or(kDefaultRefreshRate),
                                                            a.opt_bool(4).value_or(false), a.opt_text(5)};
  co_return co_await targets_answer(*session, std::move(request), 15, "unexpected create_virtual_display reply: ");
}

awaitable<CommandResult> remove_remote_virtual_display(CommandCall call) {
  TRY_CO(auto session, call.owners.clients().get(call.args.text(kDisplayHostArg)));
  pm::TrpRpcRequest request = pm::req::RemoveVirtualDisplay{call.args.text(1)};
  co_return co_await targets_answer(*session, std::move(request), 12, "unexpected remove_virtual_display reply: ");
}

// ---- keys, cursor and clipboard ----

// The combination is the host's to read: not parsed here, an empty one included.
awaitable<CommandResult> send_remote_key_combo(CommandCall call) {
  const auto& a = call.args;
  TRY_CO(auto session, call.owners.clients().get(a.text(kDisplayHostArg)));
  note_human_input(call.owners.mcp_engine(), a.text(kDisplayHostArg));
  TRY_CO(auto detail, co_await client::send_key_combo(*session, a.text(1), a.text(2)));
  co_return text_answer(std::move(detail));
}

awaitable<CommandResult> set_remote_cursor_capture(CommandCall call) {
  const auto& a = call.args;
  TRY_CO(auto session, call.owners.clients().get(a.text(kDisplayHostArg)));
  co_return nothing_or_error(co_await client::set_cursor_capture(*session, a.text(1), a.boolean(2)));
}

// Only a missing session is reported: releasing is best effort, and the page must never
// be left waiting on a host that does not answer.
awaitable<CommandResult> release_remote_modifiers(CommandCall call) {
  TRY_CO(auto session, call.owners.clients().get(call.args.text(kDisplayHostArg)));
  co_await client::release_remote_modifiers(*session, call.args.text(1));
  co_return nothing();
}

// The flag belongs to the session, set before asking and kept if the host fails to
// answer, so that a session replacing this one switches the host's clipboard on again.
awaitable<CommandResult> set_remote_auto_clipboard(CommandCall call) {
  TRY_CO(auto session, call.owners.clients().get(call.args.text(kDisplayHostArg)));
  const bool enabled = call.args.boolean(1);
  {
    auto& records = session->stream_requests();
    std::lock_guard lock(records.mu);
    records.auto_clipboard = enabled;
  }
  pm::TrpRpcRequest request = pm::req::SetAutoClipboard{enabled};
  auto ok = co_await call_for<pm::evt::ActionOk>(*session, std::move(request), 5, "unexpected SetAutoClipboard reply: ");
  if (!ok) co_return fail(std::move(ok.error()));
  co_return nothing();
}

awaitable<CommandResult> get_remote_clipboard(CommandCall call) {
  TRY_CO(auto session, call.owners.clients().get(call.args.text(kDisplayHostArg)));
  TRY_CO(auto text, co_await client::get_clipboard(*session, call.args.text(1)));
  co_return text_answer(std::move(text));
}

awaitable<CommandResult> set_remote_clipboard(CommandCall call) {
  const auto& a = call.args;
  TRY_CO(auto session, call.owners.clients().get(a.text(kDisplayHostArg)));
  note_human_input(call.owners.mcp_engine(), a.text(kDisplayHostArg));
  co_return nothing_or_error(co_await client::set_clipboard(*session, a.text(1), a.text(2)));
}

constexpr AsyncBodyEntry kDisplayInputAsyncBodies[] = {
    {"set_remote_stream_quality", &set_remote_stream_quality},
    {"list_remote_display_modes", &list_remote_display_modes},
    {"set_remote_display_resolution", &set_remote_display_resolution},
    {"create_remote_virtual_display", &create_remote_virtual_display},
    {"remove_remote_virtual_display", &remove_remote_virtual_display},
    {"send_remote_key_combo", &send_remote_key_combo},
    {"set_remote_cursor_capture", &set_remote_cursor_capture},
    {"release_remote_modifiers", &release_remote_modifiers},
    {"set_remote_auto_clipboard", &set_remote_auto_clipboard},
    {"get_remote_clipboard", &get_remote_clipboard},
    {"set_remote_clipboard", &set_remote_clipboard},
};

}  // namespace

std::span<const AsyncBodyEntry> display_input_async_bodies() { return kDisplayInputAsyncBodies; }

}  // namespace tavo::app::commands
