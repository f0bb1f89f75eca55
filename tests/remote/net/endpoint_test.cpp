#include "remote/net/endpoint.hpp"

#include <gtest/gtest.h>

namespace tavo::remote::net {
namespace {

TEST(WsEndpoint, SplitsUrlsIntoDialAddressHostAndPath) {
  struct Case {
    std::string_view url;
    WsEndpoint ep;
  };
  const Case kCases[] = {
      {"wss://relay.example", {"relay.example:443", "relay.example", "/d"}},
      {"wss://relay.example:8443/v1/relay/r1?role=host&t=a:b",
       {"relay.example:8443", "relay.example:8443", "/v1/relay/r1?role=host&t=a:b"}},
      {"wss://[2001:db8::1]/x", {"[2001:db8::1]:443", "[2001:db8::1]", "/x"}},
      {"wss://[2001:db8::1]:8443/x", {"[2001:db8::1]:8443", "[2001:db8::1]:8443", "/x"}},
      {"ws://10.0.0.5", {"10.0.0.5:80", "10.0.0.5", "/d"}},
      {"  ws://10.0.0.5:17582 ", {"10.0.0.5:17582", "10.0.0.5:17582", "/d"}},
      {"udp://198.51.100.7:40000/trp", {"198.51.100.7:40000", "198.51.100.7:40000", "/trp"}},
      {"udp://198.51.100.7", {"198.51.100.7", "198.51.100.7", "/d"}},
      {"10.0.0.5:17582", {"10.0.0.5:17582", "10.0.0.5:17582", "/d"}},
      {"WSS://relay.example", {"WSS://relay.example", "WSS://relay.example", "/d"}},
      {"wss://", {":443", "", "/d"}},
      {"", {"", "", "/d"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(parse_ws_endpoint(c.url, "/d"), c.ep);
  }
}

TEST(HostPort, SplitsAtTheLastColonOrAfterTheBracket) {
  struct Case {
    std::string_view text;
    std::optional<HostPort> split;
  };
  const Case kCases[] = {
      {"relay.example:443", HostPort{"relay.example", "443"}},
      {"10.0.0.5:0", HostPort{"10.0.0.5", "0"}},
      {"[2001:db8::1]:8443", HostPort{"2001:db8::1", "8443"}},
      {"[fe80::1%eth0]:80", HostPort{"fe80::1%eth0", "80"}},
      {"::1:80", HostPort{"::1", "80"}},  // no brackets: the last colon
      {":17582", HostPort{"", "17582"}},
      {"host:", HostPort{"host", ""}},
      {"[::1]:", HostPort{"::1", ""}},
      {"[::1]:80:90", HostPort{"::1", "80:90"}},
      {"relay.example", std::nullopt},
      {"[::1]", std::nullopt},
      {"[::1]x:80", std::nullopt},
      {"[::1:80", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    const auto got = split_host_port(c.text);
    ASSERT_EQ(got.has_value(), c.split.has_value());
    if (got) {
      EXPECT_EQ(got->host, c.split->host);
      EXPECT_EQ(got->port, c.split->port);
    }
  }
}

TEST(WsEndpoint, ServerNameOfAHost) {
  struct Case {
    std::string_view host, name;
  };
  constexpr Case kCases[] = {
      {"relay.example:443", "relay.example"}, {"relay.example", "relay.example"},
      {"[2001:db8::1]:443", "2001:db8::1"},   {"[2001:db8::1]", "2001:db8::1"},
      {"2001:db8::1", "2001:db8::1"},         {"[broken", "broken"},
  };
  for (const auto& c : kCases) EXPECT_EQ(strip_port_for_sni(c.host), c.name) << c.host;
}

TEST(WsEndpoint, DomainTest) {
  for (std::string_view h : {"localhost", "LOCALHOST", "api.localhost", "x.LocalHost.", "127.0.0.1",
                             "[::1]", "::1", "", " . "}) {
    EXPECT_FALSE(is_domain_hostname(h)) << h;
  }
  for (std::string_view h : {"relay.example", "relay.example.", "1.2.3", "localhost.example"}) {
    EXPECT_TRUE(is_domain_hostname(h)) << h;
  }
}

TEST(WsEndpoint, DnsNameValidity) {
  for (std::string_view n : {"relay.example", "a", "x_y.example.", "a-b.c"}) {
    EXPECT_TRUE(is_valid_dns_name(n)) << n;
  }
  for (std::string_view n : {"", ".", "a..b", "-a.b", "a-.b", "sp ace.example", "a/b",
                             "\xc3\xa9.example"}) {
    EXPECT_FALSE(is_valid_dns_name(n)) << n;
  }
  EXPECT_FALSE(is_valid_dns_name(std::string(64, 'a') + ".example"));
}

}  // namespace
}  // namespace tavo::remote::net
