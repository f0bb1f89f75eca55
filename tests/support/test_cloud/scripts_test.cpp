// Scripted replies, the request record and connection counting of the test cloud, seen
// from curl.

#include <gtest/gtest.h>

#include "support/test_cloud/curl_peer.hpp"

namespace tavo::test {
namespace {

constexpr std::string_view kWhoami = "GET /v1/rendezvous/whoami";
constexpr int kAnyFailure = -2;  // curl must fail, with whatever code

ScriptedReply with(ScriptedReply r, auto&& change) {
  change(r);
  return r;
}

struct ScriptCase {
  std::string_view name;
  ScriptedReply reply;
  std::vector<std::string> curl_args;
  int exit = 0;
  unsigned status = 0;
  std::string status_line;
  std::string body;
  std::optional<std::string> content_length;  // nothing: the header must be absent
};

std::vector<ScriptCase> script_cases() {
  const std::string big = std::string(R"({"a":1})") + std::string(1024 * 1024 + 1 - 7, ' ');
  return {
      {"503", ScriptedReply::json(503, R"({"error":"busy"})"), {}, 0, 503, "HTTP/1.1 503 Service Unavailable",
       R"({"error":"busy"})", "16"},
      {"599 with a plain body", ScriptedReply::text(599, "upstream broke"), {}, 0, 599,
       "HTTP/1.1 599 Network Connect Timeout Error",
       "upstream broke", "14"},
      {"204 with no body", with(ScriptedReply{}, [](auto& r) { r.status = 204; }), {}, 0, 204,
       "HTTP/1.1 204 No Content", "", std::nullopt},
      {"a body followed by a second JSON value", ScriptedReply::json(200, R"({"observed_ip":"1.2.3.4"}{"x":1})"), {}, 0,
       200, "HTTP/1.1 200 OK", R"({"observed_ip":"1.2.3.4"}{"x":1})", "32"},
      {"a status without a standard phrase", ScriptedReply::json(299, "{}"), {}, 0, 299, "HTTP/1.1 299 ", "{}", "2"},
      {"a body past 1 MiB", ScriptedReply::json(200, big), {}, 0, 200, "HTTP/1.1 200 OK", big,
       std::to_string(big.size())},
      {"a trickled body", with(ScriptedReply::json(200, R"({"observed_ip":"10.0.0.1"})"),
                               [](auto& r) {
                                 r.trickle_bytes = 4;
                                 r.trickle_interval = std::chrono::milliseconds(20);
                               }),
       {}, 0, 200, "HTTP/1.1 200 OK", R"({"observed_ip":"10.0.0.1"})", "26"},
      {"a reason of its own", with(ScriptedReply::json(418, "{}"), [](auto& r) { r.reason = "Brewing"; }), {}, 0, 418,
       "HTTP/1.1 418 Brewing", "{}", "2"},
      {"a reply slower than the client waits",
       with(ScriptedReply::json(200, "{}"), [](auto& r) { r.delay = std::chrono::seconds(3); }),
       {"--max-time", "1"}, 28, 0, "", "", std::nullopt},
      {"an abrupt close before any reply", with(ScriptedReply::json(200, "{}"), [](auto& r) { r.close_after = 0; }), {},
       kAnyFailure, 0, "", "", std::nullopt},
  };
}

class TestCloudScripts : public ::testing::Test {
 protected:
  std::string url(std::string_view path) const { return cloud.base_url() + std::string(path); }
  TestCloud cloud;
  CurlPeer curl{cloud};
};

TEST_F(TestCloudScripts, EachKindOfScriptedReplyReachesCurlAsWritten) {
  for (const auto& c : script_cases()) {
    SCOPED_TRACE(c.name);
    cloud.script(std::string(kWhoami), c.reply);
    std::vector<std::string> args = c.curl_args;
    args.push_back(url("/v1/rendezvous/whoami"));
    const auto out = curl.run(args);
    const auto r = parse_curl_reply(out.exit_code, out.out);
    if (c.exit == kAnyFailure) {
      EXPECT_NE(r.exit, 0);
    } else {
      EXPECT_EQ(r.exit, c.exit);
    }
    EXPECT_EQ(cloud.scripted_left(std::string(kWhoami)), 0u);
    if (c.status == 0) continue;
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.head.substr(0, r.head.find("\r\n")), c.status_line);
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(r.header("Content-Length"), c.content_length);
  }
  // Every request was recorded, scripted or not.
  EXPECT_EQ(cloud.requests_to(std::string(kWhoami)).size(), script_cases().size());
  for (const auto& r : cloud.requests()) EXPECT_TRUE(r.scripted);
}

TEST_F(TestCloudScripts, AQueueAnswersInOrderThenTheCloudAnswers) {
  cloud.script("GET /v1/auth/qr/*/status", {ScriptedReply::json(503, "{}"), ScriptedReply::json(503, "{}")});
  for (unsigned want : {503u, 503u, 404u}) {
    EXPECT_EQ(curl.request("GET", url("/v1/auth/qr/abc/status?secret=x")).status, want);
  }
  // The pattern's "*" stays within one segment.
  cloud.script("GET /v1/auth/qr/*/status", ScriptedReply::json(503, "{}"));
  EXPECT_EQ(curl.request("GET", url("/v1/auth/qr/a/b/status")).status, 404u);
  EXPECT_EQ(cloud.scripted_left("GET /v1/auth/qr/*/status"), 1u);
  cloud.clear_scripts();
  EXPECT_EQ(cloud.scripted_left("GET /v1/auth/qr/*/status"), 0u);
}

TEST_F(TestCloudScripts, AnAbruptCloseMidBodyCutsTheReply) {
  ScriptedReply r = ScriptedReply::json(200, R"({"observed_ip":"1.2.3.4"})");
  r.close_after = std::string("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 25\r\n\r\n").size() + 4;
  cloud.script(std::string(kWhoami), r);
  const auto out = curl.request("GET", url("/v1/rendezvous/whoami"));
  EXPECT_NE(out.exit, 0);
  EXPECT_EQ(out.status, 200u);
  EXPECT_EQ(out.body, R"({"ob)");
}

TEST_F(TestCloudScripts, RouteMatching) {
  struct Case {
    std::string_view route, method, path;
    bool match;
  };
  constexpr Case kCases[] = {
      {"GET /v1/mesh/nodes", "GET", "/v1/mesh/nodes", true},
      {"GET /v1/mesh/nodes", "POST", "/v1/mesh/nodes", false},
      {"GET /v1/mesh/nodes", "GET", "/v1/mesh/nodes/x", false},
      {"POST /v1/auth/qr/*/scan", "POST", "/v1/auth/qr/q%201/scan", true},
      {"POST /v1/auth/qr/*/scan", "POST", "/v1/auth/qr//scan", true},
      {"POST /v1/auth/qr/*/scan", "POST", "/v1/auth/qr/a/b/scan", false},
      {"GET /v1/*", "GET", "/v1/x", true},
      {"GET /v1/*", "GET", "/v1/x/y", false},
      {"GET /v1/mesh/*-pubkey", "GET", "/v1/mesh/authority-pubkey", true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.route) + " " + std::string(c.path));
    EXPECT_EQ(route_matches(c.route, c.method, c.path), c.match);
  }
}

