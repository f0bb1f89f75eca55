#include "proto/cloud/relay_session.hpp"

#include "json/read_record.hpp"
#include "proto/url/percent.hpp"

namespace tavo::json {
TAVO_DEFINE_RECORD_READER(proto::cloud::RelaySessionTicket)
}  // namespace tavo::json

namespace tavo::proto::cloud {

std::string relay_join_url(std::string_view relay_ws_url, std::string_view role, std::string_view token) {
  std::string out(relay_ws_url);
  out += relay_ws_url.find('?') == std::string_view::npos ? '?' : '&';
  out += "role=";
  out += role;
  out += "&token=";
  out += url::percent_encode(token);
  return out;
}

std::string RelaySessionTicket::controller_ws_url(const RelaySessionTicket& ticket) {
  return relay_join_url(ticket.relay_ws_url, "controller", ticket.controller_token);
}

std::string RelaySessionTicket::host_ws_url(const RelaySessionTicket& ticket) {
  return relay_join_url(ticket.relay_ws_url, "host", ticket.host_token);
}

}  // namespace tavo::proto::cloud
