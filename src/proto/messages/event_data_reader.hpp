#pragma once
// The data readers of the thirty events, one pair per event index: straight from the text
// and from a buffered value. Each pair is instantiated in the file of its event's area
// (event_readers_*.cpp), so that the generic record reader is compiled once per record and
// the areas compile in parallel; the envelope reader only sees this declaration.

#include <cstddef>
#include <string>

#include "json/cursor.hpp"
#include "json/value_tree.hpp"
#include "proto/messages/event.hpp"

namespace tavo::proto::messages::detail {

struct EventDataReader {
  /// At the data value; false with the error in the cursor.
  bool (*text)(json::TextCursor&, TrpRpcMessage&);
  /// False with the message (no position) in the string.
  bool (*tree)(json::ValueRef, TrpRpcMessage&, std::string&);
};

/// The readers of event I (defined in event_data_reader_impl.hpp).
template <std::size_t I>
EventDataReader event_data_reader();

/// The index of event type E in TrpRpcMessage.
template <class E>
inline constexpr std::size_t event_index = []<std::size_t... I>(std::index_sequence<I...>) {
  std::size_t found = 0;
  (void)((std::is_same_v<E, std::variant_alternative_t<I, TrpRpcMessage>> ? (found = I, true) : false) || ...);
  return found;
}(std::make_index_sequence<kEventCount>{});

}  // namespace tavo::proto::messages::detail
