#include "remote/client/outbound.hpp"


namespace tavo::remote::client {

OutboundItem OutboundItem::text(std::string_view json) {
  return {Kind::text, std::vector<std::uint8_t>(json.begin(), json.end())};
}
OutboundItem OutboundItem::binary(std::vector<std::uint8_t> packet) {
  return {Kind::binary, std::move(packet)};
}
OutboundItem OutboundItem::pong(std::vector<std::uint8_t> payload) {
  return {Kind::pong, std::move(payload)};
}

}  // namespace tavo::remote::client
