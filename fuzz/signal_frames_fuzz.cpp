// The signalling socket's bytes come from the cloud, or from whoever sits in its place: the
// reader must never crash, and how the bytes are split into reads must not change what it
// makes of them (the same events, the same end).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include "remote/cloud/signal_frames.hpp"

namespace {

using tavo::remote::cloud::SignalFrameReader;

std::vector<std::string> run(std::span<const std::uint8_t> bytes, std::size_t step) {
  SignalFrameReader reader;
  std::vector<std::string> out;
  for (std::size_t at = 0; at < bytes.size(); at += step) {
    if (!reader.feed(bytes.subspan(at, std::min(step, bytes.size() - at)))) {
      out.push_back("over");
      return out;
    }
    for (;;) {
      auto event = reader.next();
      if (!event) {
        out.push_back("end");
        return out;
      }
      if (!*event) break;
      out.push_back(std::to_string((*event)->index()));
      if (const auto* m = std::get_if<tavo::proto::cloud::SignalEnvelope>(&**event)) out.back() += m->tag();
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::size_t step = 1 + data[0] % 64;
  const std::span<const std::uint8_t> bytes(data + 1, size - 1);
  if (run(bytes, bytes.size() + 1) != run(bytes, step)) std::abort();
  return 0;
}
