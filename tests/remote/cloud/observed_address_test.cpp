// The observed-address cache against the test cloud: answers that never wait, the entry's
// age on an injected clock, the two attempts and their texts, and one refresh in flight
// per cloud however many callers ask at once.

#include "remote/cloud/observed_address.hpp"

#include <gtest/gtest.h>

#include <boost/asio/strand.hpp>

#include <atomic>
#include <future>
#include <thread>

#include "base/runtime.hpp"
#include "remote/net/net_test_support.hpp"
#include "remote/cloud/trusting_client.hpp"
#include "support/eventually.hpp"
#include "support/temp_dir.hpp"
#include "support/test_cloud/test_cloud.hpp"

namespace tavo::remote::cloud::observed_address_tests {
namespace {

using namespace std::chrono_literals;
using ::tavo::test::eventually;
using test::ScriptedReply;
using cloud_test::trusting_client;

constexpr char kWhoamiRoute[] = "GET /v1/rendezvous/whoami";

class ObservedAddressTest : public net::net_test::NetTest {
 protected:
  /// Generous bounds: a loaded machine must not turn a slow handshake into a failure.
  // Bounds far above the scripted delays below (up to 1.5 s) plus a loaded machine's
  // handshake with the test cloud.
  static ObservedAddressSettings generous() {
    ObservedAddressSettings s;
    s.direct_bound = 5s;
    s.general_bound = 5s;
    s.join_bound = 10s;
    return s;
  }

  ObservedAddressCache make_cache(ObservedAddressSettings s = generous()) {
    return ObservedAddressCache(s, [this] { return start_ + std::chrono::seconds(age_.load()); });
  }

  CloudClient client_for(const std::string& base) {
    return CloudClient(base, trusting_client(ca_), trusting_client(ca_));
  }

  Result<std::string> refresh(ObservedAddressCache& cache, const CloudClient& c) { return run(cache.refresh(c)); }

  /// Starts a refresh on the runtime; its outcome arrives in the future.
  std::future<Result<std::string>> spawn_refresh(ObservedAddressCache& cache, const CloudClient& c) {
    auto done = std::make_shared<std::promise<Result<std::string>>>();
    auto out = done->get_future();
    boost::asio::co_spawn(boost::asio::make_strand(rt_->executor()), cache.refresh(c), [done](std::exception_ptr e, Result<std::string> r) {
      done->set_value(e ? Result<std::string>(fail("thrown")) : std::move(r));
    });
    return out;
  }

  std::size_t whoami_requests() const { return cloud_.requests_to(kWhoamiRoute).size(); }

