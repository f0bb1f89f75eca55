// The cloud HTTPS client against real peers: Python's HTTP server over ssl with
// certificates from a CA made here, Debian's tinyproxy as the general client's proxy, and
// small loopback listeners that refuse or stall.

#include "remote/cloud/cloud_client.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

#include <boost/json/parse.hpp>
#include <boost/url/encode.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>

#include "remote/net/net_test_support.hpp"
#include "support/child_process.hpp"
#include "support/peer_program.hpp"
#include "support/temp_dir.hpp"
#include "support/test_ca.hpp"

namespace tavo::remote::cloud {
namespace {

using namespace std::chrono_literals;
namespace json = boost::json;

std::string encode(std::string_view s) { return boost::urls::encode(s, boost::urls::unreserved_chars); }

std::string read_text(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

/// One run of cloud_peer.py and what it logged.
struct Peer {
  std::unique_ptr<test::ChildProcess> process;
  std::string base;
  std::filesystem::path log;
  std::uint16_t port = 0;

  std::vector<json::object> events(std::string_view kind) const {
    std::vector<json::object> out;
    std::stringstream lines(read_text(log));
    std::string line;
    while (std::getline(lines, line)) {
      auto v = json::parse(line).as_object();
      if (v.at("event").as_string() == kind) out.push_back(std::move(v));
    }
    return out;
  }
  std::size_t requests() const { return events("request").size(); }
  std::size_t handshakes() const { return events("handshake").size(); }
};

using net::net_test::closed_port;

class CloudHttpTest : public net::net_test::NetTest {
 protected:
  void SetUp() override { test::put_file(dir_.path() / "ca.pem", ca_.root_pem()); }

  /// Starts the peer over TLS with `cert` (plain HTTP without one).
  Peer start_peer(std::optional<test::TestCert> cert = std::nullopt) {
    Peer p;
    const std::string name = "peer" + std::to_string(++peers_);
    p.log = dir_.path() / (name + ".log");
    std::vector<std::string> argv{python_, test::source_dir() + "/tests/remote/cloud/cloud_peer.py", "--log",
                                  p.log.string()};
    if (cert) {
      test::put_file(dir_.path() / (name + ".crt"), cert->cert_pem);
      test::put_file(dir_.path() / (name + ".key"), cert->key_pem);
      argv.insert(argv.end(), {"--cert", (dir_.path() / (name + ".crt")).string(), "--key",
                               (dir_.path() / (name + ".key")).string()});
    }
    p.process = std::make_unique<test::ChildProcess>(argv);
    const auto port = p.process->read_line(10s);
    if (!port) return p;
    p.port = static_cast<std::uint16_t>(std::stoi(*port));
    p.base = std::string(cert ? "https" : "http") + "://127.0.0.1:" + *port;
    return p;
  }

  Peer start_tls_peer() { return start_peer(ca_.issue({"localhost"}, {"127.0.0.1"})); }

  /// A client trusting the test CA; `proxy` makes it a general client.
  HttpClientHandle client(std::optional<ProxySettings> proxy = std::nullopt,
                          std::chrono::milliseconds attempt = 8s) {
    auto s = cloud_http_client_settings(true);
    s.proxy = std::move(proxy);
    s.attempt_bound = attempt;
    s.connect_bound = 5s;
    s.extra_ca_file = (dir_.path() / "ca.pem").string();
    auto built = HttpClient::build(s);
    if (!built) throw std::runtime_error(built.error());
    return *built;
  }

  HttpResult send(const HttpClientHandle& c, HttpRequest r) { return run(c->send(std::move(r))); }

  std::string python_ = test::find_program("python3");
  test::TestCa ca_;
  test::TempDir dir_{"tavo-cloud-http"};
  int peers_ = 0;
};

json::object echo_of(const HttpResult& r) {
  EXPECT_TRUE(r) << r.error().message;
  if (!r) return {};
  EXPECT_EQ(r->status, 200U) << r->body;
  if (r->status != 200U) return {};
  return json::parse(r->body).as_object();
}

bool has_header(const json::object& echo, std::string_view name, std::string_view value) {
  for (const auto& h : echo.at("headers").as_array()) {
    const auto& pair = h.as_array();
    if (pair[0].as_string() == name && pair[1].as_string() == value) return true;
  }
  return false;
}

TEST_F(CloudHttpTest, RequestFormsReachThePeerAsBuilt) {
  const auto peer = start_tls_peer();
  ASSERT_FALSE(peer.base.empty());
  const auto c = client();

  const auto got = echo_of(send(c, bearer_get_request(peer.base + "/v1/echo?q=a%20b%2Fc%2Bd%3De", "tok-1")));
  EXPECT_EQ(got.at("method").as_string(), "GET");
  EXPECT_EQ(got.at("target").as_string(), "/v1/echo?q=a%20b%2Fc%2Bd%3De");
  EXPECT_TRUE(has_header(got, "Authorization", "Bearer tok-1"));
  EXPECT_TRUE(has_header(got, "User-Agent", "TaVoRemote/0.1.8"));
  EXPECT_TRUE(has_header(got, "Host", "127.0.0.1:" + std::to_string(peer.port)));

  const auto posted = echo_of(send(c, bearer_json_post_request(peer.base + "/v1/echo", "tok-2", R"({"a":1})")));
  EXPECT_EQ(posted.at("method").as_string(), "POST");
  EXPECT_EQ(posted.at("body").as_string(), R"({"a":1})");
  EXPECT_TRUE(has_header(posted, "Content-Type", "application/json"));
  EXPECT_TRUE(has_header(posted, "Content-Length", "7"));

  const auto plain = echo_of(send(c, json_post_request(peer.base + "/v1/echo", "{}")));
  EXPECT_EQ(plain.at("headers").as_array().size(), 4U);  // Host, User-Agent, Content-Type, Content-Length
}

TEST_F(CloudHttpTest, KeptAliveConnectionCarriesEveryCall) {
  const auto peer = start_tls_peer();
  ASSERT_FALSE(peer.base.empty());
  const auto c = client();
  for (int i = 0; i < 5; ++i) {
    const auto r = send(c, bearer_get_request(peer.base + "/v1/echo", "tok"));
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->status, 200U);
  }
  EXPECT_EQ(peer.handshakes(), 1U);
  EXPECT_EQ(c->handshakes(), 1U);
  for (const auto& e : peer.events("request")) EXPECT_EQ(e.at("conn").as_int64(), 1);
}

TEST_F(CloudHttpTest, InsecureUrlsFailBeforeAnyByteIsSent) {
  const auto plain = start_peer();
  ASSERT_FALSE(plain.base.empty());
  const auto c = client();
  const std::pair<std::string, std::string> refused[] = {
      {"http://10.1.2.3/v1/x?token=abc", "http://10.1.2.3/v1/x?token=***"},
      {"http://localhost.evil.example/v1/x", "http://localhost.evil.example/v1/x"},
      {"http://127.0.0.1.evil.example/v1/x", "http://127.0.0.1.evil.example/v1/x"},
      {"http://user:pw@127.0.0.1:" + std::to_string(plain.port) + "/v1/echo",
       "http://***@127.0.0.1:" + std::to_string(plain.port) + "/v1/echo"},
      {"HTTP://127.0.0.1/v1/x", "HTTP://127.0.0.1/v1/x"},
      {"ftp://cloud.example/v1/x", "ftp://cloud.example/v1/x"},
  };
  for (const auto& [url, shown] : refused) {
    SCOPED_TRACE(url);
    const auto r = send(c, get_request(url));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, HttpErrorKind::request);
    EXPECT_EQ(r.error().message, "CLOUD_URL_INSECURE: " + shown + " must use https://");
  }
  EXPECT_EQ(plain.requests(), 0U);
  // Plain HTTP to exactly a loopback host is allowed.
  EXPECT_EQ(echo_of(send(c, get_request(plain.base + "/v1/echo"))).at("method").as_string(), "GET");
}

TEST_F(CloudHttpTest, TlsRefusalsNeverFallBack) {
  test::TestCa other("Other Root");
  struct Case {
    const char* name;
    test::TestCert cert;
  };
  const Case cases[] = {
      {"unknown CA", other.issue({"localhost"}, {"127.0.0.1"})},
      {"wrong host name", ca_.issue({"cloud.example"}, {"10.9.9.9"})},
      {"expired", ca_.issue_expired({"localhost"}, {"127.0.0.1"})},
  };
  const auto c = client();
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    const auto peer = start_peer(k.cert);
    ASSERT_FALSE(peer.base.empty());
    const auto r = send(c, bearer_get_request(peer.base + "/v1/echo", "secret-token"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, HttpErrorKind::connect);
    EXPECT_NE(r.error().message.find("TLS handshake failed"), std::string::npos) << r.error().message;
    EXPECT_EQ(peer.requests(), 0U);
  }
}

TEST_F(CloudHttpTest, RedirectsStayOnTheirOrigin) {
  const auto peer = start_tls_peer();
  ASSERT_FALSE(peer.base.empty());
  const auto c = client();
  const std::string port = std::to_string(peer.port);

  // Same origin: followed; 307 keeps the method and body, 303 turns them into a GET.
  auto r = send(c, bearer_json_post_request(peer.base + "/v1/redirect?code=307&to=" + encode("/v1/echo?n=1"), "t",
                                            R"({"k":1})"));
  auto echo = echo_of(r);
  EXPECT_EQ(echo.at("method").as_string(), "POST");
  EXPECT_EQ(echo.at("body").as_string(), R"({"k":1})");
  EXPECT_TRUE(has_header(echo, "Authorization", "Bearer t"));
  EXPECT_EQ(r->url, peer.base + "/v1/echo?n=1");
  echo = echo_of(send(c, json_post_request(peer.base + "/v1/redirect?code=303&to=" + encode("/v1/echo"), "{}")));
  EXPECT_EQ(echo.at("method").as_string(), "GET");
  EXPECT_EQ(echo.at("body").as_string(), "");

  // Another host name, scheme or port of the same machine is another origin.
  const std::string elsewhere[] = {"https://localhost:" + port + "/v1/echo", "http://127.0.0.1:" + port + "/v1/echo",
                                   "https://127.0.0.1:" + std::to_string(closed_port()) + "/v1/echo"};
  for (const auto& to : elsewhere) {
    SCOPED_TRACE(to);
    const std::size_t before = peer.requests();
    const auto refused = send(c, bearer_get_request(peer.base + "/v1/redirect?to=" + encode(to), "secret-token"));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, HttpErrorKind::redirect);
    EXPECT_EQ(refused.error().message, "redirect to another origin refused");
    EXPECT_EQ(peer.requests(), before + 1);
  }

