#pragma once
// The outgoing side of a session: the items the writer task sends, and the two unbounded
// queues other tasks put them on (the input queue is served first). Pushing never waits.

#include <cstdint>
#include <string>
#include <vector>

#include "remote/client/closable_queue.hpp"

namespace tavo::remote::client {

struct OutboundItem {
  enum class Kind : std::uint8_t {
    text,    // a JSON record, sealed as record kind 1
    binary,  // a binary packet, sealed as record kind 2
    pong,    // a WebSocket Pong carrying the bytes, unsealed
    close,   // a Close frame with an empty payload; the writer ends after it
  };
  Kind kind = Kind::text;
  std::vector<std::uint8_t> bytes;  // a binary packet or a pong's payload
  // A text item's record, as it was written (not copied): `json`, or, for a record around
  // a long string, `json` then `bulk` then `tail`, sealed from where they are.
  std::string json;
  std::string bulk;
  std::string tail;

  static OutboundItem text(std::string json);
  static OutboundItem text_parts(std::string head, std::string bulk, std::string tail);
  static OutboundItem binary(std::vector<std::uint8_t> packet);
  static OutboundItem pong(std::vector<std::uint8_t> payload);
  static OutboundItem close() { return {Kind::close, {}, {}, {}, {}}; }
};

/// One of a session's two outgoing queues; items keep their order.
using OutboundQueue = ClosableQueue<OutboundItem>;

}  // namespace tavo::remote::client
