// The reader of DNS replies that arrive from outside while a tunnel is active.
#include <cstddef>
#include <cstdint>

#include "remote/net/address_class.hpp"
#include "remote/net/physical_dns.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const auto query = *tavo::remote::net::build_dns_a_query("relay.example", 0x4242);
  auto addrs = tavo::remote::net::read_dns_a_reply({data, size}, query);
  if (addrs) {
    if (addrs->size() > 8) __builtin_trap();
    for (const auto& a : *addrs) {
      if (!tavo::remote::net::is_public_unicast_ipv4(a)) __builtin_trap();
    }
  }
  return 0;
}