  // The refreshes an answer starts run on the fixture's runtime, which ends them before the
  // test does: on a thread of their own they could still be closing their connections
  // while the process exits.
  Runtime::Enter enter_{rt_.get()};
  test::TestCloud cloud_;
  test::TempDir dir_{"tavo-whoami"};
  std::filesystem::path ca_ = cloud_test::write_ca(dir_.path(), cloud_.ca_pem());
  const std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
  std::atomic<long> age_{0};  // seconds on the injected clock
};

TEST_F(ObservedAddressTest, AnswersAtOnceAndRefreshesInTheBackground) {
  auto cache = make_cache();
  const auto client = client_for(cloud_.base_url());

  // The refresh an answer starts runs beside the test and may already be over when it
  // looks: that one was started is seen in the request the cloud records.
  EXPECT_EQ(cache.answer(client), std::nullopt);
  ASSERT_TRUE(eventually([&] { return whoami_requests() == 1U && cache.in_flight() == 0; }));
  EXPECT_EQ(cache.answer(client), "127.0.0.1");
  EXPECT_EQ(whoami_requests(), 1U);

  // 299 s old: still fresh, no refresh. 300 s: answered all the same, and refreshed.
  age_ = 299;
  EXPECT_EQ(cache.answer(client), "127.0.0.1");
  EXPECT_EQ(cache.in_flight(), 0U);
  EXPECT_EQ(run(cache.refresh(client)).value(), "127.0.0.1");
  EXPECT_EQ(whoami_requests(), 1U);
  age_ = 300;
  EXPECT_EQ(cache.answer(client), "127.0.0.1");
  ASSERT_TRUE(eventually([&] { return whoami_requests() == 2U && cache.in_flight() == 0; }));

  // A failing refresh keeps the older entry, answered as stale.
  age_ = 700;
  cloud_.script(kWhoamiRoute, {ScriptedReply::json(503, "{}"), ScriptedReply::json(503, "{}")});
  EXPECT_EQ(cache.answer(client), "127.0.0.1");
  ASSERT_TRUE(eventually([&] { return cache.in_flight() == 0; }));
  EXPECT_EQ(cloud_.scripted_left(kWhoamiRoute), 0U);
  EXPECT_EQ(cache.answer(client), "127.0.0.1");
  ASSERT_TRUE(eventually([&] { return cache.in_flight() == 0; }));
}

TEST_F(ObservedAddressTest, RefreshOutcomesAndTheirTexts) {
  auto cache = make_cache();
  const auto client = client_for(cloud_.base_url());
  const std::string url = cloud_.base_url() + "/v1/rendezvous/whoami";
  const std::string undecodable = "invalid whoami JSON: error decoding response body for url (" + url + ")";
  ScriptedReply slow = ScriptedReply::json(200, R"({"observed_ip":"192.0.2.1"})");
  slow.delay = 8s;  // past the direct attempt's bound
  struct Case {
    const char* name;
    std::vector<ScriptedReply> replies;
    Result<std::string> want;
    std::size_t requests;
  };
  const Case cases[] = {
      {"padded address", {ScriptedReply::json(200, " {\"observed_ip\":\" 203.0.113.9 \\n\"} ")}, "203.0.113.9", 1},
      {"error status, then the general client answers",
       {ScriptedReply::json(500, "{}"), ScriptedReply::json(200, R"({"observed_ip":"198.51.100.4"})")},
       "198.51.100.4", 2},
      {"direct attempt past its bound, the general client answers",
       {slow, ScriptedReply::json(200, R"({"observed_ip":"198.51.100.5"})")}, "198.51.100.5", 2},
      {"two error statuses: the second one's", {ScriptedReply::text(599, "down"), ScriptedReply::json(404, "{}")},
       fail("whoami status 404 Not Found"), 2},
      {"503 twice", {ScriptedReply::json(503, "{}"), ScriptedReply::json(503, "{}")},
       fail("whoami status 503 Service Unavailable"), 2},
      {"not a string", {ScriptedReply::json(200, R"({"observed_ip":7})")}, fail(undecodable), 1},
      {"a second JSON value", {ScriptedReply::json(200, R"({"observed_ip":"1.2.3.4"}{"x":1})")}, fail(undecodable), 1},
      {"204 without a body", {ScriptedReply::json(204, "")}, fail(undecodable), 1},
      {"only blanks", {ScriptedReply::json(200, R"({"observed_ip":"   "})")}, fail("empty observed_ip"), 1},
      {"no address at all", {ScriptedReply::json(200, R"({"port":9})")}, fail("empty observed_ip"), 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cache.clear();
    cloud_.clear_record();
    cloud_.script(kWhoamiRoute, c.replies);
    EXPECT_EQ(refresh(cache, client), c.want);
    EXPECT_EQ(whoami_requests(), c.requests);
    // A success is stored (the next refresh asks nobody); a failure stores nothing.
    cloud_.clear_scripts();
    const auto again = refresh(cache, client);
    EXPECT_EQ(again.value(), c.want ? *c.want : "127.0.0.1");
    EXPECT_EQ(whoami_requests(), c.requests + (c.want ? 0 : 1));
  }
}

TEST_F(ObservedAddressTest, BothAttemptsFailingReportTheSecond) {
  auto cache = make_cache();
  // Nothing listens at the cloud's address; the general client's proxy refuses as well,
  // and its error names the proxy.
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::address_v4::loopback(), 0});
  boost::asio::ip::tcp::acceptor b(io, {boost::asio::ip::address_v4::loopback(), 0});
  const auto nowhere = std::to_string(a.local_endpoint().port());
  const auto proxy = "127.0.0.1:" + std::to_string(b.local_endpoint().port());
  a.close();
  b.close();
  const CloudClient client("https://127.0.0.1:" + nowhere,
                           trusting_client(ca_, ProxySettings{"http://" + proxy, "http://" + proxy, ""}),
                           trusting_client(ca_));
  const auto r = refresh(cache, client);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("whoami request failed: error sending request for url (https://127.0.0.1:" +
                                    nowhere + "/v1/rendezvous/whoami): proxy " + proxy))
      << r.error();
}

