// The cloud client's pure rules: error texts, the effective base URL, the signalling and
// relay URL helpers, the wall clock, the request forms and the refusals made before any
// request.

#include "remote/cloud/cloud_client.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <functional>
#include <vector>

#include "remote/cloud/authority_key.hpp"
#include "remote/cloud/mesh_api.hpp"
#include "remote/cloud/private_node.hpp"
#include "remote/net/net_test_support.hpp"
#include "support/temp_dir.hpp"

namespace tavo::remote::cloud {
namespace {

// One reply as the cloud would send it. The expected text is compared whole, so a row fixes
// spacing and punctuation as well as the wording.
struct ErrCase {
  unsigned status;
  std::string body;
  std::string want;
};

// A JSON "error" string wins and is returned as it stands; without one a "message" string is used,
// blanks kept. Anything else falls back to the status line followed by the body: 500 with
// {"error":42} quotes the whole body, because 42 is not a string. A blank body leaves out the
// colon too, as in "HTTP 400 Bad Request".
TEST(ExtractErrMessage, FollowsTheTextRules) {
  const ErrCase cases[] = {
      {400, R"({"error":"bad password"})", "bad password"},
      // "message" is not consulted once "error" is present, even blank.
      {400, R"({"error":"  ","message":"m"})", R"(HTTP 400 Bad Request: {"error":"  ","message":"m"})"},
      {400, R"({"message":"  spaced  "})", "  spaced  "},
      {400, "   ", "HTTP 400 Bad Request"},
      {404, "", "HTTP 404 Not Found"},
      {599, "upstream broke", "HTTP 599 <unknown status code>: upstream broke"},
      {500, R"({"error":42})", R"(HTTP 500 Internal Server Error: {"error":42})"},
      {503, "not json", "HTTP 503 Service Unavailable: not json"},
      // Control characters other than tab and line feed never reach the page.
      {400, "{\"error\":\"a\\u0007b\\tc\\nd\\re\\u001b[31m\"}", "ab\tc\nde[31m"},
      {502, "line\r\nnext\x01", "HTTP 502 Bad Gateway: line\nnext"},
  };
  for (const auto& c : cases) {
    // The body tells the rows apart in a failure report; several of them share status 400.
    SCOPED_TRACE(c.body);
    EXPECT_EQ(CloudClient::extract_err_message(c.status, c.body), c.want);
  }
}

TEST(ExtractErrMessage, CutsLongTextsToFourKiBOnACharacterBoundary) {
  std::string long_error = "\xC3\xA9";  // a two-byte character straddles the cut below
  long_error += std::string(4094, 'x');
  // 1 + 2 + 4094 + 4 = 4101 bytes, five over the limit, so this text cannot come back whole.
  long_error = "y" + long_error + "tail";
  const auto text = CloudClient::extract_err_message(400, R"({"error":")" + long_error + R"("})");
  EXPECT_LE(text.size(), 4096U);
  // ASSERT, not EXPECT, because back() below is undefined on an empty string. One byte under the
  // limit is accepted, since a cut that respects characters may have to give up a byte.
  ASSERT_GE(text.size(), 4095U);
  EXPECT_EQ(text.substr(0, 3), "y\xC3\xA9");
  EXPECT_NE((static_cast<unsigned char>(text.back()) & 0xC0), 0x80U);
  // The limit covers the status prefix as well as the body: "HTTP 500 Internal Server Error: "
  // takes 32 bytes, which leaves room for 4064 of the 100000 letters.
  const auto plain = CloudClient::extract_err_message(500, std::string(100000, 'z'));
  EXPECT_EQ(plain.size(), 4096U);
  EXPECT_TRUE(plain.starts_with("HTTP 500 Internal Server Error: zzz"));
}

// A code without a standard reason still yields its number and a fixed placeholder. That holds for
// 444, inside the ordinary 4xx range, and for 0, which is no HTTP status at all.
TEST(StatusWithReason, StandardAndUnknownCodes) {
  EXPECT_EQ(status_with_reason(401), "401 Unauthorized");
  EXPECT_EQ(status_with_reason(599), "599 <unknown status code>");
  EXPECT_EQ(status_with_reason(444), "444 <unknown status code>");
  EXPECT_EQ(status_with_reason(418), "418 I'm a teapot");
  EXPECT_EQ(status_with_reason(0), "0 <unknown status code>");
}

// Fills just the two profile fields that the base URL rules are tested on; the rest keep their
// defaults.
proto::records::DynamicNetworkProfile profile_with(std::optional<std::string> preferred,
                                                   std::vector<std::string> fallbacks) {
  proto::records::DynamicNetworkProfile p;
  p.preferred_cloud_base_url = std::move(preferred);
  p.fallback_cloud_base_urls = std::move(fallbacks);
  return p;
}

// Three different addresses that all count as the official cloud. The candidate lists expected
// below are built from them, so a change here must be carried into those lists.
const CloudTrustSettings kOfficial{"https://api.cloud.example", "https://cloud.example",
                                   "https://rc.cloud.example", ""};

// An official base may be replaced by the profile's preferred https URL and gets a list of
// candidates to fall back on. Any other base is used as given, with no candidates and without the
// profile being read.
TEST(ResolveEffectiveCloudBase, OfficialAndCustomBases) {
  int profile_reads = 0;
  // Makes a profile source rather than a profile, because the resolver is to call it only when
  // needed; the counter shows whether it did.
  auto profile = [&](std::optional<std::string> preferred, std::vector<std::string> fallbacks) {
    // The two arguments are captured by copy since they end with the outer call, while the counter
    // must stay shared by reference.
    return [&, preferred, fallbacks] {
      ++profile_reads;
      return profile_with(preferred, fallbacks);
    };
  };
  {
    SCOPED_TRACE("official in capitals with blanks and a slash, no preferred URL");
    const auto r = resolve_effective_cloud_base_url_with("  HTTPS://API.CLOUD.EXAMPLE/  ", kOfficial,
                                                         profile(std::nullopt, {}));
    // Blanks and the trailing slash go but the capitals stay, although the match against the
    // official URLs ignores case. The lower-case spelling of the same address therefore still
    // appears among the candidates.
    EXPECT_EQ(r.effective, "HTTPS://API.CLOUD.EXAMPLE");
    EXPECT_EQ(r.candidates, (std::vector<std::string>{"https://rc.cloud.example", "https://cloud.example",
                                                      "https://api.cloud.example"}));
  }
  {
    SCOPED_TRACE("official base, profile prefers another https URL");
    const auto r = resolve_effective_cloud_base_url_with(
        "https://cloud.example", kOfficial,
        profile(" https://edge.example/ ", {"https://f1.example/", "http://plain.example", "https://f1.example"}));
    // The preferred URL is trimmed in the same way as a base before it is used.
    EXPECT_EQ(r.effective, "https://edge.example");
    // The profile's fallbacks come first: the two spellings of f1 collapse into one once the slash
    // is removed, and the plain http entry is dropped. The base that was asked for follows, ahead
    // of the other official addresses.
    EXPECT_EQ(r.candidates, (std::vector<std::string>{"https://f1.example", "https://cloud.example",
                                                      "https://rc.cloud.example", "https://api.cloud.example"}));
  }
  {
    SCOPED_TRACE("a preferred URL that is not https is ignored");
    const auto r = resolve_effective_cloud_base_url_with("https://rc.cloud.example", kOfficial,
                                                         profile("http://edge.example", {}));
    EXPECT_EQ(r.effective, "https://rc.cloud.example");
  }
  {
    SCOPED_TRACE("a self-hosted http base: used as given, the profile not read");
    // The blocks above have already read the profile, so the count starts again for this one.
    profile_reads = 0;
    const auto r = resolve_effective_cloud_base_url_with("http://192.168.1.20:8080/", kOfficial,
                                                         profile("https://edge.example", {}));
    EXPECT_EQ(r.effective, "http://192.168.1.20:8080");
    EXPECT_TRUE(r.candidates.empty());
    EXPECT_EQ(profile_reads, 0);
  }
  {
    SCOPED_TRACE("no official cloud configured: an empty base matches nothing");
    profile_reads = 0;
    // The base shrinks to an empty string, and the default settings hold empty official URLs. If
    // empty matched empty, this base would pass for official and the https URL of the profile
    // would take over.
    const auto r = resolve_effective_cloud_base_url_with(" / ", CloudTrustSettings{}, profile("https://x.example", {}));
    EXPECT_EQ(r.effective, "");
    EXPECT_EQ(profile_reads, 0);
  }
}

TEST(CloudClientCreate, WithoutAConfiguredCloudNoRequestIsMade) {
  set_cloud_trust_settings(CloudTrustSettings{});
  CloudHttpClients clients;
  // Each of these is empty once blanks and the trailing slash are removed, so all three must give
  // the same error.
  for (const char* base : {"", "   ", "/"}) {
    const auto c = CloudClient::create(&clients, base);
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error(), "CLOUD_NOT_CONFIGURED: no cloud base URL is configured");
  }
}

TEST(CloudClientCreate, WithoutHttpClientsItFailsAtOnce) {
  // The empty base shows the order of the checks: missing HTTP clients are reported before a
  // missing base URL.
  for (const char* base : {"https://cloud.example", ""}) {
    const auto c = CloudClient::create(nullptr, base);
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error(), kNoCloudHttpClients);
  }
}

