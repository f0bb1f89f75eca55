// STUN answers come from the internet (and, on the host's own UDP port, from anyone): the
// reader must never read outside the datagram, and what it accepts must be an answer that
// our own encoding of the same address reads back to.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "remote/preflight/nat_kind.hpp"
#include "remote/preflight/stun.hpp"

namespace {

using tavo::remote::preflight::StunTransactionId;
using tavo::remote::preflight::UdpEndpoint;

void check(bool ok) {
  if (!ok) std::abort();
}

// The answer a server would send for `mapped`, as XOR-MAPPED-ADDRESS.
std::vector<std::uint8_t> encode(const StunTransactionId& tid, const UdpEndpoint& mapped) {
  const bool v6 = mapped.address().is_v6();
  std::vector<std::uint8_t> r(20 + 4 + (v6 ? 20 : 8));
  r[0] = 1;
  r[1] = 1;
  r[3] = static_cast<std::uint8_t>(r.size() - 20);
  const std::uint8_t cookie[4] = {0x21, 0x12, 0xA4, 0x42};
  for (int i = 0; i < 4; ++i) r[4 + i] = cookie[i];
  for (int i = 0; i < 12; ++i) r[8 + i] = tid[i];
  r[21] = 0x20;
  r[23] = v6 ? 20 : 8;
  r[25] = v6 ? 2 : 1;
  r[26] = static_cast<std::uint8_t>((mapped.port() >> 8) ^ 0x21);
  r[27] = static_cast<std::uint8_t>((mapped.port() & 0xFF) ^ 0x12);
  if (v6) {
    const auto b = mapped.address().to_v6().to_bytes();
    for (int i = 0; i < 16; ++i) r[28 + i] = b[i] ^ (i < 4 ? cookie[i] : tid[i - 4]);
  } else {
    const auto b = mapped.address().to_v4().to_bytes();
    for (int i = 0; i < 4; ++i) r[28 + i] = b[i] ^ cookie[i];
  }
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The transaction id the datagram claims, so that the walk past the header is reached.
  StunTransactionId tid{};
  if (size >= 20) {
    for (int i = 0; i < 12; ++i) tid[i] = data[8 + i];
  }
  const std::span<const std::uint8_t> datagram(data, size);
  const auto mapped = tavo::remote::preflight::parse_stun_binding_response(datagram, tid);
  if (mapped) {
    const auto again = tavo::remote::preflight::parse_stun_binding_response(encode(tid, *mapped), tid);
    check(again && *again == *mapped);
    const UdpEndpoint seen[] = {*mapped, *mapped};
    check(tavo::remote::preflight::classify_nat_from_observed_endpoints(seen) !=
          tavo::remote::preflight::LocalNatKind::EndpointDependent);
  }
  // Another transaction is never answered.
  StunTransactionId other = tid;
  other[0] ^= 0x5A;
  check(!tavo::remote::preflight::parse_stun_binding_response(datagram, other));
  return 0;
}