  // Ten redirects in a row are followed, the eleventh is refused.
  std::string chain = "/v1/echo";
  for (int i = 0; i < 10; ++i) chain = "/v1/redirect?to=" + encode(chain);
  EXPECT_EQ(echo_of(send(c, get_request(peer.base + chain))).at("target").as_string(), "/v1/echo");
  const auto too_many = send(c, get_request(peer.base + "/v1/redirect?to=" + encode(chain)));
  ASSERT_FALSE(too_many);
  EXPECT_EQ(too_many.error().kind, HttpErrorKind::redirect);
  EXPECT_TRUE(too_many.error().message.starts_with("too many redirects for url (")) << too_many.error().message;
}

TEST_F(CloudHttpTest, BodiesAreBounded) {
  const auto peer = start_tls_peer();
  ASSERT_FALSE(peer.base.empty());
  const auto c = client();
  struct Case {
    std::string path;
    std::size_t max_body;
    bool ok;
  };
  const Case cases[] = {
      {"/v1/size/1048576", kDefaultMaxReplyBody, true},
      {"/v1/size/1048577", kDefaultMaxReplyBody, false},
      {"/v1/size/2000000", kNodeListMaxReplyBody, true},
      // An error reply is read for its text: 64 KiB whatever the call allows.
      {"/v1/size/65536?status=500", kNodeListMaxReplyBody, true},
      {"/v1/size/65537?status=500", kNodeListMaxReplyBody, false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.path);
    auto req = get_request(peer.base + k.path);
    req.max_body = k.max_body;
    const auto r = send(c, req);
    ASSERT_EQ(r.has_value(), k.ok) << (r ? std::string() : r.error().message);
    if (!r) {
      EXPECT_EQ(r.error().kind, HttpErrorKind::body);
      EXPECT_EQ(r.error().message, "body limit exceeded");
    }
  }
  // The connection cut at the limit is not kept: the next call still gets its answer.
  EXPECT_EQ(send(c, get_request(peer.base + "/v1/size/3"))->body, "aaa");
}

