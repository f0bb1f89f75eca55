#include "remote/server/outbound.hpp"

namespace tavo::remote::server {

SharedBytes ServerVideoOutbound::joined() const {
  if (!header) return packet;
  auto all = std::make_shared<std::vector<std::uint8_t>>();
  all->reserve(size());
  all->insert(all->end(), header->begin(), header->end());
  if (packet) all->insert(all->end(), packet->begin(), packet->end());
  return all;
}

bool queue_message(ControlQueue& control, const proto::messages::TrpRpcMessage& message,
                   std::optional<std::uint64_t> req_id) {
  auto text = proto::messages::serialize_rpc_reply(message, req_id);
  if (!text) return !control.closed();  // an unwritable message is dropped alone
  return control.push(ServerCtrlOutbound{ServerCtrlOutbound::JsonText{std::move(*text)}});
}

}  // namespace tavo::remote::server
