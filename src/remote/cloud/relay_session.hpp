#pragma once
// What a controller does with a relay session ticket before it dials: the process-wide
// official-relays-only switch that every session request carries, and the checks a ticket's
// relay URL must pass. A relay URL carries the controller's token in its query, so it
// reaches only the socket: logs and error texts get it redacted.

#include <optional>
#include <string>
#include <string_view>

#include "proto/cloud/relay_session.hpp"
#include "remote/net/net_caches.hpp"

namespace tavo::remote::cloud {

inline constexpr std::string_view kRelayUrlNotWss = "relay URL must use wss://";
inline constexpr std::string_view kBlockedRelayTarget = "blocked unsafe non-global relay target";

/// Restricts relay sessions to official relays (or lifts it): the next request carries it.
/// Relaxed atomic; false at start.
void set_prefer_official_relay_only(bool only_official);
bool prefer_official_relay_only();

/// Why the controller must not dial the relay of `ticket`, none when it may. A cloud on
/// this machine (a local development cloud) is trusted with any relay URL. Otherwise the
/// URL must begin exactly "wss://" (kRelayUrlNotWss: the token would cross the network in the
/// clear) and its host must not be internal (kBlockedRelayTarget); a URL that passes is
/// marked as a public WAN target in `net_caches`, so their dials refuse non-global answers
/// for its name.
std::optional<std::string> refuse_unsafe_relay_ticket(net::NetCaches& net_caches, std::string_view cloud_base_url,
                                                      const proto::cloud::RelaySessionTicket& ticket);

/// `text` with the ticket's relay URLs (bare, controller and host join forms) and its
/// tokens replaced by their redacted forms.
std::string redact_ticket_urls(std::string text, const proto::cloud::RelaySessionTicket& ticket);

}  // namespace tavo::remote::cloud
