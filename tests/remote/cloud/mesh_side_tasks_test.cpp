// The mesh agent's side tasks against real peers: the profile fetch from the test cloud,
// the simultaneous-open connect seen by a loopback listener (from the port another
// listener holds), and the host's side of a relay session metering real bytes and
// reporting them to the test cloud.

#include "remote/cloud/mesh_side_tasks.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <expected>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "remote/cloud/account_api.hpp"
#include "remote/cloud/agent_test_support.hpp"
#include "remote/cloud/trusting_client.hpp"
#include "remote/net/net_test_support.hpp"
#include "remote/net/socket_stream.hpp"
#include "remote/net/stream.hpp"
#include "support/netns.hpp"
#include "support/netns_runtime.hpp"
#include "support/peer_program.hpp"
#include "support/temp_dir.hpp"
#include "support/test_cloud/test_cloud.hpp"
#include "support/test_peer_role.hpp"

namespace tavo::remote::cloud {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using net::net_test::closed_port;
using tcp = asio::ip::tcp;
using test::ScriptedReply;

constexpr std::string_view kReceiptRoute = "POST /v1/relay/client-receipt";

std::string receipt_json(const std::string& sid, std::uint64_t tx, std::uint64_t rx, bool closed) {
  return R"({"session_id":")" + sid + R"(","role":"host","tx_bytes":)" + std::to_string(tx) + R"(,"rx_bytes":)" +
         std::to_string(rx) + R"(,"closed":)" + (closed ? "true" : "false") + "}";
}

class MeshSideTasks : public net::net_test::NetTest {
 protected:
  void SetUp() override {
    const auto ca = cloud_test::write_ca(dir_.path(), cloud_.ca_pem());
    http_ = cloud_test::trusting_client(ca);
    direct_ = cloud_test::trusting_client(ca);
    cloud_.add_account("ann@example.test", "pw-1", "Ann");
    token_ = cloud_.sign_in_device("ann@example.test", test::TestDevice{"desk-1", "Desk"}).access_token;
  }

  CloudClient client() const { return CloudClient(cloud_.base_url(), http_, direct_); }

  void go(asio::awaitable<void> work) {
    run([](asio::awaitable<void> w) -> asio::awaitable<int> {
      co_await std::move(w);
      co_return 0;
    }(std::move(work)));
  }

  std::vector<std::string> receipts() const {
    std::vector<std::string> out;
    for (const auto& r : cloud_.requests_to(std::string(kReceiptRoute))) out.push_back(r.body);
    return out;
  }

  test::TempDir dir_{"tavo-mesh-side"};
  /// The host device's network caches, where its relay meters live.
  const std::shared_ptr<net::NetCaches> net_caches_ = std::make_shared<net::NetCaches>();
  test::TestCloud cloud_;
  HttpClientHandle http_;
  HttpClientHandle direct_;
  std::string token_;
};

// ---- the profile ---------------------------------------------------------------------

TEST(MeshProfileCell, NoneUntilAPairIsStoredUnderARevision) {
  MeshProfileCell cell;
  EXPECT_EQ(cell.latest(), std::nullopt);
  EXPECT_EQ(cell.revision(), 0u);
  // A store that could not be made still raises the revision, and shows nothing.
  cell.bump_revision();
  EXPECT_EQ(cell.revision(), 1u);
  EXPECT_EQ(cell.latest(), std::nullopt);
  // Empty texts are a profile too.
  cell.store("", "");
  EXPECT_EQ(cell.latest(), (std::tuple{std::string(), std::uint64_t{2}, std::string()}));
  cell.store("Ann", "https://img.example.test/a.png");
  EXPECT_EQ(cell.latest(), (std::tuple{std::string("Ann"), std::uint64_t{3}, std::string("https://img.example.test/a.png")}));
}

TEST_F(MeshSideTasks, ProfileSyncStoresTheCloudsPairAndRaisesTheRevision) {
  ASSERT_TRUE(run(update_profile(client(), token_, std::string("Ann B"), std::string("https://img.example.test/b.png"))));
  const auto cell = std::make_shared<MeshProfileCell>();
  go(run_profile_sync(client(), token_, cell));
  EXPECT_EQ(cell->latest(),
            (std::tuple{std::string("Ann B"), std::uint64_t{1}, std::string("https://img.example.test/b.png")}));
  const auto sent = cloud_.requests_to("GET /v1/auth/profile");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].header("Authorization"), "Bearer " + token_);
}

