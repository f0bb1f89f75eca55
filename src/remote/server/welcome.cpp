#include "remote/server/welcome.hpp"

#include "remote/server/reconnect_ticket.hpp"

namespace tavo::remote::server {

const std::optional<e2ee::HostIdentityKeypair>& ephemeral_host_identity() {
  static const std::optional<e2ee::HostIdentityKeypair> key =
      []() -> std::optional<e2ee::HostIdentityKeypair> {
    auto k = e2ee::HostIdentityKeypair::generate_ephemeral();
    if (!k) return std::nullopt;
    return std::move(*k);
  }();
  return key;
}

proto::messages::evt::Welcome build_welcome_message(const HostServices& services,
                                                    const WelcomeInputs& in) {
  proto::messages::evt::Welcome w;
  HostIdentity id = services.identity->host_identity();
  if (in.issue_ticket) {
    w.reconnect_ticket =
        issue_host_reconnect_ticket(id.host_id, in.account_user_id, in.controller_key, unix_now_secs());
  }
  std::optional<e2ee::HostIdentityKeypair> own = services.control->host_identity_keypair();
  const e2ee::HostIdentityKeypair* signer = own ? &*own : nullptr;
  if (signer == nullptr && ephemeral_host_identity()) signer = &*ephemeral_host_identity();
  if (signer != nullptr && in.transcript_id != nullptr) {
    w.host_identity_pubkey_hex = signer->pubkey_hex();
    if (auto sig = signer->sign_transcript(*in.transcript_id)) w.host_transcript_sig_hex = *sig;
  }
  w.host_id = std::move(id.host_id);
  w.host_name = std::move(id.host_name);
  w.host_platform = std::move(id.platform);
  w.protocol_version = 1;
  w.targets = services.targets->list_targets();
  w.network_profile = in.network_profile;
  w.trusted_device_enrolled = in.trusted_device_enrolled;
  return w;
}

}  // namespace tavo::remote::server
