#include "remote/cloud/relay_session.hpp"

#include <atomic>

#include "proto/cloud/redacted_url.hpp"
#include "remote/cloud/relay_admission.hpp"
#include "remote/net/address_class.hpp"
#include "remote/net/text_util.hpp"

namespace tavo::remote::cloud {
namespace {

namespace pc = proto::cloud;

std::atomic<bool> official_relays_only{false};

}  // namespace

void set_prefer_official_relay_only(bool only_official) {
  official_relays_only.store(only_official, std::memory_order_relaxed);
}

bool prefer_official_relay_only() { return official_relays_only.load(std::memory_order_relaxed); }

std::optional<std::string> refuse_unsafe_relay_ticket(net::NetCaches& net_caches, std::string_view cloud_base_url,
                                                      const pc::RelaySessionTicket& ticket) {
  if (is_local_development_cloud(cloud_base_url)) return std::nullopt;
  const std::string url = pc::RelaySessionTicket::controller_ws_url(ticket);
  // As the dialer reads it: exactly "wss://", no white space before it.
  if (!ticket.relay_ws_url.starts_with("wss://")) return std::string(kRelayUrlNotWss);
  if (is_ssrf_internal_ws_target(url)) return std::string(kBlockedRelayTarget);
  net_caches.public_relays.mark(url, std::chrono::steady_clock::now());
  return std::nullopt;
}

std::string redact_ticket_urls(std::string text, const pc::RelaySessionTicket& ticket) {
  // Longest first, so a join URL is redacted whole before its parts are looked for.
  for (const std::string& url : {pc::RelaySessionTicket::controller_ws_url(ticket),
                                 pc::RelaySessionTicket::host_ws_url(ticket), ticket.relay_ws_url}) {
    if (url.find('?') != std::string::npos) net::replace_all(text, url, pc::redacted_url(url));
  }
  for (const std::string& token : {ticket.controller_token, ticket.host_token}) {
    // A short token would match ordinary words; it can only appear inside a URL, which
    // is redacted above.
    if (token.size() >= 8) net::replace_all(text, token, "***");
  }
  return text;
}

}  // namespace tavo::remote::cloud