TEST_F(TestCloudScripts, RecordKeepsTargetHeadersAndBodyByteForByte) {
  const std::string body("{\"a\":\"\x01\xff\"}\0tail", 15);
  TempDir dir("tavo-body");
  std::ofstream(dir / "body", std::ios::binary) << body;
  const std::string target = "/v1/auth/qr/a%20b%2Fc/status?secret=x%2By%3D&t=%3D%2b";
  const auto out = curl.run({"-X", "POST", "-H", "X-Zeta: 1", "-H", "x-alpha:  two words ", "-H",
                             "Content-Type: application/octet-stream", "--data-binary",
                             "@" + (dir / "body").string(), url(target)});
  ASSERT_EQ(out.exit_code, 0) << out.out;
  ASSERT_EQ(cloud.requests().size(), 1u);
  const RecordedRequest r = cloud.requests()[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.target, target);
  EXPECT_EQ(r.path(), "/v1/auth/qr/a%20b%2Fc/status");
  EXPECT_EQ(r.query(), "secret=x%2By%3D&t=%3D%2b");
  EXPECT_EQ(r.body, body);
  EXPECT_TRUE(r.tls);
  EXPECT_EQ(r.alpn, "http/1.1");
  // Names as sent, in the order sent.
  std::vector<std::string> names;
  for (const auto& h : r.headers) names.push_back(h.name);
  const auto at = [&](std::string_view n) { return std::find(names.begin(), names.end(), n) - names.begin(); };
  EXPECT_LT(at("Host"), at("X-Zeta"));
  EXPECT_LT(at("X-Zeta"), at("x-alpha"));
  EXPECT_EQ(names.front(), "Host");
  EXPECT_EQ(r.header("X-ALPHA"), "two words");
  EXPECT_EQ(r.header("content-length"), "15");
  EXPECT_EQ(r.header_count("x-zeta"), 1u);
  EXPECT_EQ(r.header("Authorization"), std::nullopt);
  cloud.clear_record();
  EXPECT_TRUE(cloud.requests().empty());
}

