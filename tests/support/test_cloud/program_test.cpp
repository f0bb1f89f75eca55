// tavo-test-cloud as a process of its own, driven through its control port by other
// processes (curl here, a browser or the real program in whole-road tests), and the test
// cloud listening on an address inside a network namespace.

#include <signal.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "support/netns.hpp"
#include "support/test_cloud/curl_peer.hpp"

namespace tavo::test {
namespace {

namespace bj = boost::json;

// Exercises the test cloud over real connections with curl, once as a separate process and once as
// an object listening inside a network namespace. The first test learns the ports and the CA file
// from the program's JSON line, gives orders over the plain HTTP control port and looks for their
// effect through the HTTPS port. Its steps share one cloud, so the user ids, device counts and
// request record it expects depend on the order of the calls. The second test joins two namespaces
// by a veth pair and checks which client address the cloud sees.
std::string program() { return binary_dir() + "/tests/support/test_cloud/tavo-test-cloud"; }

TEST(TestCloudProgram, ControlPortScriptsAndReadsTheCloudFromAnotherProcess) {
  ChildProcess cloud({program(), "--account", "ann@example.test:secret-one:Ann"});
  ASSERT_TRUE(cloud.started());
  // The program prints this line after the cloud is built, the accounts are added and the CA file
  // is written, so having read it is the signal that requests can start.
  const auto line = cloud.read_line(std::chrono::seconds(20));
  ASSERT_TRUE(line);
  const bj::object info = bj::parse(*line).as_object();
  const std::string base(info.at("base_url").as_string());
  const std::string control = "http://127.0.0.1:" + std::to_string(info.at("control_port").as_int64());
  EXPECT_EQ(base, "https://127.0.0.1:" + std::to_string(info.at("https_port").as_int64()));
  // The cloud object lives in the other process, so curl is given the path of the CA file from the
  // line instead of a TestCloud.
  CurlPeer curl{std::string(info.at("ca_file").as_string())};
  const auto control_call = [&](const std::string& method, const std::string& path, std::optional<std::string> body) {
    return curl.request(method, control + path, std::move(body));
  };

  // Script a route, then see it from curl as a client of the cloud.
  const auto scripted = control_call(
      "POST", "/script",
      R"({"route":"GET /v1/rendezvous/whoami","replies":[{"status":503,"headers":[["Content-Type","text/plain"]],"body":"busy"},{"status":200,"body_base64":"e30=","pad_to":6,"delay_ms":10}]})");
  EXPECT_EQ(scripted.status, 200u) << scripted.body;
  const auto first = curl.request("GET", base + "/v1/rendezvous/whoami");
  EXPECT_EQ(first.status, 503u);
  EXPECT_EQ(first.body, "busy");
  EXPECT_EQ(first.header("Content-Type"), "text/plain");
  // The second scripted reply has a two-byte body and "pad_to" 6, so four spaces follow the
  // braces.
  EXPECT_EQ(curl.request("GET", base + "/v1/rendezvous/whoami").body, "{}    ");
  // Both scripted replies are used up by now, so the third request gets the route's own answer.
  EXPECT_EQ(curl.request("GET", base + "/v1/rendezvous/whoami").body, R"({"observed_ip":"127.0.0.1"})");

  // The seeded account signs in.
  const auto login = curl.request(
      "POST", base + "/v1/auth/login?x=%2F",
      R"({"email":"ann@example.test","password":"secret-one","device_id":"d1","device_name":"D","os_platform":"linux","node_kind":"linux_desktop","public_key_hex":"ab"})");
  EXPECT_EQ(login.status, 200u) << login.body;

  // The record, as JSON.
  const auto requests = control_call("GET", "/requests", std::nullopt);
  ASSERT_EQ(requests.status, 200u);
  const auto list = bj::parse(requests.body).at("requests").as_array();
  // Three whoami requests and the login make four. The POST to /script went to the control port
  // and is not counted.
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(list[0].at("target"), "/v1/rendezvous/whoami");
  EXPECT_EQ(list[0].at("scripted"), true);
  EXPECT_EQ(list[2].at("scripted"), false);
  EXPECT_EQ(list[3].at("method"), "POST");
  // The target is recorded as sent, with its query and with %2F still encoded.
  EXPECT_EQ(list[3].at("target"), "/v1/auth/login?x=%2F");
  EXPECT_EQ(list[3].at("tls"), true);
  EXPECT_EQ(list[3].at("alpn"), "http/1.1");
  EXPECT_EQ(list[3].at("headers").as_array().at(0), (bj::array{"Host", base.substr(8)}));
  EXPECT_TRUE(list[3].at("body").as_string().starts_with(R"({"email":"ann@example.test")"));

  const auto state = bj::parse(control_call("GET", "/state", std::nullopt).body).as_object();
  // Each curl.request runs a new curl process and so opens a new connection. Four went to the
  // HTTPS port; the control calls use plain HTTP and add no handshake.
  EXPECT_EQ(state.at("tls_handshakes"), 4);
  EXPECT_EQ(state.at("authority_pubkey_hex"), info.at("authority_pubkey_hex"));

  // The cloud's own state from outside.
  EXPECT_EQ(control_call("POST", "/accounts", R"({"email":"bo@example.test","password":"pw-123456","display_name":"Bo"})")
                .body,
            R"({"user_id":"user-2"})");
  // Signing in this way takes no password. Bo is user-2 because Ann, added on the command line,
  // came first, and the reply holds the access token used for the node list below.
  const auto device = control_call(
      "POST", "/sign-in-device",
      R"({"email":"bo@example.test","device":{"device_id":"p1","device_name":"P","os_platform":"ios","node_kind":"android_device","apk_flavor":"full","public_key_hex":"cd"}})");
  EXPECT_EQ(device.status, 200u);
  EXPECT_NE(device.body.find(R"("user_id":"user-2")"), std::string::npos) << device.body;
  // A release and its changelog, served as set until set again.
  EXPECT_EQ(control_call("POST", "/release",
                         R"({"product":"tavo-remote","platform":"ios","release":{"version":"9.9.0","sha256":"ab"}})")
                .status,
            200u);
  EXPECT_EQ(control_call("POST", "/changelogs",
                         R"({"product":"tavo-remote","items":[{"version":"9.9.0","date":"2026-01-02","product":"tavo-remote","title_zh":"z","title_en":"<b>e</b>","items_en":["one"]}]})")
                .status,
            200u);
  // Asked twice because a release stays in place, unlike a scripted reply, which is spent by one
  // request.
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(curl.request("GET", base + "/v1/releases/latest?product=tavo-remote&platform=ios").body,
              R"({"version":"9.9.0","sha256":"ab"})");
  }
  // Releases are stored by product and platform together, so one set for ios leaves android
  // without any.
  EXPECT_EQ(curl.request("GET", base + "/v1/releases/latest?product=tavo-remote&platform=android").status, 404u);
  EXPECT_NE(curl.request("GET", base + "/v1/public/changelogs?product=tavo-remote").body.find(R"("title_en":"<b>e</b>")"),
            std::string::npos);
  EXPECT_EQ(control_call("POST", "/changelogs", R"({"product":"tavo-remote","items":[{"version":1}]})").status, 400u);
  // Devices added to the account in one request, listed to the signed-in device after it.
  const auto added = control_call(
      "POST", "/mesh-devices",
      R"({"email":"bo@example.test","online":false,"devices":[{"device_id":"m1","display_name":"M1","os_platform":"macos","node_kind":"mac_os_desktop","trp_port":17582,"requires_pin":true},{"device_id":"m2","display_name":"M2","os_platform":"linux","node_kind":"linux_server","trp_port":0,"requires_pin":false}]})");
  // The count is the account's total, not the number added: p1 from the sign-in plus m1 and m2.
  EXPECT_EQ(added.body, R"({"device_count":3})");
  const std::string token(bj::parse(device.body).at("access_token").as_string());
  const auto nodes = curl.request("GET", base + "/v1/mesh/nodes", std::nullopt, {"Authorization: Bearer " + token});
  const auto node_list = bj::parse(nodes.body).as_array();
  ASSERT_EQ(node_list.size(), 3u) << nodes.body;
  EXPECT_EQ(node_list[2].at("device_id"), "m2");
  // The single "online" value of the request applies to the devices it adds; m1 stands second,
  // after p1.
  EXPECT_EQ(node_list[1].at("online"), false);
  // The entry has only an id, so it does not read as a registration, and the error names its place
  // in the list, counted from 0.
  const auto refused = control_call("POST", "/mesh-devices", R"({"email":"bo@example.test","devices":[{"device_id":"m3"}]})");
  EXPECT_EQ(refused.status, 400u);
  EXPECT_TRUE(refused.body.starts_with(R"({"error":"devices[0]: )")) << refused.body;
  EXPECT_EQ(control_call("POST", "/mesh-devices", R"({"email":"nobody@example.test","devices":[]})").status, 400u);
  EXPECT_EQ(control_call("POST", "/next-qr", R"({"qr_id":"q1","secret":"s1"})").status, 200u);
  // Nobody asked for a reset for this account, so there is no code to show.
  EXPECT_EQ(control_call("GET", "/reset-code?email=bo%40example.test", std::nullopt).status, 404u);
  EXPECT_EQ(control_call("POST", "/feedback-reply", R"({"feedback_id":"fb-9","responder":"S","text":"t"})").status,
            404u);
  EXPECT_EQ(control_call("POST", "/requests/clear", std::string("{}")).status, 200u);
  // The record is empty even though control calls were made after the clearing, since they are
  // never part of it.
  EXPECT_EQ(control_call("GET", "/requests", std::nullopt).body, R"({"requests":[]})");
  EXPECT_EQ(control_call("POST", "/script", R"({"route":1})").status, 400u);
  EXPECT_EQ(control_call("GET", "/nothing", std::nullopt).status, 404u);

  // The program blocks SIGTERM and waits for it with sigwait, then leaves main with 0. A process
  // ended by the signal itself would fail the WIFEXITED check.
  cloud.signal(SIGTERM);
  const auto status = cloud.wait(std::chrono::seconds(10));
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
}

TEST(TestCloudInNamespace, ServesOnAnAddressInsideANamespace) {
  TAVO_NETNS_OR_SKIP(server_ns, "cloud");
  TAVO_NETNS_OR_SKIP(client_ns, "client");
  // connect_veth answers with a text, and an empty one means the link is up.
  ASSERT_EQ(connect_veth(*server_ns, "tc0", "10.77.0.1/24", *client_ns, "tc1", "10.77.0.2/24"), "");
  std::unique_ptr<TestCloud> cloud;
  // A socket belongs to the network namespace it is created in, so the cloud has to be constructed
  // inside run_in to listen on 10.77.0.1. The pointer is declared outside so that the cloud lives
  // on after the call.
  server_ns->run_in([&] {
    TestCloudOptions options;
    options.address = "10.77.0.1";
    cloud = std::make_unique<TestCloud>(options);
  });
  EXPECT_EQ(cloud->base_url(), "https://10.77.0.1:" + std::to_string(cloud->https_port()));
  CurlPeer curl{*cloud};
  // From here curl runs in the client namespace and reaches the cloud across the veth pair, which
  // is why the observed address is 10.77.0.2.
  curl.inside(*client_ns);
  const auto whoami = curl.request("GET", cloud->base_url() + "/v1/rendezvous/whoami");
  EXPECT_EQ(whoami.exit, 0);
  EXPECT_EQ(whoami.body, R"({"observed_ip":"10.77.0.2"})");
  EXPECT_EQ(curl.request("GET", cloud->plain_base_url() + "/v1/rendezvous/whoami").body,
            R"({"observed_ip":"10.77.0.2"})");
  cloud.reset();
}

}  // namespace
}  // namespace tavo::test
