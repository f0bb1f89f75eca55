#pragma once
// Small internets made of network namespaces, with NAT routers of nftables masquerading
// and a "public" network where coturn answers STUN.
//   NatLab:     client 192.168.1.2 --- 192.168.1.1 [nat] 203.0.113.1 --- 203.0.113.10/.11 (pub)
//   TwoNatLab:  host 192.168.1.2 --- [nat_host] 11.1.0.1 --- 11.1.0.10 (pub) 11.2.0.10 ---
//               11.2.0.1 [nat_ctl] --- 192.168.2.2 ctl; pub routes between the two routers
//               and holds 11.0.0.10/.11 (coturn) and 11.0.0.20 (a server) on its loopback.
// Masquerade keeps a source port while it is free; "masquerade random" picks another one
// for every mapping. TwoNatLab's public side uses ordinary public addresses, as devices
// on the internet see each other (documentation ranges are no candidates for punching);
// inside the namespaces they reach nothing real.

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

struct TwoNatLab {
  static constexpr const char* kHostAddress = "192.168.1.2";
  static constexpr const char* kHostNatPublicAddress = "11.1.0.1";
  static constexpr const char* kCtlAddress = "192.168.2.2";
  static constexpr const char* kCtlNatPublicAddress = "11.2.0.1";
  static constexpr const char* kStunAddress = "11.0.0.10";
  static constexpr const char* kSecondStunAddress = "11.0.0.11";
  static constexpr const char* kServerAddress = "11.0.0.20";
  static constexpr const char* kStunPort = "3478";

  std::unique_ptr<NetNs> host, nat_host, pub, nat_ctl, ctl;
  std::unique_ptr<ChildProcess> coturn;

  /// Makes the five namespaces, links and routes them and sets up both routers with
  /// `nft`. Empty on success, else why (starting with "network namespaces" for a skip).
  std::string build(const std::string& nft);
  /// Starts `turnserver` (STUN only, on both STUN addresses) in the public namespace.
  void start_coturn(const std::string& turnserver, const std::filesystem::path& dir);
  /// From now on the host's router counts the UDP datagrams with a payload of
  /// `payload_bytes` from `source` that it passes on to the host. Empty on success.
  std::string count_to_host(const std::string& nft, const std::string& source, std::size_t payload_bytes);
  /// What it counted so far; -1 when the count cannot be read.
  long counted_to_host(const std::string& nft) const;
};

}  // namespace tavo::test
