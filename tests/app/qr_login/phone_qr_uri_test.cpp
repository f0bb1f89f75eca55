// The sign-in QR code as the phone reads it, the platform names of desktops, and which of
// a code's LAN addresses the phone is willing to post to.

#include "app/qr_login/phone_qr_uri.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/qr_login/phone_lan_post.hpp"
#include "remote/cloud/cloud_client.hpp"

namespace tavo::app::phone_qr_uri_tests {
namespace {

using proto::records::RemoteNodeKind;

constexpr std::string_view kOfficialApi = "https://api.tavo.test";

class QrUriParse : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = remote::cloud::cloud_trust_settings();
    auto t = saved_;
    t.official_api_url = std::string(kOfficialApi);
    remote::cloud::set_cloud_trust_settings(t);
  }
  void TearDown() override { remote::cloud::set_cloud_trust_settings(saved_); }
  remote::cloud::CloudTrustSettings saved_;
};

QrLoginUri parsed_uri(std::string qr_uri, std::string id, std::string dev, std::string name, std::string os,
                      std::vector<std::string> lan, std::optional<std::string> cid, std::string cloud,
                      std::string nonce, std::string pk) {
  QrLoginUri u;
  u.info = {std::move(qr_uri), std::move(id), std::move(dev), std::move(name), std::move(os), std::move(lan),
            std::move(cid), std::move(cloud)};
  u.nonce = std::move(nonce);
  u.public_key_hex = std::move(pk);
  return u;
}

TEST_F(QrUriParse, ReadsCodesAndRefusesBrokenOnes) {
  const std::string full =
      "tavoremote://qrlogin?v=1&id=lan-7&n=n0nce&dev=desk-1&name=Ana%27s%20PC&os=windows&pk=ab12"
      "&lan=192.168.1.5%3A17600%2C10.0.0.2%3A17600&cid=qr-9&cloud=https%3A%2F%2Fcloud.example";
  const auto full_result = parsed_uri(full, "lan-7", "desk-1", "Ana's PC", "windows",
                                      {"192.168.1.5:17600", "10.0.0.2:17600"}, "qr-9", "https://cloud.example",
                                      "n0nce", "ab12");
  const std::string query = full.substr(full.find("qrlogin?") + 8);
  auto as_query = full_result;
  as_query.info.qr_uri = "??" + query;

  struct Case {
    std::string name;
    std::string text;
    Result<QrLoginUri> want;
  };
  const std::string minimal = "tavoremote://qrlogin?id=q1&dev=d1";
  const auto defaults = parsed_uri(minimal, "q1", "d1", "TaVo Desktop", "macos", {}, std::nullopt,
                                   std::string(kOfficialApi), "", "");
  auto padded = defaults;
  padded.info.qr_uri = minimal + "&x=" + std::string(4096 - minimal.size() - 3, 'x');
  auto spaced = defaults;
  spaced.info.desktop_name = "A B C %zz";
  spaced.info.qr_uri = "tavoremote://qrlogin?id=q0&dev=d1&id=q1&name=A%20B+C%20%zz";
  auto one_lan = defaults;
  one_lan.info.lan_addrs = {"10.0.0.3:17600"};
  one_lan.info.qr_uri = minimal + "&lan=,%20,10.0.0.3:17600%20,";
  auto empty_values = defaults;
  empty_values.info.qr_uri = minimal + "&name=&os=&cid=&cloud=&&=&n";

  const std::vector<Case> cases = {
      {"full link", full, full_result},
      {"query alone, leading question marks", "??" + query, as_query},
      {"white space around the link", "  \n" + full + "\t ", full_result},
      {"only id and dev: every default", minimal, defaults},
      {"empty values take defaults; pieces without = skipped", empty_values.info.qr_uri, empty_values},
      {"blank as %20 and +, bad escape kept, later value wins", spaced.info.qr_uri, spaced},
      {"lan of commas, blanks and one address", one_lan.info.qr_uri, one_lan},
      {"exactly 4 KiB", padded.info.qr_uri, padded},
      {"over 4 KiB", padded.info.qr_uri + "x", fail(std::string(kQrInvalidText))},
      {"id= without dev= or qrlogin?", "id=q1&name=x", fail(std::string(kQrInvalidText))},
      {"names are case-sensitive", "ID=q1&dev=d1", fail(std::string(kQrInvalidText))},
      {"empty text", "", fail(std::string(kQrInvalidText))},
      {"dev but no id", "tavoremote://qrlogin?dev=d1", fail(std::string(kQrMissingIdText))},
      {"ID is not id", "tavoremote://qrlogin?ID=q1&dev=d1", fail(std::string(kQrMissingIdText))},
      {"empty dev", "tavoremote://qrlogin?id=q1&dev=", fail(std::string(kQrMissingDeviceText))},
      {"both missing: the id text", "tavoremote://qrlogin?v=1", fail(std::string(kQrMissingIdText))},
      {"no pairs at all", "tavoremote://qrlogin?", fail(std::string(kQrMissingIdText))},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_qr_login_uri(c.text), c.want) << c.name;
  }
}