TEST_F(TestCloudScripts, KeptAliveConnectionIsOneHandshake) {
  // Two URLs in one curl run share one connection.
  const auto out = curl.run({url("/v1/rendezvous/whoami"), url("/v1/mesh/authority-pubkey")});
  ASSERT_EQ(out.exit_code, 0) << out.out;
  ASSERT_EQ(cloud.requests().size(), 2u);
  EXPECT_EQ(cloud.requests()[0].connection, cloud.requests()[1].connection);
  EXPECT_EQ(cloud.tls_handshakes(), 1u);
  EXPECT_EQ(cloud.tls_connections(), 1u);
  // A second run is a second connection and handshake.
  ASSERT_EQ(curl.run({url("/v1/rendezvous/whoami")}).exit_code, 0);
  ASSERT_TRUE(cloud.wait_for_requests(3, std::chrono::seconds(5)));
  EXPECT_NE(cloud.requests()[2].connection, cloud.requests()[0].connection);
  EXPECT_EQ(cloud.tls_handshakes(), 2u);
  // "Connection: close" from the client ends the connection after the reply.
  ASSERT_EQ(curl.run({"-H", "Connection: close", url("/v1/rendezvous/whoami"), url("/v1/rendezvous/whoami")})
                .exit_code,
            0);
  const auto all = cloud.requests();
  ASSERT_EQ(all.size(), 5u);
  EXPECT_NE(all[3].connection, all[4].connection);
  EXPECT_EQ(cloud.tls_handshakes(), 4u);
}

TEST_F(TestCloudScripts, PlainListenerServesTheSameCloudWithoutTls) {
  const auto plain = curl.request("GET", cloud.plain_base_url() + "/v1/mesh/authority-pubkey");
  EXPECT_EQ(plain.status, 200u);
  EXPECT_EQ(plain.body, "{\"authority_pubkey_hex\":\"" + cloud.authority_pubkey_hex() + "\"}");
  ASSERT_EQ(cloud.requests().size(), 1u);
  EXPECT_FALSE(cloud.requests()[0].tls);
  EXPECT_EQ(cloud.requests()[0].alpn, "");
  EXPECT_EQ(cloud.plain_connections(), 1u);
  EXPECT_EQ(cloud.tls_handshakes(), 0u);
  // Plain HTTP to the TLS port gets no answer and leaves no record.
  const auto refused = curl.request("GET", "http://127.0.0.1:" + std::to_string(cloud.https_port()) + "/v1/x");
  EXPECT_NE(refused.exit, 0);
  EXPECT_EQ(cloud.requests().size(), 1u);
  EXPECT_EQ(cloud.tls_handshakes(), 0u);
}

TEST(TestCloudCertificates, CurlRefusesAnExpiredOrMisnamedCertificateAndNothingIsServed) {
  struct Case {
    std::string_view name;
    bool address_in_certificate;
    bool expired;
    int exit;
  };
  constexpr Case kCases[] = {
      {"valid", true, false, 0},
      {"names only other hosts", false, false, 60},
      {"expired", true, true, 60},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    TestCloudOptions options;
    options.dns_names = {"cloud.test"};
    options.address_in_certificate = c.address_in_certificate;
    options.expired_certificate = c.expired;
    TestCloud cloud(options);
    CurlPeer curl{cloud};
    EXPECT_EQ(curl.request("GET", cloud.base_url() + "/v1/rendezvous/whoami").exit, c.exit);
    EXPECT_EQ(cloud.requests().size(), c.exit == 0 ? 1u : 0u);
  }
}

}  // namespace
}  // namespace tavo::test
