#include "remote/client/outbound.hpp"


namespace tavo::remote::client {

OutboundItem OutboundItem::text(std::string json) { return {Kind::text, {}, std::move(json), {}, {}}; }
OutboundItem OutboundItem::text_parts(std::string head, std::string bulk, std::string tail) {
  return {Kind::text, {}, std::move(head), std::move(bulk), std::move(tail)};
}
OutboundItem OutboundItem::binary(std::vector<std::uint8_t> packet) {
  return {Kind::binary, std::move(packet), {}, {}, {}};
}
OutboundItem OutboundItem::pong(std::vector<std::uint8_t> payload) { return {Kind::pong, std::move(payload), {}, {}, {}}; }

}  // namespace tavo::remote::client