TEST(QrNodeKind, MapsPlatformNames) {
  const std::vector<std::pair<std::string, RemoteNodeKind>> cases = {
      {" WinDows \t", RemoteNodeKind::WindowsDesktop},
      {"macos", RemoteNodeKind::MacOsDesktop},
      {"linux", RemoteNodeKind::LinuxDesktop},
      {"Linux_Server", RemoteNodeKind::LinuxServer},
      {"ohos", RemoteNodeKind::HarmonyOsMobile},
      {"harmonyos", RemoteNodeKind::HarmonyOsMobile},
      {"harmonyos_mobile", RemoteNodeKind::HarmonyOsMobile},
      {"ohos_2in1", RemoteNodeKind::HarmonyOsDesktop},
      {"HARMONYOS_DESKTOP", RemoteNodeKind::HarmonyOsDesktop},
      {"beos", RemoteNodeKind::MacOsDesktop},
      {"", RemoteNodeKind::MacOsDesktop},
      {"windows desktop", RemoteNodeKind::MacOsDesktop},
  };
  for (const auto& [os, kind] : cases) EXPECT_EQ(node_kind_from_os(os), kind) << "'" << os << "'";
}

TEST(QrLanTargets, OnlyLanIpLiteralsWithUserPorts) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"192.168.1.5:17600", true},
      {"10.0.0.5:1024", true},
      {"172.16.0.1:65535", true},
      {"172.31.255.255:5000", true},
      {"169.254.10.1:5000", true},
      {"127.0.0.1:17600", true},
      {"[::1]:5000", true},
      {"[fe80::1]:5000", true},
      {"[fd12:3456::1]:5000", true},
      {"desk.local:17600", false},
      {"localhost:17600", false},
      {"8.8.8.8:17600", false},
      {"172.32.0.1:5000", false},
      {"100.64.0.1:5000", false},
      {"[2001:db8::1]:5000", false},
      {"[::ffff:10.0.0.5]:5000", false},
      {"192.168.1.5:80", false},
      {"10.0.0.5:0", false},
      {"10.0.0.5:1023", false},
      {"10.0.0.5:65536", false},
      {"10.0.0.5:+5000", false},
      {"10.0.0.5: 5000", false},
      {"10.0.0.5", false},
      {"10.1:5000", false},
      {"fe80::1:5000", false},
      {"[10.0.0.5]:5000", false},
      {"[fe80::1]5000", false},
      {"10.0.0.5:5000\r\nX-Evil: 1", false},
  };
  for (const auto& [address, ok] : cases) EXPECT_EQ(is_lan_qr_target(address), ok) << address;

  // Refused entries are dropped, and no more than three are kept.
  EXPECT_EQ(lan_qr_targets({"desk.local:17600", "10.0.0.1:5000", "8.8.8.8:5000", "10.0.0.2:5000",
                            "[fe80::1]:5000", "10.0.0.3:5000", "10.0.0.4:5000"}),
            (std::vector<std::string>{"10.0.0.1:5000", "10.0.0.2:5000", "[fe80::1]:5000"}));
  EXPECT_EQ(lan_qr_targets({"10.0.0.5:0", "192.168.1.5:80"}), std::vector<std::string>{});
}

}  // namespace
}  // namespace tavo::app::phone_qr_uri_tests