TEST(CloudClientCreate, TheClientUsesAndSharesTheOwnersClientsAndStart) {
  CloudHttpClients clients;
  const auto made = CloudClient::create(&clients, "https://cloud.example/");
  ASSERT_TRUE(made) << made.error();
  EXPECT_EQ(made->base_url(), "https://cloud.example");
  // Addresses are compared, not settings: the client must hold the owner's very objects, so that
  // both use the same connections.
  EXPECT_EQ(&made->general_http(), clients.general()->get());
  EXPECT_EQ(&made->direct_http(), clients.direct()->get());
  // The choice of the client to start with is the owner's, both ways.
  EXPECT_FALSE(made->starts_direct());
  // Set after the client was made, so this passes only if the client reads the owner's flag at
  // each call instead of keeping the value it saw at creation.
  clients.start_direct_flag()->store(true);
  EXPECT_TRUE(made->starts_direct());
  // The reset also puts the flag back to general, and the client made earlier sees that as well.
  clients.reset();
  EXPECT_FALSE(made->starts_direct());
  // A client made by hand keeps its own.
  const CloudClient own("https://cloud.example", *clients.general(), *clients.direct());
  // The hand-made client was given the same two HTTP clients but no link to the flag, so this
  // change must not reach it.
  clients.start_direct_flag()->store(true);
  EXPECT_FALSE(own.starts_direct());
}

