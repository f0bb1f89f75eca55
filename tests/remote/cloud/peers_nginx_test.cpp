// The cloud HTTPS client behind Debian's nginx as a TLS-terminating reverse proxy in front
// of the test cloud: one TLS connection carries many calls, chunked replies are read
// whole, and redirects are followed only on their origin.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

#include <boost/asio/connect.hpp>

#include "remote/cloud/cloud_client.hpp"
#include "remote/cloud/trusting_client.hpp"
#include "remote/net/net_test_support.hpp"
#include "support/child_process.hpp"
#include "support/peer_program.hpp"
#include "support/temp_dir.hpp"
#include "support/test_ca.hpp"
#include "support/test_cloud/test_cloud.hpp"
#include "remote/cloud/nginx_peer.hpp"

namespace tavo::remote::cloud {
namespace nginx_peer {

using namespace std::chrono_literals;
using test::ScriptedReply;

/// `body` in HTTP/1.1 chunked framing, `piece` bytes a chunk.
std::string chunked(std::string_view body, std::size_t piece) {
  std::string out;
  for (std::size_t at = 0; at < body.size(); at += piece) {
    const auto part = body.substr(at, piece);
    std::ostringstream size;
    size << std::hex << part.size();
    out += size.str() + "\r\n" + std::string(part) + "\r\n";
  }
  return out + "0\r\n\r\n";
}

class NginxPeerTest : public net::net_test::NetTest {
 protected:
  void SetUp() override {
    program_ = test::find_program("nginx");
    if (program_.empty()) {
      const char* ci = std::getenv("CI");
      if (ci != nullptr && std::string_view(ci) == "true") FAIL() << "nginx missing";
      GTEST_SKIP() << "nginx is not installed (scripts/setup installs nginx-light)";
    }
    if (::geteuid() == 0 && test::find_program("setpriv").empty()) GTEST_SKIP() << "setpriv is not installed";
    nginx_ = std::make_unique<Nginx>(program_, dir_.path(), ca_, cloud_);
    ASSERT_TRUE(nginx_->ready()) << nginx_->error_log();
    client_ = cloud_test::trusting_client(cloud_test::write_ca(dir_.path(), ca_.root_pem()));
  }

  HttpResult send(HttpRequest r) { return run(client_->send(std::move(r))); }

  std::string program_;
  test::TempDir dir_{"tavo-nginx-peer"};
  test::TestCa ca_;
  test::TestCloud cloud_;
  std::unique_ptr<Nginx> nginx_;
  HttpClientHandle client_;
};

TEST_F(NginxPeerTest, OneTlsConnectionCarriesEveryCall) {
  constexpr int kCalls = 6;
  for (int i = 0; i < kCalls; ++i) {
    const auto r = send(bearer_get_request(nginx_->base_url() + "/v1/rendezvous/whoami", "tok"));
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->status, 200U);
    EXPECT_EQ(r->body, R"({"observed_ip":"127.0.0.1"})");
  }
  EXPECT_EQ(client_->handshakes(), 1U);
  // nginx counts one connection with its requests numbered 1 to 6.
  const auto lines = nginx_->access_lines(kCalls);
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kCalls));
  const std::string connection = lines[0].substr(0, lines[0].find(' '));
  for (int i = 0; i < kCalls; ++i) {
    EXPECT_EQ(lines[i], connection + " " + std::to_string(i + 1) + " \"GET /v1/rendezvous/whoami HTTP/1.1\" 200");
  }
  EXPECT_EQ(cloud_.requests_to("GET /v1/rendezvous/whoami").size(), static_cast<std::size_t>(kCalls));
}

TEST_F(NginxPeerTest, ChunkedRepliesAreReadWhole) {
  const std::string pad(300000, 'p');
  const std::string body = R"({"observed_ip":"198.51.100.7","pad":")" + pad + "\"}";
  const auto chunked_reply = [](std::string framed) {
    ScriptedReply r = ScriptedReply::json(200, std::move(framed));
    r.headers.push_back({"Transfer-Encoding", "chunked"});
    r.content_length = false;
    return r;
  };
  struct Case {
    const char* name;
    std::string base;
    std::string body;
    bool whole;
  };
  const Case cases[] = {
      {"through nginx, rechunked by it", nginx_->base_url(), body, true},
      {"from the cloud, in odd pieces", cloud_.base_url(), body, true},
      {"through nginx, past the reply limit", nginx_->base_url(), std::string(kDefaultMaxReplyBody + 1, 'x'), false},
  };
  const auto ca = cloud_test::write_ca(dir_.path(), cloud_.ca_pem(), "cloud-ca-client.pem");
  const auto to_cloud = cloud_test::trusting_client(ca);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cloud_.script("GET /v1/rendezvous/whoami", chunked_reply(chunked(c.body, 7001)));
    const auto& client = c.base == cloud_.base_url() ? to_cloud : client_;
    const auto r = run(client->send(get_request(c.base + "/v1/rendezvous/whoami")));
    if (!c.whole) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message, "body limit exceeded");
      continue;
    }
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->header("Transfer-Encoding"), "chunked");
    EXPECT_EQ(r->header("Content-Length"), std::nullopt);
    EXPECT_EQ(r->body.size(), c.body.size());
    EXPECT_TRUE(r->body == c.body);
  }
  // The connection cut at the limit is not reused: the next call is answered.
  const auto after = send(get_request(nginx_->base_url() + "/v1/rendezvous/whoami"));
  ASSERT_TRUE(after) << after.error().message;
  EXPECT_EQ(after->body, R"({"observed_ip":"127.0.0.1"})");
}

TEST_F(NginxPeerTest, RedirectsAreFollowedOnlyOnTheirOrigin) {
  const auto redirect_to = [](std::string location) {
    ScriptedReply r = ScriptedReply::text(302, "moved");
    r.headers.push_back({"Location", std::move(location)});
    return r;
  };
  const std::string whoami = "/v1/rendezvous/whoami";
  struct Case {
    const char* name;
    std::string location;
  };
  const Case same[] = {
      {"relative", whoami},
      {"absolute, the proxy's own origin", nginx_->base_url() + whoami},
  };
  for (const auto& c : same) {
    SCOPED_TRACE(c.name);
    cloud_.clear_record();
    cloud_.script("GET /v1/moved", redirect_to(c.location));
    const auto r = send(bearer_get_request(nginx_->base_url() + "/v1/moved", "tok-same"));
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->status, 200U);
    EXPECT_EQ(r->url, nginx_->base_url() + whoami);
    const auto followed = cloud_.requests_to("GET " + whoami);
    ASSERT_EQ(followed.size(), 1U);
    EXPECT_EQ(followed[0].header("Authorization"), "Bearer tok-same");
  }

  // The cloud behind the proxy is another origin (another port): refused, and the token
  // never reaches it directly.
  const Case elsewhere[] = {
      {"the cloud's own port", cloud_.base_url() + whoami},
      {"another host name for the proxy", "https://localhost:" + nginx_->base_url().substr(nginx_->base_url().rfind(':') + 1) + whoami},
  };
  for (const auto& c : elsewhere) {
    SCOPED_TRACE(c.name);
    cloud_.clear_record();
    cloud_.script("GET /v1/moved", redirect_to(c.location));
    const auto r = send(bearer_get_request(nginx_->base_url() + "/v1/moved", "tok-elsewhere"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, HttpErrorKind::redirect);
    EXPECT_EQ(r.error().message, "redirect to another origin refused");
    EXPECT_EQ(cloud_.requests().size(), 1U);
  }
}

}  // namespace nginx_peer
}  // namespace tavo::remote::cloud
