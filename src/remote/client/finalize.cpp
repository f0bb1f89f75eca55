#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "base/utf8.hpp"
#include "proto/messages/text_form.hpp"
#include "remote/client/handshake_error.hpp"
#include "remote/client/session_tasks.hpp"
#include "remote/e2ee/identity.hpp"
#include "remote/net_profile/profile_store.hpp"
#include "remote/udp_stream/stream.hpp"

namespace tavo::remote::client::detail {

namespace pm = proto::messages;

Result<TrpRemoteClient::Ptr> finalize_connected_session(std::unique_ptr<HandshakeState> hs,
                                                        pm::TrpRpcMessage event) {
  if (auto* error = std::get_if<pm::evt::Error>(&event)) return fail(error->message);
  auto* welcome = std::get_if<pm::evt::Welcome>(&event);
  if (!welcome) return fail("unexpected handshake message: " + pm::event_text_form(event));

  // The host must be the one asked for, and must name itself: pinning is keyed by its id,
  // and an empty id would be checked against no pin at all.
  const std::string_view stated = trim_white_space(welcome->host_id);
  if (stated.empty()) return fail("HOST_IDENTITY_MISMATCH: 被控端未提供设备标识");
  if (hs->expected_host_id && *hs->expected_host_id != welcome->host_id) {
    return fail(host_id_mismatch_error(*hs->expected_host_id, welcome->host_id));
  }
  if (!welcome->host_identity_pubkey_hex || !welcome->host_transcript_sig_hex) {
    return fail("AUTH_HOST_KEY_MISMATCH: host did not provide a signed Ed25519 transcript attestation");
  }
  if (!e2ee::verify_host_transcript_signature(*welcome->host_identity_pubkey_hex,
                                              hs->keys->transcript_id,
                                              *welcome->host_transcript_sig_hex)) {
    return fail("AUTH_HOST_KEY_MISMATCH: Ed25519 host transcript signature verification failed");
  }
  TRY_VOID(hs->controller->pinned_hosts.verify_or_pin(hs->expected_host_id.value_or(welcome->host_id),
                                                       *welcome->host_identity_pubkey_hex, std::nullopt));

  if (welcome->reconnect_ticket) {
    hs->controller->tickets.store(*welcome->reconnect_ticket, hs->address, welcome->host_id, hs->via_relay);
  }

  // The host's profile tunes this session only; nothing process-wide follows a host.
  const auto in_force = net_profile::active_network_profile();
  SessionInit init{hs.get(), welcome,
                   welcome->network_profile
                       ? net_profile::network_profile_for_host_session(in_force, *welcome->network_profile)
                       : in_force};
  const unsigned lanes = hs->via_relay ? e2ee::media_lane_count(hs->relay_caps, init.profile.relay_parallel_lanes) : 1;
  auto run = build_session(init);
  run->session->media().frame_store()->set_striped_tcp_mode(hs->via_relay && lanes >= 2);
  // The UDP fast path, when the welcome offers one (set up in the background).
  start_fast_path(run, *welcome, hs->address, hs->via_relay, udp_stream::shared_client_udp_of(hs->conn->stream()));
  start_session_tasks(run, std::move(hs->conn), std::move(*hs->keys), hs->via_relay ? lanes : 0, hs->ws);
  return run->session;
}

}  // namespace tavo::remote::client::detail
