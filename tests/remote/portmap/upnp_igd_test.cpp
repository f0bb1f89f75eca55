#include "remote/portmap/upnp_igd.hpp"

#include <gtest/gtest.h>

#include "remote/portmap/default_gateway.hpp"
#include "remote/portmap/port_mapper.hpp"

namespace tavo::remote::portmap {
namespace {

std::span<const std::uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

TEST(UpnpIgd, SsdpSearchAndLocation) {
  EXPECT_EQ(ssdp_search_request("urn:x"),
            "M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nMAN: \"ssdp:discover\"\r\nMX: 1\r\nST: urn:x\r\n\r\n");
  struct Case {
    std::string_view datagram;
    std::optional<std::string> location;
  };
  const Case kCases[] = {
      {"HTTP/1.1 200 OK\r\nLOCATION: http://192.168.1.1:5000/rootDesc.xml\r\n\r\n", "http://192.168.1.1:5000/rootDesc.xml"},
      {"HTTP/1.1 200 OK\r\nLocation:http://10.0.0.1/d.xml\r\n", "http://10.0.0.1/d.xml"},
      {"HTTP/1.1 200 OK\nST: x\nlocation : \t http://10.0.0.1/a \n", "http://10.0.0.1/a"},
      {"HTTP/1.1 200 OK\r\nLOCATIONS: http://10.0.0.1/a\r\n", std::nullopt},
      {"HTTP/1.1 200 OK\r\nX-Location: http://10.0.0.1/a\r\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : kCases) EXPECT_EQ(ssdp_location(bytes(c.datagram)), c.location) << c.datagram;
  EXPECT_EQ(ssdp_location(bytes("Location: http://10.0.0.1/\xff\r\n")), "http://10.0.0.1/\xef\xbf\xbd");
}

TEST(UpnpIgd, XmlTagValue) {
  struct Case {
    std::string_view xml, tag;
    std::optional<std::string> value;
  };
  const Case kCases[] = {
      {"<a><NewExternalIPAddress> 203.0.113.7 </NewExternalIPAddress></a>", "NewExternalIPAddress", "203.0.113.7"},
      {"<m:NewExternalIPAddress>198.51.100.2</m:NewExternalIPAddress>", "NewExternalIPAddress", "198.51.100.2"},
      {"<controlURL>/a</controlURL><controlURL>/b</controlURL>", "controlURL", "/a"},
      {"<controlURL>/a", "controlURL", std::nullopt},
      {"<x:controlURL>/a</x:controlURL", "controlURL", std::nullopt},
      {"<x:controlURL>no close:controlURL>", "controlURL", std::nullopt},
      {"<controlURL attr=\"1\">/a</controlURL>", "controlURL", std::nullopt},
      {"nothing here", "controlURL", std::nullopt},
  };
  for (const auto& c : kCases) EXPECT_EQ(extract_xml_tag_value(c.xml, c.tag), c.value) << c.xml;
}

TEST(UpnpIgd, PrivateUrls) {
  struct Case {
    std::string_view url;
    bool ok;
    std::string authority, target, path;
  };
  const Case kCases[] = {
      {" http://192.168.1.1:5000/rootDesc.xml ", true, "192.168.1.1:5000", "192.168.1.1:5000", "/rootDesc.xml"},
      {"http://10.0.0.1", true, "10.0.0.1", "10.0.0.1:80", "/"},
      {"http://172.16.0.1:+8080/x?y", true, "172.16.0.1:+8080", "172.16.0.1:8080", "/x?y"},
      {"http://router.lan:5000/d.xml", false},
      {"https://192.168.1.1/d.xml", false},
      {"http://203.0.113.9/d.xml", false},
      {"http://127.0.0.1/d.xml", false},
      {"http://192.168.1.1:0/d.xml", false},
      {"http://192.168.1.1:65536/d.xml", false},
      {"http://user@192.168.1.1/d.xml", false},
      {"http://192.168.1.1:80x/d.xml", false},
  };
  for (const auto& c : kCases) {
    const auto u = parse_http_url_private_v4(c.url);
    ASSERT_EQ(u.has_value(), c.ok) << c.url;
    if (!u) continue;
    EXPECT_EQ(u->authority, c.authority);
    EXPECT_EQ(u->target.address().to_string() + ":" + std::to_string(u->target.port()), c.target);
    EXPECT_EQ(u->path, c.path);
  }
}

TEST(UpnpIgd, ControlPathOfTheBestService) {
  const auto desc = [](std::string_view service, std::string_view control) {
    return "<root><service><serviceType>" + std::string(service) + "</serviceType><controlURL>" + std::string(control) +
           "</controlURL></service></root>";
  };
  const std::string ip1 = "urn:schemas-upnp-org:service:WANIPConnection:1";
  const std::string ip2 = "urn:schemas-upnp-org:service:WANIPConnection:2";
  const std::string ppp = "urn:schemas-upnp-org:service:WANPPPConnection:1";
  struct Case {
    std::string description, description_path, service, path;
  };
  const Case kCases[] = {
      {desc(ip1, "ctl/IPConn"), "/rootDesc.xml", ip1, "/ctl/IPConn"},
      {desc(ip1, "ctl/IPConn"), "/igd/desc.xml", ip1, "/igd/ctl/IPConn"},
      {desc(ip1, "/upnp/control/WANIPConn1"), "/x/rootDesc.xml", ip1, "/upnp/control/WANIPConn1"},
      {desc(ip1, "http://192.168.1.1:5000/ctl"), "/rootDesc.xml", ip1, "/ctl"},
      {desc(ip1, "http://router.example/ctl"), "/rootDesc.xml", "", ""},
      {desc(ip1, "ctl/IP Conn"), "/rootDesc.xml", "", ""},
      {desc(ip1, "ctl/IP\r\nX: y"), "/rootDesc.xml", "", ""},
      {desc(ip1, ""), "/rootDesc.xml", "", ""},
      {desc(ppp, "/ppp"), "/rootDesc.xml", ppp, "/ppp"},
      {desc(ip1, "/one") + desc(ip2, "/two"), "/rootDesc.xml", ip2, "/two"},
      {desc(ip2, "http://example.com/x") + desc(ip1, "/one"), "/d.xml", ip1, "/one"},
      {"<root/>", "/rootDesc.xml", "", ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.description);
    const auto got = find_igd_control(c.description, c.description_path);
    EXPECT_EQ(got ? got->service_type : "", c.service);
    EXPECT_EQ(got ? got->path : "", c.path);
  }
}

TEST(UpnpIgd, SoapBodies) {
  const std::string st = "urn:schemas-upnp-org:service:WANIPConnection:1";
  const std::string envelope_start =
      "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
      "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body>";
  EXPECT_EQ(soap_get_external_ip_body(st), envelope_start + "<u:GetExternalIPAddress xmlns:u=\"" + st +
                                               "\"></u:GetExternalIPAddress></s:Body></s:Envelope>");
  EXPECT_EQ(soap_add_port_mapping_body(st, 17582, "UDP", boost::asio::ip::make_address_v4("192.168.1.2")),
            envelope_start + "<u:AddPortMapping xmlns:u=\"" + st +
                "\"><NewRemoteHost></NewRemoteHost><NewExternalPort>17582</NewExternalPort>"
                "<NewProtocol>UDP</NewProtocol><NewInternalPort>17582</NewInternalPort>"
                "<NewInternalClient>192.168.1.2</NewInternalClient><NewEnabled>1</NewEnabled>"
                "<NewPortMappingDescription>TaVo Remote P2P</NewPortMappingDescription>"
                "<NewLeaseDuration>3600</NewLeaseDuration></u:AddPortMapping></s:Body></s:Envelope>");
  EXPECT_EQ(soap_action_header(st, "AddPortMapping"), "\"" + st + "#AddPortMapping\"");
}

TEST(UpnpIgd, LoopbackAndPublicTargetsAreRefusedWithoutConnecting) {
  for (std::string_view a : {"127.0.0.1", "203.0.113.9"}) {
    EXPECT_FALSE(tiny_lan_http_request({boost::asio::ip::make_address(std::string(a)), 80}, "h", "GET", "/", {}, ""));
  }
}

TEST(DefaultGateway, ReadsTheRoutingTable) {
  const std::string table =
      "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n"
      "eth0\t0001A8C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n"
      "eth0\t00000000\t0101A8C0\t0003\t0\t0\t0\t00000000\t0\t0\t0\n";
  EXPECT_EQ(parse_default_gateway_v4(table), boost::asio::ip::make_address_v4("192.168.1.1"));
  EXPECT_EQ(parse_default_gateway_v4(table.substr(0, table.rfind("eth0"))), std::nullopt);
  EXPECT_EQ(parse_default_gateway_v4("header\neth0\tzz\n"), std::nullopt);
}

TEST(PortMapSnapshot, AdvertisedAddressesAndAge) {
  using boost::asio::ip::make_address_v4;
  PortMapSnapshot s;
  s.external_ipv4 = make_address_v4("203.0.113.7");
  s.tcp_external_port = 5000;
  s.udp_external_port = 5000;
  EXPECT_EQ(s.advertised_wan_addrs(), (std::vector<std::string>{"203.0.113.7:5000", "udp://203.0.113.7:5000"}));
  s.udp_external_port.reset();
  EXPECT_EQ(s.advertised_wan_addrs(), (std::vector<std::string>{"203.0.113.7:5000"}));
  s.tcp_external_port = 0;
  s.udp_external_port = 6000;
  EXPECT_EQ(s.advertised_wan_addrs(), (std::vector<std::string>{"udp://203.0.113.7:6000"}));
  s.external_ipv4 = make_address_v4("100.64.3.4");
  EXPECT_TRUE(s.advertised_wan_addrs().empty());

  const auto now = std::chrono::steady_clock::now();
  EXPECT_FALSE(s.is_current(now));
  s.updated_at = now - kPortMapSnapshotLife + std::chrono::seconds(1);
  EXPECT_TRUE(s.is_current(now));
  s.updated_at = now - kPortMapSnapshotLife;
  EXPECT_FALSE(s.is_current(now));
}

}  // namespace
}  // namespace tavo::remote::portmap