/// Debian's tinyproxy on a loopback port, logging to a file.
struct Tinyproxy {
  std::unique_ptr<test::ChildProcess> process;
  std::filesystem::path log;
  std::uint16_t port = 0;

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port); }
  std::size_t connects_to(std::uint16_t target) const {
    const std::string text = read_text(log);
    const std::string needle = "CONNECT 127.0.0.1:" + std::to_string(target);
    std::size_t n = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
  }
};

std::optional<Tinyproxy> start_tinyproxy(const std::string& program, const std::filesystem::path& dir) {
  Tinyproxy t;
  t.port = closed_port();
  t.log = dir / "tinyproxy.log";
  test::put_file(dir / "tinyproxy.conf", "Port " + std::to_string(t.port) +
                                             "\nListen 127.0.0.1\nTimeout 30\nLogFile \"" + t.log.string() +
                                             "\"\nLogLevel Info\nMaxClients 20\nAllow 127.0.0.1\n");
  t.process = std::make_unique<test::ChildProcess>(
      std::vector<std::string>{program, "-d", "-c", (dir / "tinyproxy.conf").string()});
  for (int i = 0; i < 100; ++i) {
    if (read_text(t.log).find("Accepting connections") != std::string::npos) return t;
    std::this_thread::sleep_for(50ms);
  }
  return std::nullopt;
}

