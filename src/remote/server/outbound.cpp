#include "remote/server/outbound.hpp"

namespace tavo::remote::server {

std::string ReplyTextStore::take() {
  std::string text;
  {
    std::lock_guard hold(lock_);
    if (kept_.empty()) return text;
    text = std::move(kept_.back());
    kept_.pop_back();
  }
  text.clear();
  return text;
}

void ReplyTextStore::give(std::string text) {
  std::lock_guard hold(lock_);
  if (kept_.size() < kKept) kept_.push_back(std::move(text));
}  // a text not kept is let go after the lock

SharedBytes ServerVideoOutbound::joined() const {
  if (!header) return packet;
  auto all = std::make_shared<std::vector<std::uint8_t>>();
  all->reserve(size());
  all->insert(all->end(), header->begin(), header->end());
  if (packet) all->insert(all->end(), packet->begin(), packet->end());
  return all;
}

std::size_t queued_bytes(const ServerCtrlOutbound& item) {
  using Ctrl = ServerCtrlOutbound;
  const std::size_t payload = std::visit(
      [](const auto& v) -> std::size_t {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, Ctrl::JsonText>) return v.text.size();
        else if constexpr (std::is_same_v<V, Ctrl::Binary>) return v.bytes.size();
        else if constexpr (std::is_same_v<V, Ctrl::Pong>) return v.payload.size();
        else if constexpr (std::is_same_v<V, Ctrl::Audio>) return v.packet ? v.packet->size() : 0;
        else return 0;
      },
      item.value);
  return sizeof(Ctrl) + payload;
}

std::size_t queued_bytes(const EventBatch& batch) {
  return sizeof(EventBatch) + batch.messages.size() * sizeof(proto::messages::TrpRpcMessage) + batch.payload_bytes;
}

bool queue_message(ControlQueue& control, const proto::messages::TrpRpcMessage& message,
                   std::optional<std::uint64_t> req_id) {
  auto text = proto::messages::serialize_rpc_reply(message, req_id);
  if (!text) return !control.closed();  // an unwritable message is dropped alone
  return control.push(ServerCtrlOutbound{ServerCtrlOutbound::JsonText{std::move(*text)}});
}

}  // namespace tavo::remote::server
