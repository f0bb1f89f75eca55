// The controller-to-host input packets and the host's input acknowledgements.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "proto/wire/input.hpp"

using namespace tavo::proto::wire;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const Bytes p(data, size);
  if (auto packet = TrpInputPacket::decode(p)) {
    // What the decoder accepts, the encoder writes; the bytes read back to the same packet
    // (compared as bytes, so that NaN wheel deltas compare equal).
    std::vector<std::uint8_t> once(TrpInputPacket::encoded_size(*packet));
    if (TrpInputPacket::encode(*packet, once).value_or(0) != once.size()) __builtin_trap();
    const auto again = TrpInputPacket::decode(once);
    if (!again) __builtin_trap();
    std::vector<std::uint8_t> twice(TrpInputPacket::encoded_size(*again));
    if (!TrpInputPacket::encode(*again, twice) || twice != once) __builtin_trap();
    if (once.size() > size && once[0] != 0x0A) __builtin_trap();
  }
  if (auto ack = InputAckPacket::decode(p)) {
    if (InputAckPacket::decode(InputAckPacket::encode(*ack)).value() != *ack) __builtin_trap();
  }
  return 0;
}