TEST_F(CloudHttpTest, GeneralClientTunnelsThroughTheProxyDirectNever) {
  TAVO_REQUIRE_PROGRAM(tinyproxy_program, "tinyproxy");
  const auto peer = start_tls_peer();
  ASSERT_FALSE(peer.base.empty());
  const auto proxy = start_tinyproxy(tinyproxy_program, dir_.path());
  ASSERT_TRUE(proxy);

  const auto general = client(ProxySettings{proxy->url(), proxy->url(), ""});
  const auto echo = echo_of(send(general, bearer_get_request(peer.base + "/v1/echo", "proxy-secret-token")));
  EXPECT_TRUE(has_header(echo, "Authorization", "Bearer proxy-secret-token"));
  EXPECT_EQ(proxy->connects_to(peer.port), 1U);
  const std::string proxy_log = read_text(proxy->log);
  EXPECT_EQ(proxy_log.find("proxy-secret-token"), std::string::npos);
  EXPECT_EQ(proxy_log.find("Authorization"), std::string::npos);

  // The direct client, and a general one told to bypass this host, never reach the proxy.
  echo_of(send(client(), bearer_get_request(peer.base + "/v1/echo", "t")));
  echo_of(send(client(ProxySettings{proxy->url(), "", "localhost, 127.0.0.1:9"}), get_request(peer.base + "/v1/echo")));
  EXPECT_EQ(proxy->connects_to(peer.port), 1U);
  EXPECT_EQ(peer.requests(), 3U);
}

/// A loopback listener that accepts and never answers; counts what it accepted.
struct StallingListener {
  boost::asio::ip::tcp::acceptor acceptor;
  std::vector<boost::asio::ip::tcp::socket> held;
  std::uint16_t port() const { return acceptor.local_endpoint().port(); }
};

