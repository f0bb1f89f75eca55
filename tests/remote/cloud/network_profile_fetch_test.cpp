// The profile fetch on the cloud's HTTP client against Python's HTTP server, plain and
// over TLS.

#include <gtest/gtest.h>

#include "remote/cloud/mesh_api.hpp"
#include "remote/net/net_test_support.hpp"
#include "support/child_process.hpp"
#include "support/peer_program.hpp"
#include "support/temp_dir.hpp"
#include "support/test_ca.hpp"

namespace tavo::remote::net_profile {
using cloud::HttpClient;
using cloud::HttpClientHandle;

namespace {

using namespace std::chrono_literals;

class CloudRefreshTest : public net::net_test::NetTest {
 protected:
  /// Starts the server (over TLS with `tls`) and returns its base URL, or "" when it
  /// did not come up.
  std::string start(bool tls) {
    std::vector<std::string> argv{python_, test::source_dir() + "/tests/remote/cloud/profile_server.py"};
    if (tls) {
      const auto cert = ca_.issue({"localhost"}, {"127.0.0.1"});
      test::put_file(dir_ / "cert.pem", cert.cert_pem);
      test::put_file(dir_ / "key.pem", cert.key_pem);
      argv.insert(argv.end(), {"--cert", (dir_ / "cert.pem").string(), "--key", (dir_ / "key.pem").string()});
    }
    server_ = std::make_unique<test::ChildProcess>(argv);
    const auto port = server_->read_line(10s);
    if (!port) return {};
    return std::string(tls ? "https" : "http") + "://127.0.0.1:" + *port;
  }

  Result<DynamicNetworkProfile> refresh(const std::string& base, std::chrono::milliseconds limit = 5s) {
    return run(refresh_network_profile_with(store_, base, cloud::profile_get_on(client(true), limit)));
  }

  /// A client trusting the test root (`test_root`) or the system store alone.
  HttpClientHandle client(bool test_root) {
    auto s = cloud::cloud_http_client_settings(true);
    if (test_root) {
      test::put_file(dir_ / "ca.pem", ca_.root_pem());
      s.extra_ca_file = (dir_ / "ca.pem").string();
    }
    return *HttpClient::build(s);
  }

  std::string python_ = test::find_program("python3");
  test::TestCa ca_;
  test::TempDir dir_{"tavo-profile-server"};
  std::unique_ptr<test::ChildProcess> server_;
  NetProfileStore store_;
};

TEST_F(CloudRefreshTest, FetchesAndForcesTheProfile) {
  ASSERT_FALSE(python_.empty());
  const std::string base = start(false);
  ASSERT_FALSE(base.empty());
  store_.apply([] {
    DynamicNetworkProfile p;
    p.revision = 10;
    return p;
  }(), true);
  // Trailing slashes go; the path is joined without a doubled "/".
  const auto got = refresh("  " + base + "/ok// ");
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->revision, 3u);  // forced, although older than the one in force
  EXPECT_EQ(got->lan_default_fps, 42u);
  EXPECT_EQ(got->profile_label, "cloud");
  EXPECT_EQ(store_.active(), *got);
}

TEST_F(CloudRefreshTest, Failures) {
  ASSERT_FALSE(python_.empty());
  const std::string base = start(false);
  ASSERT_FALSE(base.empty());
  const auto before = store_.active();
  struct Case {
    std::string base;
    std::chrono::milliseconds limit;
    std::string error;  // a prefix
  };
  const Case kCases[] = {
      {"   ", 5s, "empty cloud base URL"},
      {"///", 5s, "empty cloud base URL"},
      {base + "/busy", 5s, "network profile HTTP 503 Service Unavailable"},
      {base + "/nothing-here/x", 5s, "network profile HTTP 404 Not Found"},
      {base + "/garbage", 5s, "invalid network profile JSON: expected value at line 1 column 1"},
      {base + "/slow", 300ms, "network profile fetch failed: timed out after 300 ms"},
      {"http://127.0.0.1:1/ok", 5s, "network profile fetch failed: "},
      {"ftp://127.0.0.1/ok", 5s, "network profile fetch failed: "},
      {"http://cloud.example.test/ok", 5s, "network profile fetch failed: CLOUD_URL_INSECURE: "},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.base);
    const auto r = refresh(c.base, c.limit);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with(c.error)) << r.error();
    EXPECT_EQ(store_.active(), before);
  }
}

TEST_F(CloudRefreshTest, OverTlsTheServerMustBeTrusted) {
  ASSERT_FALSE(python_.empty());
  const std::string base = start(true);
  ASSERT_FALSE(base.empty());
  const auto got = refresh(base + "/ok");
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->lan_default_fps, 42u);
  // Under the system trust store alone the test root is unknown.
  const auto refused =
      run(refresh_network_profile_with(store_, base + "/ok", cloud::profile_get_on(client(false), 5s)));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("network profile fetch failed: ")) << refused.error();
  EXPECT_NE(refused.error().find("certificate"), std::string::npos) << refused.error();
}

}  // namespace
}  // namespace tavo::remote::net_profile
