// Event texts from a host are hostile: the reader must never crash, hang, recurse without
// bound or throw; whatever it accepts must survive a write and a second read unchanged,
// and read the same with its data buffered before the event name (the host's numbered
// replies) as straight from the text.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <variant>

#include "base/utf8.hpp"
#include "proto/messages/event_reader.hpp"

namespace {

using namespace tavo::proto::messages;

void check(bool ok) {
  if (!ok) std::abort();
}

// The writer puts a CPU figure that is not finite (a huge number narrowed to f32) as 0.
bool writes_back_unchanged(const TrpRpcMessage& m) {
  const auto* t = std::get_if<evt::SystemTelemetry>(&m);
  return t == nullptr || std::isfinite(t->telemetry.cpu_usage_pct);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const EventRead read = read_event_detailed(text);
  if (!read.message) {
    check(!read.message.error().message.empty() && read.message.error().has_position());
    return 0;
  }
  // The reader takes texts that the transport already checked as UTF-8; the round trip
  // through the writer is only meaningful for those.
  if (!tavo::is_valid_utf8(text) || !writes_back_unchanged(*read.message)) return 0;
  const TrpRpcMessage& message = *read.message;
  const std::string plain = write_event_text(message);
  const EventRead again = read_event_detailed(plain);
  check(again.message && *again.message == message && !again.req_id);
  // The numbered reply: keys sorted at every level, data first, the buffered road.
  const EventRead numbered = read_event_detailed(serialize_rpc_reply(message, 7).value());
  check(numbered.message && *numbered.message == message && numbered.req_id == 7u);
  // The plain form with its data moved before the name: the buffered road again, with
  // the keys inside the data in declared order.
  const auto at = plain.find(",\"data\":");
  check(at != std::string::npos);
  const std::string swapped =
      "{\"data\":" + plain.substr(at + 8, plain.size() - at - 9) + "," + plain.substr(1, at - 1) + "}";
  const EventRead buffered = read_event_detailed(swapped);
  check(buffered.message && *buffered.message == message);
  return 0;
}
