#include "remote/server/outbound.hpp"

namespace tavo::remote::server {

bool queue_message(ControlQueue& control, const proto::messages::TrpRpcMessage& message,
                   std::optional<std::uint64_t> req_id) {
  auto text = proto::messages::serialize_rpc_reply(message, req_id);
  if (!text) return !control.closed();  // an unwritable message is dropped alone
  return control.push(ServerCtrlOutbound{ServerCtrlOutbound::JsonText{std::move(*text)}});
}

}  // namespace tavo::remote::server