// The signalling URL takes wss for an https base and ws for an http base or one without a scheme.
// The relay authority is what remains after scheme, path and query are removed, in lower case and
// with its port kept, even the default 443.
TEST(UrlHelpers, SignallingUrlAndRelayAuthority) {
  EXPECT_EQ(http_base_to_ws_signal(" https://cloud.example/ "), "wss://cloud.example/v1/signal");
  EXPECT_EQ(http_base_to_ws_signal("http://127.0.0.1:8080"), "ws://127.0.0.1:8080/v1/signal");
  EXPECT_EQ(http_base_to_ws_signal("relay.example:9000"), "ws://relay.example:9000/v1/signal");
  EXPECT_EQ(extract_ws_authority("  wss://Relay.Example.COM:443/v1/relay?token=abc  "), "relay.example.com:443");
  EXPECT_EQ(extract_ws_authority("  Host.Example:8443 "), "host.example:8443");
  // The scheme test is case-sensitive: a capitalised scheme stays.
  EXPECT_EQ(extract_ws_authority("WSS://Host/x"), "wss:");
  // A query directly after the host ends the authority just as a slash does.
  EXPECT_EQ(extract_ws_authority("https://h.example?x=1"), "h.example");
}

// Parameter names stay readable while each value is replaced, and user name and password are
// hidden together behind one mark.
TEST(UrlForLog, HidesQueryValuesAndUserInfo) {
  EXPECT_EQ(url_for_log("https://user:pw@cloud.example:8443/v1/x?token=s3cret&a=b"),
            "https://***@cloud.example:8443/v1/x?token=***&a=***");
  // An "@" after the first slash belongs to the path, so nothing is taken for user info here.
  EXPECT_EQ(url_for_log("https://cloud.example/v1/a@b"), "https://cloud.example/v1/a@b");
}