TEST_F(MeshSideTasks, ProfileSyncFailuresStoreNothing) {
  struct Case {
    std::string name;
    std::optional<ScriptedReply> reply;  // none: a cloud nobody answers for
  };
  const Case cases[] = {
      {"refused", ScriptedReply::json(500, R"({"error":"down"})")},
      {"undecodable", ScriptedReply::json(200, "not json")},
      {"wrong shape", ScriptedReply::json(200, R"({"display_name":7})")},
      {"dead cloud", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto cell = std::make_shared<MeshProfileCell>();
    if (c.reply) {
      cloud_.script("GET /v1/auth/profile", *c.reply);
      go(run_profile_sync(client(), token_, cell));
    } else {
      go(run_profile_sync(CloudClient("https://127.0.0.1:" + std::to_string(closed_port()), http_, direct_), token_,
                          cell));
    }
    EXPECT_EQ(cell->revision(), 0u);
    EXPECT_EQ(cell->latest(), std::nullopt);
  }
}

// ---- the simultaneous open -----------------------------------------------------------

/// A listener on 0.0.0.0:`port` with address and port reuse on, as the host's own
/// listener holds its port.
tcp::acceptor reuse_port_listener(asio::any_io_executor ex, std::uint16_t port) {
  tcp::acceptor a(ex);
  a.open(tcp::v4());
  a.set_option(asio::socket_base::reuse_address(true));
  const int one = 1;
  EXPECT_EQ(::setsockopt(a.native_handle(), SOL_SOCKET, SO_REUSEPORT, &one, sizeof one), 0);
  a.bind(tcp::endpoint(asio::ip::address_v4::any(), port));
  a.listen();
  return a;
}

asio::awaitable<std::expected<tcp::socket, boost::system::error_code>> accept_one(tcp::acceptor& a) {
  auto [ec, s] = co_await a.async_accept(use_nothrow);
  if (ec) co_return std::unexpected(ec);
  co_return std::move(s);
}

asio::awaitable<std::expected<tcp::socket, boost::system::error_code>> accept_within(tcp::acceptor& a,
                                                                                   std::chrono::seconds limit) {
  return with_timeout(accept_one(a), limit, boost::system::error_code(asio::error::timed_out));
}

TEST_F(MeshSideTasks, SimultaneousOpenConnectsFromTheGivenPortOrElseUnbound) {
  enum class Held { shared_listener, plain_listener, none };
  struct Case {
    std::string name;
    Held held;
    bool give_port;
    bool from_given_port;
  };
  const Case cases[] = {
      // The host's port stays bound by its listener: the connect shares it.
      {"port shared with the listener", Held::shared_listener, true, true},
      // A port held without port reuse cannot be bound: the unbound socket connects.
      {"port held exclusively", Held::plain_listener, true, false},
      {"port 0", Held::none, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto [given, from] = run([&]() -> asio::awaitable<std::pair<std::uint16_t, std::uint16_t>> {
      const auto ex = co_await asio::this_coro::executor;
      auto peer = co_await net::net_test::listen_loopback();
      std::optional<tcp::acceptor> held;
      if (c.held == Held::shared_listener) held.emplace(reuse_port_listener(ex, 0));
      if (c.held == Held::plain_listener) held.emplace(co_await net::net_test::listen_loopback());
      const std::uint16_t port = held ? held->local_endpoint().port() : 0;
      co_await run_tcp_simultaneous_open(peer.local_endpoint(), c.give_port ? port : 0);
      // The connection was made (and closed at once); it waits in the listener's queue.
      auto s = co_await accept_within(peer, 10s);
      EXPECT_TRUE(s) << s.error().message();
      if (!s) co_return std::pair{port, std::uint16_t{0}};
      boost::system::error_code rec;
      const auto remote = s->remote_endpoint(rec);
      co_return std::pair{port, rec ? std::uint16_t{0} : remote.port()};
    }());
    EXPECT_NE(from, 0) << "no connection seen";
    if (c.from_given_port) {
      EXPECT_EQ(from, given);
    } else {
      EXPECT_NE(from, given);
    }
  }
}

TEST(MeshSideTasksNetns, SimultaneousOpenTowardAPeerThatSwallowsSynsEndsAtItsLimit) {
  TAVO_REQUIRE_PROGRAM(nft, "nft");
  TAVO_NETNS_OR_SKIP(ns, "simopen");
  constexpr std::uint16_t kSwallowed = 47031;
  const std::vector<std::vector<std::string>> rules = {
      {nft, "add", "table", "inet", "tavo"},
      {nft, "add", "chain", "inet", "tavo", "in", "{ type filter hook input priority 0 ; }"},
      {nft, "add", "rule", "inet", "tavo", "in", "tcp", "dport", std::to_string(kSwallowed), "tcp", "flags", "syn",
       "drop"},
  };
  for (const auto& r : rules) {
    const auto [code, err] = ns->exec(r);
    ASSERT_EQ(code, 0) << err;
  }
  test::NsRuntime rt(*ns);
  const tcp::endpoint peer(asio::ip::address_v4::loopback(), kSwallowed);
  for (const std::uint16_t local : {std::uint16_t{0}, std::uint16_t{47032}}) {
    const auto t0 = std::chrono::steady_clock::now();
    // No error escapes: run() would rethrow it.
    rt.run(run_tcp_simultaneous_open(peer, local, 300ms));
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 300ms) << local;
  }
}

// ---- the host's relay session --------------------------------------------------------

/// A relay leg's bytes through a metered stream, as the host's relay connection counts
/// them: the meter is the one registered under the URL's session and role; `out` bytes go
/// to a loopback peer and `in` bytes come back from it.
asio::awaitable<void> relay_bytes(net::NetCaches& caches, std::string relay_url, std::size_t out, std::size_t in) {
  const auto key = net::extract_relay_base_session_and_role(relay_url);
  EXPECT_TRUE(key.has_value()) << relay_url;
  if (!key) co_return;
  auto listener = co_await net::net_test::listen_loopback();
  auto dialled = co_await net::net_test::connect_to(listener.local_endpoint().port());
  auto peer = co_await listener.async_accept(asio::use_awaitable);
  auto host = net::WsStream::metered(net::make_tcp_stream(std::move(dialled), tavo::test::test_peer_role()),
                                     caches.relay_meters.get_or_create(key->base_session_id, key->role));
  const auto host_side = [&]() -> asio::awaitable<void> {
    const std::vector<std::uint8_t> bytes(out, 0x5a);
    EXPECT_TRUE(co_await host.write_all(bytes));
    std::vector<std::uint8_t> buf(4096);
    for (std::size_t got = 0; got < in;) {
      auto n = co_await host.read_some(std::span(buf.data(), std::min(buf.size(), in - got)));
      EXPECT_TRUE(n && *n > 0);
      if (!n || *n == 0) co_return;
      got += *n;
    }
  };
  const auto peer_side = [&]() -> asio::awaitable<void> {
    std::vector<std::uint8_t> got(out);
    co_await asio::async_read(peer, asio::buffer(got), asio::use_awaitable);
    const std::vector<std::uint8_t> back(in, 0xa5);
    co_await asio::async_write(peer, asio::buffer(back), asio::use_awaitable);
  };
  co_await (host_side() && peer_side());
}

std::string relay_url(const std::string& sid) {
  return "wss://relay.example.test/v1/relay/" + sid + "?role=host&token=t0k";
}

TEST_F(MeshSideTasks, ARelaySessionEndsWithOneClosedReceiptOfItsBytesAndItsMeterRemoved) {
  cloud_.script(std::string(kReceiptRoute), ScriptedReply::json(204, ""));
  auto permit = std::make_shared<int>(8);
  const std::weak_ptr<int> watch = permit;
  std::vector<std::string> served;
  HostRelayServe serve = [&](std::string url) -> asio::awaitable<void> {
    served.push_back(url);
    co_await relay_bytes(*net_caches_, std::move(url), 1000, 2000);
  };
  go(run_host_relay_open(relay_url("rs-h1"), serve, std::move(permit),
                         RelayReceiptContext{client(), token_, "rs-h1", net_caches_}));
  EXPECT_EQ(served, std::vector<std::string>{relay_url("rs-h1")});
  EXPECT_EQ(receipts(), std::vector<std::string>{receipt_json("rs-h1", 1000, 2000, true)});
  EXPECT_EQ(cloud_.requests_to(std::string(kReceiptRoute)).at(0).header("Authorization"), "Bearer " + token_);
  EXPECT_EQ(net_caches_->relay_meters.lookup("rs-h1", "host"), nullptr);
  EXPECT_TRUE(watch.expired());
}

TEST_F(MeshSideTasks, WithoutAReceiptContextNothingIsReported) {
  auto permit = std::make_shared<int>(8);
  const std::weak_ptr<int> watch = permit;
  HostRelayServe serve = [this](std::string url) -> asio::awaitable<void> {
    co_await relay_bytes(*net_caches_, std::move(url), 10, 20);
  };
  go(run_host_relay_open(relay_url("rs-self"), serve, std::move(permit), std::nullopt));
  EXPECT_TRUE(watch.expired());
  EXPECT_TRUE(receipts().empty());
  // This task registered no meter; the one the stream made is the connection's business.
  net_caches_->relay_meters.remove("rs-self", "host");
}

TEST_F(MeshSideTasks, AReceiptContextWithoutNetworkCachesServesNothing) {
  auto permit = std::make_shared<int>(8);
  const std::weak_ptr<int> watch = permit;
  bool served = false;
  HostRelayServe serve = [&served](std::string) -> asio::awaitable<void> {
    served = true;
    co_return;
  };
  go(run_host_relay_open(relay_url("rs-none"), serve, std::move(permit),
                         RelayReceiptContext{client(), token_, "rs-none"}));
  EXPECT_FALSE(served);
  EXPECT_TRUE(watch.expired());
  EXPECT_TRUE(receipts().empty());
}

TEST_F(MeshSideTasks, ThePermitIsHeldUntilARejectedFinalReceiptHasBeenAnswered) {
  constexpr auto kHeld = 1500ms;
  ScriptedReply slow = ScriptedReply::json(500, R"({"error":"receipts are down"})");
  slow.delay = kHeld;
  cloud_.script(std::string(kReceiptRoute), slow);
  struct Release {
    std::chrono::steady_clock::time_point at;
    std::size_t receipts_seen = 0;
  };
  std::promise<Release> released;
  const test::TestCloud& cloud = cloud_;
  std::shared_ptr<void> permit(new int(1), [&](int* p) {
    delete p;
    released.set_value({std::chrono::steady_clock::now(), cloud.requests_to(std::string(kReceiptRoute)).size()});
  });
  HostRelayServe serve = [this](std::string url) -> asio::awaitable<void> {
    co_await relay_bytes(*net_caches_, std::move(url), 3, 4);
  };
  const auto t0 = std::chrono::steady_clock::now();
  go(run_host_relay_open(relay_url("rs-h2"), serve, std::move(permit),
                         RelayReceiptContext{client(), token_, "rs-h2", net_caches_}));
  const auto r = released.get_future().get();
  // The request was made, and its answer (which cannot come before the delay) awaited.
  EXPECT_EQ(r.receipts_seen, 1u);
  EXPECT_GE(r.at - t0, kHeld);
  EXPECT_EQ(receipts(), std::vector<std::string>{receipt_json("rs-h2", 3, 4, true)});
  EXPECT_EQ(net_caches_->relay_meters.lookup("rs-h2", "host"), nullptr);
}

TEST_F(MeshSideTasks, AServeThatThrowsStillClosesTheSessionBeforeItsErrorComesOut) {
  cloud_.script(std::string(kReceiptRoute), ScriptedReply::json(204, ""));
  auto permit = std::make_shared<int>(1);
  const std::weak_ptr<int> watch = permit;
  HostRelayServe serve = [this](std::string url) -> asio::awaitable<void> {
    co_await relay_bytes(*net_caches_, std::move(url), 5, 6);
    throw std::runtime_error("host server failed");
  };
  EXPECT_THROW(go(run_host_relay_open(relay_url("rs-h4"), serve, std::move(permit),
                                      RelayReceiptContext{client(), token_, "rs-h4", net_caches_}, 10ms)),
               std::runtime_error);
  // The periodic receipts ended with the session (else the task would never have ended).
  const auto sent = receipts();
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent.back(), receipt_json("rs-h4", 5, 6, true));
  EXPECT_EQ(net_caches_->relay_meters.lookup("rs-h4", "host"), nullptr);
  EXPECT_TRUE(watch.expired());
}

