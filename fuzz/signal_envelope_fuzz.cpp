// Signalling texts from the cloud are hostile: the envelope reader must never crash, hang,
// recurse without bound or throw, in either key order. Whatever it accepts must survive a
// write and a second read, and read the same with its payload held before its tag (the
// buffered road) as straight from the text. Directory entries left out on the first read
// are gone from the written text; the rest must come back whole.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <variant>

#include "base/utf8.hpp"
#include "proto/cloud/signal_envelope.hpp"

namespace {

using namespace tavo::proto::cloud;

void check(bool ok) {
  if (!ok) std::abort();
}

// The value as written: entries that did not read are not written.
SignalEnvelope as_written(SignalEnvelope e) {
  if (auto* r = std::get_if<sig::Registered>(&e.message)) {
    r->nodes.skipped.clear();
    r->relay_nodes.skipped.clear();
  } else if (auto* d = std::get_if<sig::DirectorySnapshot>(&e.message)) {
    d->nodes.skipped.clear();
  }
  return e;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto read = SignalEnvelope::deserialize(text);
  if (!read) {
    check(!read.error().empty() && read.error().find(" at line ") != std::string::npos);
    return 0;
  }
  // Frames are checked as UTF-8 by the transport; only those are written back.
  if (!tavo::is_valid_utf8(text)) return 0;
  const SignalEnvelope expected = as_written(*read);
  const auto written = SignalEnvelope::serialize(*read);
  check(written.has_value());
  const auto again = SignalEnvelope::deserialize(*written);
  check(again && *again == expected);
  // The same payload before its tag, the tag in its object form.
  const std::string head = "{\"type\":\"" + std::string(read->tag()) + "\",\"payload\":";
  check(written->compare(0, head.size(), head) == 0);
  const std::string swapped = "{\"payload\":" + written->substr(head.size(), written->size() - head.size() - 1) +
                              ",\"type\":{\"" + std::string(read->tag()) + "\":null}}";
  const auto buffered = SignalEnvelope::deserialize(swapped);
  check(buffered && *buffered == expected);
  return 0;
}