TEST(EpochMs, WallClockInMilliseconds) {
  using namespace std::chrono;
  // A time before 1970 is clamped to 0; converting minus 5000 to an unsigned number would give a
  // huge time in the future.
  EXPECT_EQ(epoch_ms_at(system_clock::time_point(-seconds(5))), 0U);
  // The 999 microseconds are cut off, not rounded up to the next millisecond.
  EXPECT_EQ(epoch_ms_at(system_clock::time_point(milliseconds(1700000000123) + microseconds(999))),
            1700000000123U);
  // The bound lies in November 2023, so this fails only on a machine whose clock is set earlier
  // than that.
  EXPECT_GT(now_epoch_ms(), 1700000000000U);
}

TEST(RequestForms, HeadersAndBodies) {
  const auto get = get_request("https://c.example/v1/a");
  EXPECT_EQ(get.method, "GET");
  EXPECT_TRUE(get.headers.empty());
  // No body at all, which differs from the empty body expected of the bodiless POST further down.
  EXPECT_FALSE(get.body);

  const auto bearer = bearer_get_request("https://c.example/v1/a", "tok");
  ASSERT_EQ(bearer.headers.size(), 1U);
  EXPECT_EQ(bearer.headers[0].name, "Authorization");
  EXPECT_EQ(bearer.headers[0].value, "Bearer tok");
  // The flag marks the value as secret, so it must be set on the header that carries the token.
  EXPECT_TRUE(bearer.headers[0].sensitive);

  const auto post = bearer_json_post_request("https://c.example/v1/a", "tok", R"({"a":1})");
  EXPECT_EQ(post.method, "POST");
  ASSERT_EQ(post.headers.size(), 2U);
  EXPECT_EQ(post.headers[1].name, "Content-Type");
  EXPECT_EQ(post.headers[1].value, "application/json");
  EXPECT_EQ(post.body, R"({"a":1})");

  const auto json = json_post_request("https://c.example/v1/a", "{}");
  ASSERT_EQ(json.headers.size(), 1U);
  EXPECT_EQ(json.body, "{}");

  // A bearer POST without a body still says its length.
  const auto empty_post = make_request("POST", "https://c.example/v1/a", "tok", std::nullopt);
  EXPECT_EQ(empty_post.body, "");
  // Just the authorization header: with no JSON to send, no content type is added. The PUT below
  // has a body and so gets the second header.
  ASSERT_EQ(empty_post.headers.size(), 1U);
  const auto put = make_request("PUT", "https://c.example/v1/a", "tok", R"({"b":2})");
  EXPECT_EQ(put.method, "PUT");
  EXPECT_EQ(put.headers.size(), 2U);
}

// The argument selects the direct variant, which differs by having no proxy settings. Update
// clients get far longer bounds than cloud calls, 300 seconds against 8 for one attempt.
TEST(ClientSettings, TheBoundsOfEachSlot) {
  using namespace std::chrono_literals;
  const auto general = cloud_http_client_settings(false);
  const auto direct = cloud_http_client_settings(true);
  const auto ota = ota_http_client_settings(false);
  EXPECT_EQ(general.user_agent, "TaVoRemote/0.1.8");
  EXPECT_EQ(general.attempt_bound, 8s);
  EXPECT_EQ(general.connect_bound, 2600ms);
  EXPECT_EQ(general.idle_keep, 6s);
  EXPECT_EQ(general.idle_per_origin, 4U);
  // Present means that proxy settings apply to this client, not that they name a proxy: the value
  // may be there with every field empty.
  EXPECT_TRUE(general.proxy.has_value());
  EXPECT_FALSE(direct.proxy.has_value());
  EXPECT_EQ(ota.user_agent, "TaVoUpdater/0.1.8");
  EXPECT_EQ(ota.attempt_bound, 300s);
  EXPECT_EQ(ota.connect_bound, 6s);
  EXPECT_EQ(ota.idle_keep, 30s);
  EXPECT_EQ(ota.idle_per_origin, 8U);
  EXPECT_FALSE(ota_http_client_settings(true).proxy.has_value());
}

