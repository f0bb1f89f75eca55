#include "remote/server/tunnel_policy.hpp"

#include <gtest/gtest.h>

namespace tavo::remote::server {
namespace {

namespace ip = boost::asio::ip;

struct ScopeCase {
  std::string_view addr;
  std::string_view scope;
  std::string_view refusal;  // empty: allowed
};

constexpr std::string_view kDisabled = "TCP port forwarding is disabled by host policy";

// One line per rule and per form of an embedded IPv4 address.
constexpr ScopeCase kScopeCases[] = {
    // Scope text.
    {"127.0.0.1", " routable\t", ""},
    {"127.0.0.1", "", kDisabled},
    {"127.0.0.1", "disabled", kDisabled},
    {"127.0.0.1", "Routable", kDisabled},
    {"::1", "loopback", kDisabled},
    // IPv4 under "routable": what the tunnels are for.
    {"10.1.2.3", "routable", ""},
    {"172.16.0.1", "routable", ""},
    {"192.168.1.1", "routable", ""},
    {"127.0.0.1", "routable", ""},
    {"100.64.0.1", "routable", ""},
    {"100.100.100.199", "routable", ""},
    {"198.20.0.1", "routable", ""},
    {"8.8.8.8", "routable", ""},
    {"168.63.129.15", "routable", ""},
    // IPv4 special ranges and metadata services.
    {"0.1.2.3", "routable", "unspecified address 0.1.2.3 is blocked"},
    {"0.0.0.0", "loopback_only", "unspecified address 0.0.0.0 is blocked"},
    {"255.255.255.255", "routable", "broadcast address 255.255.255.255 is blocked"},
    {"224.0.0.1", "routable", "multicast address 224.0.0.1 is blocked"},
    {"239.255.255.250", "routable", "multicast address 239.255.255.250 is blocked"},
    {"169.254.169.254", "routable",
     "link-local / cloud metadata SSRF target 169.254.169.254 (169.254.0.0/16) is blocked"},
    {"100.100.100.200", "routable", "Alibaba Cloud metadata SSRF target 100.100.100.200 is blocked"},
    {"168.63.129.16", "routable", "Azure platform metadata SSRF target 168.63.129.16 is blocked"},
    {"192.0.0.192", "routable",
     "IETF / Oracle Cloud metadata SSRF target 192.0.0.192 (192.0.0.0/24) is blocked"},
    {"192.0.2.1", "routable", "documentation / benchmarking bogon 192.0.2.1 is blocked"},
    {"198.18.0.1", "routable", "documentation / benchmarking bogon 198.18.0.1 is blocked"},
    {"198.19.255.255", "routable", "documentation / benchmarking bogon 198.19.255.255 is blocked"},
    {"198.51.100.9", "routable", "documentation / benchmarking bogon 198.51.100.9 is blocked"},
    {"203.0.113.7", "routable", "documentation / benchmarking bogon 203.0.113.7 is blocked"},
    {"192.88.99.1", "routable", "6to4 relay anycast address 192.88.99.1 (192.88.99.0/24) is blocked"},
    {"240.0.0.1", "routable", "reserved address 240.0.0.1 (240.0.0.0/4) is blocked"},
    // IPv4 under "loopback_only".
    {"127.8.8.8", "loopback_only", ""},
    {"192.168.1.1", "loopback_only",
     "host tcp_tunnel_scope=loopback_only blocks non-loopback target 192.168.1.1"},
    // IPv6 under "routable".
    {"::1", "routable", ""},
    {"fd12::1", "routable", ""},
    {"fec0::1", "routable", ""},
    {"2606:4700::1111", "routable", ""},
    {"2001::1", "routable", ""},  // Teredo carries no IPv4 address for the policy
    {"::", "routable", "unspecified IPv6 address :: is blocked"},
    {"ff02::1", "routable", "multicast IPv6 address ff02::1 is blocked"},
    {"fe80::1", "routable", "link-local IPv6 SSRF target fe80::1 (fe80::/10) is blocked"},
    {"febf::1", "routable", "link-local IPv6 SSRF target febf::1 (fe80::/10) is blocked"},
    {"2001:db8::5", "routable", "documentation IPv6 bogon 2001:db8::5 (2001:db8::/32) is blocked"},
    {"fd00:ec2::254", "routable", "AWS IPv6 metadata SSRF target fd00:ec2::254 is blocked"},
    {"fd00:ec2::253", "routable", ""},
    {"100::7", "routable", "discard-only IPv6 address 100::7 (100::/64) is blocked"},
    {"2001:2::1", "routable", "benchmarking IPv6 bogon 2001:2::1 (2001:2::/48) is blocked"},
    {"2001:10::1", "routable", "ORCHID IPv6 address 2001:10::1 (2001:10::/28) is blocked"},
    {"2001:20::1", "routable", "ORCHIDv2 IPv6 address 2001:20::1 (2001:20::/28) is blocked"},
    // IPv4 inside IPv6: every form names the IPv4 address in the refusal.
    {"::ffff:169.254.169.254", "routable",
     "link-local / cloud metadata SSRF target 169.254.169.254 (169.254.0.0/16) is blocked"},
    {"::ffff:0:a9fe:a9fe", "routable",
     "link-local / cloud metadata SSRF target 169.254.169.254 (169.254.0.0/16) is blocked"},
    {"64:ff9b::a9fe:a9fe", "routable",
     "link-local / cloud metadata SSRF target 169.254.169.254 (169.254.0.0/16) is blocked"},
    {"64:ff9b:1::a83f:8110", "routable",
     "Azure platform metadata SSRF target 168.63.129.16 is blocked"},
    {"2002:a9fe:a9fe::", "routable",
     "link-local / cloud metadata SSRF target 169.254.169.254 (169.254.0.0/16) is blocked"},
    {"::a9fe:a9fe", "routable",
     "link-local / cloud metadata SSRF target 169.254.169.254 (169.254.0.0/16) is blocked"},
    {"::ffff:100.100.100.200", "routable",
     "Alibaba Cloud metadata SSRF target 100.100.100.200 is blocked"},
    {"64:ff9b::808:808", "routable", ""},
    {"2002:808:808::1", "routable", ""},
    // Embedded IPv4 under "loopback_only": only the mapped form counts as loopback.
    {"::ffff:127.0.0.1", "loopback_only", ""},
    {"64:ff9b::7f00:1", "loopback_only",
     "host tcp_tunnel_scope=loopback_only blocks non-loopback target 64:ff9b::7f00:1"},
    {"::127.0.0.1", "loopback_only",
     "host tcp_tunnel_scope=loopback_only blocks non-loopback target ::127.0.0.1"},
    {"::ffff:10.0.0.1", "loopback_only",
     "host tcp_tunnel_scope=loopback_only blocks non-loopback target 10.0.0.1"},
    {"64:ff9b::a00:1", "loopback_only",
     "host tcp_tunnel_scope=loopback_only blocks non-loopback target 10.0.0.1"},
    {"::1", "loopback_only", ""},
    {"fd12::1", "loopback_only",
     "host tcp_tunnel_scope=loopback_only blocks non-loopback target fd12::1"},
};

TEST(TunnelPolicy, JudgesEveryRangeAndForm) {
  for (const auto& c : kScopeCases) {
    SCOPED_TRACE(std::string(c.addr) + " under '" + std::string(c.scope) + "'");
    auto verdict = validate_tcp_tunnel_target_ip(ip::make_address(std::string(c.addr)), c.scope);
    if (c.refusal.empty()) {
      EXPECT_TRUE(verdict.has_value()) << verdict.error();
    } else {
      ASSERT_FALSE(verdict.has_value());
      EXPECT_EQ(verdict.error(), c.refusal);
    }
  }
}

TEST(TunnelPolicy, ExtractsEmbeddedIpv4OnlyFromKnownForms) {
  struct Extract {
    std::string_view v6;
    std::string_view v4;  // empty: none
  };
  constexpr Extract kForms[] = {
      {"::ffff:1.2.3.4", "1.2.3.4"},      {"::ffff:0:1.2.3.4", "1.2.3.4"},
      {"64:ff9b::1.2.3.4", "1.2.3.4"},    {"64:ff9b:1:ffff::102:304", "1.2.3.4"},
      {"2002:102:304:5::6", "1.2.3.4"},   {"::1.2.3.4", "1.2.3.4"},
      {"::", ""},                         {"::1", ""},
      {"64:ff9b:2::102:304", ""},         {"2001:0:4136:e378::1", ""},  // Teredo
      {"fe80::5efe:102:304", ""},         // ISATAP
      {"::1:0:1.2.3.4", ""},
  };
  for (const auto& f : kForms) {
    SCOPED_TRACE(f.v6);
    auto got = extract_embedded_ipv4_from_ipv6(ip::make_address_v6(std::string(f.v6)));
    if (f.v4.empty()) {
      EXPECT_FALSE(got.has_value());
    } else {
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(got->to_string(), f.v4);
    }
  }
}

}  // namespace
}  // namespace tavo::remote::server