TEST_F(MeshSideTasks, PeriodicReceiptsCarryTheRunningTotalsAndTheClosedOneComesLast) {
  cloud_.script(std::string(kReceiptRoute), std::vector<ScriptedReply>(50, ScriptedReply::json(204, "")));
  HostRelayServe serve = [this](std::string url) -> asio::awaitable<void> {
    co_await relay_bytes(*net_caches_, url, 100, 200);
    // The session stays open until a periodic receipt with both totals has reached the
    // cloud (one taken between the write and the read carries the write alone).
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::ranges::count(receipts(), receipt_json("rs-h3", 100, 200, false)) == 0 &&
           std::chrono::steady_clock::now() < deadline)
      co_await sleep_for(10ms);
  };
  go(run_host_relay_open(relay_url("rs-h3"), serve, std::make_shared<int>(1),
                         RelayReceiptContext{client(), token_, "rs-h3", net_caches_}, 20ms));
  const auto sent = receipts();
  ASSERT_GE(sent.size(), 2u);
  // Every periodic receipt carries the totals so far: nothing yet, the write, or both.
  const std::string so_far[] = {receipt_json("rs-h3", 0, 0, false), receipt_json("rs-h3", 100, 0, false),
                                receipt_json("rs-h3", 100, 200, false)};
  std::size_t reached = 0;
  for (std::size_t i = 0; i + 1 < sent.size(); ++i) {
    const auto at = std::ranges::find(so_far, sent[i]) - std::begin(so_far);
    ASSERT_LT(at, 3) << sent[i];
    EXPECT_GE(static_cast<std::size_t>(at), reached) << "totals never go back";
    reached = static_cast<std::size_t>(at);
  }
  EXPECT_EQ(reached, 2u);
  EXPECT_EQ(sent.back(), receipt_json("rs-h3", 100, 200, true));
}

