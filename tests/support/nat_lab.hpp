#pragma once
// A small internet made of network namespaces: a client behind a NAT router of nftables
// masquerading, and a "public" network where coturn answers STUN.
//   client 192.168.1.2 --- 192.168.1.1 [nat] 203.0.113.1 --- 203.0.113.10/.11 (pub)
// Masquerade keeps a source port while it is free; "masquerade random" picks another one
// for every mapping.

#include <filesystem>
#include <memory>
#include <string>

#include "support/child_process.hpp"
#include "support/netns.hpp"

namespace tavo::test {

struct NatLab {
  static constexpr const char* kClientAddress = "192.168.1.2";
  static constexpr const char* kNatPublicAddress = "203.0.113.1";
  static constexpr const char* kStunAddress = "203.0.113.10";
  static constexpr const char* kSecondStunAddress = "203.0.113.11";
  static constexpr const char* kStunPort = "3478";

  std::unique_ptr<NetNs> client, nat, pub;
  std::unique_ptr<ChildProcess> coturn;

  /// Makes the three namespaces, links them and sets up the router with `nft`. Empty on
  /// success, else why; the reason starts with "network namespaces" when they cannot be
  /// made here (a skip, not a failure).
  std::string build(const std::string& nft, bool random_ports);
  /// Starts `turnserver` (STUN only, on both public server addresses) in the public
  /// namespace, its pid file in `dir`. It answers shortly after; the caller probes it.
  void start_coturn(const std::string& turnserver, const std::filesystem::path& dir);
};

}  // namespace tavo::test
