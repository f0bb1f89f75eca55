#include "app/connect/room_connect.hpp"

#include <utility>

#include "app/connect/host_sessions.hpp"
#include "app/state/account_session.hpp"
#include "app/state/account_upkeep.hpp"
#include "app/state/remote_app_state.hpp"
#include "proto/cloud/mesh_registration.hpp"
#include "proto/cloud/self_hosted.hpp"
#include "remote/client/stream_requests.hpp"
#include "remote/client/trp_remote_client.hpp"
#include "remote/cloud/self_hosted_path.hpp"

namespace tavo::app::connect {

namespace asio = boost::asio;
namespace pc = proto::cloud;
using remote::client::SecretText;
using remote::client::TrpRemoteClient;

asio::awaitable<Result<std::shared_ptr<TrpRemoteClient>>> join_room(RemoteAppState& state, const ConnectAs& as,
                                                                    RoomJoin join, const std::optional<SecretText>& pin) {
  remote::client::ConnectRequest request = connect_request(state, as, {}, pin);
  request.expected_host_id = std::move(join.expected_host_id);
  request.account_user_id = std::move(join.user_id);
  request.lease = std::move(join.lease);
  co_return co_await remote::cloud::connect_self_hosted_room(std::move(request), join.ws_url, join.room,
                                                             std::move(join.access_key));
}

asio::awaitable<Result<Connected>> connect_room(RemoteAppState& state, const ConnectAs& as, RoomJoin join,
                                                std::optional<std::string> peer_code, std::optional<SecretText> pin) {
  TRY_CO(auto client, co_await join_room(state, as, std::move(join), pin));
  co_return adopt(state, client,
                  AdoptedSessionFacts{pc::TransportPathKind::SelfHostedRelay, std::nullopt, std::nullopt,
                                      std::move(peer_code)},
                  std::move(pin), as);
}

asio::awaitable<Result<ConnectedHostView>> connect_self_hosted_room_node_inner(RemoteAppState& state, std::string ws_url,
                                                                              std::string room_id,
                                                                              std::optional<std::string> access_token,
                                                                              std::optional<std::string> security_pin) {
  // The typed PIN becomes a secret at once; the argument is wiped whatever happens next.
  std::optional<SecretText> pin = take_typed_pin(security_pin);
  state.account.ensure_active_lease();
  // A room named by a peer code must be answered by that device (checked by the connect).
  std::string peer_code = pc::normalize_peer_code(room_id);
  TRY_CO(auto connected,
         co_await connect_room(state, {}, {.ws_url = std::move(ws_url), .room = std::move(room_id),
                                           .access_key = std::move(access_token)},
                               std::move(peer_code), std::move(pin)));
  co_return std::move(connected.view);
}

asio::awaitable<Result<ConnectedHostView>> reconnect_host_via_relay_inner(RemoteAppState& state, std::string host_id,
                                                                         std::optional<std::string> security_pin) {
  std::optional<SecretText> pin = typed_or_saved_pin(state, host_id, security_pin);
  const std::optional<StandbySelfHostedConfig> config = state.account.standby_config();
  bool direct = false;
  if (const auto stored = state.clients->find(host_id)) direct = stored->is_connected() && !stored->via_relay();
  if (direct && !config) co_return fail(std::string(kDirectRelayMoveRefused));
  state.account.ensure_active_lease();
  if (!config) co_return fail(std::string(kRelayMoveRefused));

  // The room is the host's peer code, whatever room the configuration names; the relay's
  // answer must be the host of that id (and of the key pinned under it).
  const std::string peer_code = pc::derive_peer_code(host_id);
  TRY_CO(const auto fresh,
         co_await join_room(state, {},
                            {.ws_url = config->ws_url, .room = peer_code, .access_key = config->access_token,
                             .expected_host_id = host_id},
                            pin));
  pin.reset();
  const std::shared_ptr<TrpRemoteClient> old = state.clients->find(fresh->host_id());
  if (old && old != fresh && old->is_connected()) co_await remote::client::clone_stream_state_from(*fresh, *old);
  TRY_CO(auto view, adopt_new_session(state, fresh,
                                      AdoptedSessionFacts{pc::TransportPathKind::SelfHostedRelay, std::nullopt,
                                                          std::nullopt, peer_code},
                                      std::nullopt));
  co_return view;
}

}  // namespace tavo::app::connect
