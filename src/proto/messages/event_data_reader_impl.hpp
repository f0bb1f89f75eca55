#pragma once
// The definition of the event data readers, for the area files that instantiate them.
// Event records are objects only: an array of their values is refused like any other
// non-object, named "struct variant TrpRpcMessage::<Variant>".

#include "json/read_record.hpp"
#include "proto/messages/event_data_reader.hpp"

namespace tavo::proto::messages::detail {

template <std::size_t I>
EventDataReader event_data_reader() {
  using Event = std::variant_alternative_t<I, TrpRpcMessage>;
  static constexpr json::RecordStyle kStyle{"struct variant TrpRpcMessage::", Event::variant_name, false};
  return {
      [](json::TextCursor& cur, TrpRpcMessage& out) {
        return json::read_record(cur, out.template emplace<I>(), kStyle);
      },
      [](json::ValueRef data, TrpRpcMessage& out, std::string& error) {
        return json::read_record(data, out.template emplace<I>(), kStyle, error);
      },
  };
}

}  // namespace tavo::proto::messages::detail
