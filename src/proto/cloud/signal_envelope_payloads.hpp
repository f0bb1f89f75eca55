#pragma once
// The payload readers of the eighteen signalling variants, one pair per variant index:
// straight from the text and from a buffered value. Payloads are objects only: an array
// of their values is refused like any other non-object, named
// "struct variant SignalEnvelope::<Variant>".

#include <cstddef>
#include <string>

#include "json/cursor.hpp"
#include "json/value_tree.hpp"
#include "proto/cloud/signal_envelope.hpp"

namespace tavo::proto::cloud::detail {

struct SignalPayloadReader {
  /// At the payload value; false with the error in the cursor.
  bool (*text)(json::TextCursor&, SignalMessage&);
  /// False with the message (no position) in the string.
  bool (*tree)(json::ValueRef, SignalMessage&, std::string&);
};

/// The readers of the variant at `index` (< kSignalVariantCount).
const SignalPayloadReader& signal_payload_reader(std::size_t index);

}  // namespace tavo::proto::cloud::detail