TEST_F(CloudHttpTest, SendResilientSwitchesOnceAndKeepsThePreference) {
  const auto peer = start_tls_peer();
  ASSERT_FALSE(peer.base.empty());
  auto stall = std::make_shared<std::optional<StallingListener>>();
  auto accepted = std::make_shared<std::atomic<int>>(0);
  run([](std::shared_ptr<std::optional<StallingListener>> s,
         std::shared_ptr<std::atomic<int>> count) -> boost::asio::awaitable<int> {
    s->emplace(StallingListener{co_await net::net_test::listen_loopback(), {}});
    boost::asio::co_spawn(
        co_await boost::asio::this_coro::executor,
        [](std::shared_ptr<std::optional<StallingListener>> s2,
           std::shared_ptr<std::atomic<int>> n) -> boost::asio::awaitable<void> {
          for (;;) {
            auto [ec, sock] = co_await (*s2)->acceptor.async_accept(use_nothrow);
            if (ec) co_return;
            ++*n;
            (*s2)->held.push_back(std::move(sock));
          }
        }(s, count),
        boost::asio::detached);
    co_return 0;
  }(stall, accepted));
  const std::string stall_url = "http://127.0.0.1:" + std::to_string((*stall)->port());

  // The general attempt times out (its proxy never answers); the direct one answers 500.
  const CloudClient cloud(peer.base, client(ProxySettings{stall_url, stall_url, ""}, 300ms), client());
  int builds = 0;
  const auto first = run(cloud.send_resilient([&](const HttpClient& c) {
    ++builds;
    EXPECT_EQ(c.is_direct(), builds == 2);
    return bearer_get_request(cloud.url("/v1/status/500?body=down"), "t");
  }));
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(first->status, 500U);
  EXPECT_EQ(builds, 2);
  EXPECT_TRUE(cloud.starts_direct());
  EXPECT_EQ(accepted->load(), 1);

  // The next call starts direct: the stalled proxy sees nothing more.
  builds = 0;
  const auto next = run(cloud.send_resilient([&](const HttpClient& c) {
    ++builds;
    EXPECT_TRUE(c.is_direct());
    return get_request(cloud.url("/v1/status/503"));
  }));
  ASSERT_TRUE(next);
  EXPECT_EQ(next->status, 503U);  // a status is never retried
  EXPECT_EQ(builds, 1);
  EXPECT_EQ(accepted->load(), 1);
  EXPECT_EQ(peer.requests(), 2U);

  run([](std::shared_ptr<std::optional<StallingListener>> s) -> boost::asio::awaitable<int> {
    (*s)->acceptor.close();
    (*s)->held.clear();
    co_return 0;
  }(stall));
}

TEST_F(CloudHttpTest, ClosedProxyPortFlipsToDirect) {
  const auto peer = start_tls_peer();
  ASSERT_FALSE(peer.base.empty());
  const std::string closed_proxy = "http://127.0.0.1:" + std::to_string(closed_port());
  const CloudClient cloud(peer.base, client(ProxySettings{closed_proxy, closed_proxy, ""}), client());
  const auto r = run(cloud.send_resilient([&](const HttpClient&) { return get_request(cloud.url("/v1/echo")); }));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->status, 200U);
  EXPECT_TRUE(cloud.starts_direct());
}

TEST_F(CloudHttpTest, BothAttemptsFailingReportTheFirstError) {
  const std::uint16_t nowhere = closed_port();
  const std::uint16_t closed_proxy_port = closed_port();
  const std::string closed_proxy = "http://127.0.0.1:" + std::to_string(closed_proxy_port);
  const CloudClient cloud("https://127.0.0.1:" + std::to_string(nowhere),
                          client(ProxySettings{closed_proxy, closed_proxy, ""}), client());
  const auto r = run(cloud.send_resilient([&](const HttpClient&) { return get_request(cloud.url("/v1/echo?token=s")); }));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, HttpErrorKind::connect);
  // The general client's error names its proxy; the direct one's would not.
  EXPECT_NE(r.error().message.find("proxy 127.0.0.1:" + std::to_string(closed_proxy_port)), std::string::npos)
      << r.error().message;
  EXPECT_NE(r.error().message.find("/v1/echo?token=***"), std::string::npos) << r.error().message;
  EXPECT_FALSE(cloud.starts_direct());
}

}  // namespace
}  // namespace tavo::remote::cloud