TEST_F(MeshSideTasks, ASessionWithoutTrafficSendsNoPeriodicReceipt) {
  cloud_.script(std::string(kReceiptRoute), std::vector<ScriptedReply>(50, ScriptedReply::json(204, "")));
  const auto meter = std::make_shared<net::RelayByteMeter>();
  // Runs the periodic receipts of `period` until `enough` waits for a period's end have begun.
  const auto run_until_waits = [&](const std::string& sid, std::chrono::milliseconds period, std::uint64_t enough) {
    const auto closed = std::make_shared<WatchFlag>();
    const auto waits = std::make_shared<std::atomic<std::uint64_t>>(0);
    auto done = std::async(std::launch::async, [&] {
      go(run_host_relay_receipts(client(), token_, sid, closed, meter, period, waits));
    });
    EXPECT_TRUE(agent_test::eventually([&] { return waits->load() >= enough; }));
    closed->raise();
    EXPECT_EQ(done.wait_for(20s), std::future_status::ready);
  };
  // Many periods pass without a byte.
  run_until_waits("rs-idle", 10ms, 6);
  EXPECT_TRUE(receipts().empty());

  // A session closed within its first period sends none either, bytes or not: the first
  // report falls a whole period after the start, so none came before the first wait.
  meter->tx_bytes = 1;
  run_until_waits("rs-quick", 60s, 1);
  EXPECT_TRUE(receipts().empty());
}

}  // namespace
}  // namespace tavo::remote::cloud
