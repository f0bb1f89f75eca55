#pragma once
// The welcome that admits a controller: who the host is, its targets, the network
// profile in force, the host identity key with its signature over this connection's
// transcript, and on request a reconnect ticket. The fast-path fields stay absent here;
// session attach fills them when it offers the fast path.

#include <optional>
#include <string_view>

#include "proto/messages/session_events.hpp"
#include "proto/records/network_profile.hpp"
#include "remote/e2ee/handshake.hpp"
#include "remote/server/backend.hpp"

namespace tavo::remote::server {

struct WelcomeInputs {
  const e2ee::TranscriptId* transcript_id = nullptr;
  std::optional<std::string_view> account_user_id;
  std::optional<std::string_view> controller_key;
  bool trusted_device_enrolled = false;
  bool issue_ticket = false;
  proto::records::DynamicNetworkProfile network_profile;
};

/// Signs with the host's key pair, else with a key pair made once per process, so every
/// welcome carries a key and a signature (absent only if no key can be made at all).
proto::messages::evt::Welcome build_welcome_message(const HostServices& services,
                                                    const WelcomeInputs& in);

/// The process-wide stand-in host identity (made on first use); none without randomness.
const std::optional<e2ee::HostIdentityKeypair>& ephemeral_host_identity();

}  // namespace tavo::remote::server
