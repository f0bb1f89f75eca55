// Terminal and tunnel packets, both directions.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "proto/wire/terminal.hpp"
#include "proto/wire/tunnel.hpp"

using namespace tavo::proto::wire;

namespace {

// Compares decoded values, not bytes, so a packet accepted in a non-canonical form still passes.
// If decode refuses what encode wrote, value() throws and ends the run as well.
template <class T>
void round_trip(Bytes p) {
  const auto v = T::decode(p);
  if (!v) return;
  if (T::decode(T::encode(*v)).value() != *v) __builtin_trap();
}

// An empty view passes whatever its pointer, since it gives access to no bytes.
bool inside(Bytes view, Bytes whole) {
  return view.empty() ||
         (view.data() >= whole.data() && view.data() + view.size() <= whole.data() + whole.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const Bytes p(data, size);
  // The 16 spare bytes let an encoding longer than the input show up as a wrong length.
  std::vector<std::uint8_t> out(size + 16);
  if (auto term = decode_term_data(p)) {
    if (!inside(term->data, p) || term->data.size() > kMaxDataChunk) __builtin_trap();
    // Re-encoding the decoded fields must fill exactly the input's length; the bytes themselves
    // are not compared.
    const auto n = encode_term_data(term->term_num, term->offset, term->data, out);
    if (!n || *n != size) __builtin_trap();
  }
  if (auto tunnel = decode_tunnel_data(p)) {
    if (!inside(tunnel->data, p) || tunnel->data.size() > kMaxDataChunk) __builtin_trap();
    const auto n = encode_tunnel_data(tunnel->stream_id, tunnel->data, out);
    if (!n || *n != size) __builtin_trap();
  }
  round_trip<TermResizePacket>(p);
  round_trip<TermAckPacket>(p);
  round_trip<TermSignalPacket>(p);
  round_trip<TunnelAckPacket>(p);
  round_trip<TunnelClosePacket>(p);
  return 0;
}