// Within one owner the same getter keeps returning the same client, different getters never share
// one, and a second owner gets its own.
TEST(CloudHttpClients, EachSharedUntilTheNetworkResetAndNoneSharedBetweenOwners) {
  CloudHttpClients clients;
  CloudHttpClients other;
  struct Case {
    const char* name;
    // A pointer to member lets one loop put all four getters through the same checks.
    Result<HttpClientHandle> (CloudHttpClients::*get)();
    bool direct;
    std::string_view user_agent;
  } cases[] = {
      {"general", &CloudHttpClients::general, false, "TaVoRemote/0.1.8"},
      {"direct", &CloudHttpClients::direct, true, "TaVoRemote/0.1.8"},
      {"update", &CloudHttpClients::update, false, "TaVoUpdater/0.1.8"},
      {"update direct", &CloudHttpClients::update_direct, true, "TaVoUpdater/0.1.8"},
  };
  // Filled in the order of the table, so that entry i can be compared with getter i after the
  // reset. The handles also keep the old clients alive, so a new client cannot turn up at a freed
  // address and look unchanged.
  std::vector<HttpClientHandle> before;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto a = (clients.*c.get)();
    const auto b = (clients.*c.get)();
    ASSERT_TRUE(a && b);
    EXPECT_EQ(*a, *b);
    EXPECT_EQ((*a)->is_direct(), c.direct);
    EXPECT_EQ((*a)->settings().user_agent, c.user_agent);
    for (const auto& seen : before) EXPECT_NE(*a, seen);
    EXPECT_NE(*(other.*c.get)(), *a);
    before.push_back(*a);
  }

  // The preferred client follows the choice of the client to start with.
  EXPECT_FALSE(clients.starts_direct());
  EXPECT_EQ(*clients.preferred(), *clients.general());
  clients.start_direct_flag()->store(true);
  EXPECT_EQ(*clients.preferred(), *clients.direct());
  EXPECT_FALSE(other.starts_direct());

  // The reset builds each anew and starts general again; the other owner keeps its own.
  const auto other_general = *other.general();
  clients.reset();
  EXPECT_FALSE(clients.starts_direct());
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    const auto after = (clients.*cases[i].get)();
    ASSERT_TRUE(after);
    EXPECT_NE(*after, before[i]);
    EXPECT_EQ((*after)->is_direct(), cases[i].direct);
  }
  EXPECT_EQ(*other.general(), other_general);
}

// The fixture lends its run(), which drives a coroutine to its end and hands back the result.
class WithoutHttpClients : public net::net_test::NetTest {};