TEST_F(ObservedAddressTest, OneRefreshInFlightPerCloud) {
  auto cache = make_cache();
  const auto a = client_for(cloud_.base_url());
  // The same cloud under another name is another base URL, with a flight of its own.
  const auto b = client_for("https://localhost:" + std::to_string(cloud_.https_port()));
  // Both replies slow, so that both flights are seen in the air together.
  ScriptedReply slow_first = ScriptedReply::json(200, R"({"observed_ip":"198.51.100.20"})");
  ScriptedReply slow_second = ScriptedReply::json(200, R"({"observed_ip":"198.51.100.21"})");
  slow_first.delay = slow_second.delay = 1500ms;
  cloud_.script(kWhoamiRoute, {slow_first, slow_second});

  constexpr int kCallers = 6;
  std::vector<std::future<Result<std::string>>> outcomes;
  for (int i = 0; i < kCallers; ++i) outcomes.push_back(spawn_refresh(cache, i % 2 == 0 ? a : b));
  // Answers while both are in flight start nothing more.
  ASSERT_TRUE(eventually([&] { return cache.in_flight() == 2; }));
  EXPECT_EQ(cache.answer(a), std::nullopt);
  EXPECT_EQ(cache.answer(b), std::nullopt);
  EXPECT_EQ(cache.in_flight(), 2U);

  std::vector<std::string> got;
  for (auto& f : outcomes) {
    ASSERT_EQ(f.wait_for(20s), std::future_status::ready);
    got.push_back(f.get().value_or("error"));
  }
  // Each name's one answer went to all its callers.
  for (int i = 2; i < kCallers; ++i) EXPECT_EQ(got[i], got[i % 2]);
  EXPECT_NE(got[0], got[1]);
  EXPECT_EQ(whoami_requests(), 2U);
  EXPECT_EQ(cache.in_flight(), 0U);
}

TEST_F(ObservedAddressTest, WaitingForAnotherRefreshIsBounded) {
  auto settings = generous();
  settings.join_bound = 300ms;
  auto cache = make_cache(settings);
  const auto client = client_for(cloud_.base_url());
  ScriptedReply slow = ScriptedReply::json(200, R"({"observed_ip":"198.51.100.30"})");
  slow.delay = 1500ms;
  cloud_.script(kWhoamiRoute, slow);

  auto led = spawn_refresh(cache, client);
  ASSERT_TRUE(eventually([&] { return cache.in_flight() == 1; }));
  EXPECT_EQ(refresh(cache, client), fail(std::string(kWhoamiJoinTimeout)));
  ASSERT_EQ(led.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(led.get().value(), "198.51.100.30");
  EXPECT_EQ(cache.answer(client), "198.51.100.30");
  EXPECT_EQ(whoami_requests(), 1U);
}

TEST_F(ObservedAddressTest, ClearingForgetsTheEntryAndWhatIsInFlight) {
  auto cache = make_cache();
  const auto client = client_for(cloud_.base_url());
  ASSERT_EQ(refresh(cache, client).value(), "127.0.0.1");
  cache.clear();
  EXPECT_EQ(cache.answer(client), std::nullopt);
  ASSERT_TRUE(eventually([&] { return cache.in_flight() == 0; }));
  EXPECT_EQ(cache.answer(client), "127.0.0.1");

  // A refresh that began before the reset answers its caller but stores nothing.
  cache.clear();
  ScriptedReply slow = ScriptedReply::json(200, R"({"observed_ip":"198.51.100.40"})");
  slow.delay = 800ms;
  cloud_.script(kWhoamiRoute, slow);
  auto got = spawn_refresh(cache, client);
  ASSERT_TRUE(eventually([&] { return cache.in_flight() == 1; }));
  cache.clear();
  EXPECT_EQ(cache.in_flight(), 0U);
  ASSERT_EQ(got.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(got.get().value(), "198.51.100.40");
  EXPECT_EQ(refresh(cache, client).value(), "127.0.0.1");
}

TEST_F(ObservedAddressTest, TwoCloudsAlternateInTheOneEntry) {
  auto cache = make_cache();
  const auto a = client_for(cloud_.base_url());
  const auto b = client_for("https://localhost:" + std::to_string(cloud_.https_port()));
  for (const auto* c : {&a, &b, &a}) {
    EXPECT_EQ(cache.answer(*c), std::nullopt);
    ASSERT_TRUE(eventually([&] { return cache.in_flight() == 0; }));
    EXPECT_EQ(cache.answer(*c), "127.0.0.1");
  }
  EXPECT_EQ(whoami_requests(), 3U);
}

}  // namespace
}  // namespace tavo::remote::cloud::observed_address_tests