TEST_F(WithoutHttpClients, EveryCloudCallFailsAtOnce) {
  using Call = std::function<boost::asio::awaitable<std::string>()>;
  // Generic because the calls return results with different value types, while the table needs one
  // string type.
  const auto error_of = [](const auto& r) { return r ? std::string("no error") : r.error(); };
  PrivateNodePeerCache peers;
  const struct {
    const char* name;
    Call call;
  } cases[] = {
      {"authority key check",
       [&]() -> boost::asio::awaitable<std::string> {
         co_return error_of(co_await verify_cloud_authority_key(nullptr, "https://cloud.example"));
       }},
      {"private node peers",
       [&]() -> boost::asio::awaitable<std::string> {
         co_return error_of(co_await list_private_node_peers(peers, nullptr, "wss://node.example", std::nullopt));
       }},
      {"private node probe",
       [&]() -> boost::asio::awaitable<std::string> {
         co_return error_of(co_await probe_private_node_connection(nullptr, "wss://node.example", std::nullopt));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(run(c.call()), kNoCloudHttpClients);
  }
}

// The reset itself reports nothing. The failure shows up when the client is next asked for, and a
// later request tries again instead of repeating a remembered error.
TEST(CloudHttpClients, AClientThatCannotBeRebuiltSaysWhyAtItsNextUse) {
  const CloudTrustSettings saved = cloud_trust_settings();
  CloudHttpClients clients;
  ASSERT_TRUE(clients.general());
  auto unreadable = saved;
  unreadable.extra_ca_file = "/nonexistent/tavo-ca.pem";
  set_cloud_trust_settings(unreadable);
  clients.reset();
  const auto after = clients.general();
  // Restored before the first ASSERT, which would leave the test on failure and pass the
  // unreadable CA path on to later tests.
  set_cloud_trust_settings(saved);
  ASSERT_FALSE(after);
  EXPECT_TRUE(after.error().starts_with("cloud TLS settings: /nonexistent/tavo-ca.pem: ")) << after.error();
  // The place stays empty until a use builds it again.
  EXPECT_TRUE(clients.general());
}

// With both spellings set, the lower-case one wins; http_proxy is removed so that its upper-case
// form is used. Values are kept as written, even one without a scheme.
TEST(ProxySettings, ReadFromTheEnvironmentLowerCaseFirst) {
  ::setenv("https_proxy", "http://lower.example:3128", 1);
  ::setenv("HTTPS_PROXY", "http://upper.example:3128", 1);
  ::unsetenv("http_proxy");
  ::setenv("HTTP_PROXY", "upper-plain.example:8080", 1);
  ::setenv("no_proxy", "localhost,.internal.example", 1);
  // Read once while the variables are set. The checks come after the clean-up, so a failure leaves
  // none of these values behind.
  const auto p = ProxySettings::from_environment();
  ::unsetenv("https_proxy");
  ::unsetenv("HTTPS_PROXY");
  ::unsetenv("HTTP_PROXY");
  ::unsetenv("no_proxy");
  EXPECT_EQ(p.https_proxy, "http://lower.example:3128");
  EXPECT_EQ(p.http_proxy, "upper-plain.example:8080");
  EXPECT_EQ(p.no_proxy, "localhost,.internal.example");
}

TEST(ClientBuild, BadTrustAnchorsOrProxyAreErrors) {
  // The direct settings carry no proxy, so the trust anchor file is the only thing that can fail
  // at first.
  auto s = cloud_http_client_settings(true);
  s.extra_ca_file = "/nonexistent/ca.pem";
  const auto missing = HttpClient::build(s);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "cloud TLS settings: /nonexistent/ca.pem: No such file or directory");
  // Read again for every client: a file that became a FIFO or shared after the start adds
  // nothing and holds nothing up.
  test::TempDir dir("tavo-client-anchors");
  // Opening a FIFO for reading normally blocks until a writer appears, so the file type has to be
  // noticed without waiting for its contents.
  ASSERT_EQ(::mkfifo((dir / "ca.pem").c_str(), 0600), 0);
  s.extra_ca_file = (dir / "ca.pem").string();
  const auto fifo = HttpClient::build(s);
  ASSERT_FALSE(fifo);
  EXPECT_EQ(fifo.error(), "cloud TLS settings: " + s.extra_ca_file + ": is not a regular file");
  test::put_file(dir / "shared.pem", "-----BEGIN CERTIFICATE-----\n");
  ::chmod((dir / "shared.pem").c_str(), 0662);
  // Mode 0662 lets both group and others write. It is set by chmod after the file exists, because
  // the umask could strip those bits at creation.
  s.extra_ca_file = (dir / "shared.pem").string();
  const auto shared = HttpClient::build(s);
  ASSERT_FALSE(shared);
  EXPECT_EQ(shared.error(), "cloud TLS settings: " + s.extra_ca_file + ": is writable by group or others");

  auto p = cloud_http_client_settings(true);
  // The scheme is what gets refused. The error names the setting at fault and repeats its URL with
  // user and password masked.
  p.proxy = ProxySettings{"socks5://user:pw@proxy.example:1080", "", ""};
  const auto proxy = HttpClient::build(p);
  ASSERT_FALSE(proxy);
  EXPECT_EQ(proxy.error(), "invalid proxy setting https_proxy: socks5://***@proxy.example:1080");
}

}  // namespace
}  // namespace tavo::remote::cloud
