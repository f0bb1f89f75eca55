// Connecting to mesh nodes and to devices named by their peer code, against our own hosts
// on loopback (each with a state, device id and identity key of its own), real discovery
// responders on test ports, and the test cloud: the self checks, the connect lock and the
// reuse rules, what the smart connect is handed, ambiguous codes, and the paths a code
// takes when the cloud does not know it.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <atomic>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/commands/answers.hpp"
#include "app/commands/body_registry.hpp"
#include "app/commands/command_test_support.hpp"
#include "app/connect/connect.hpp"
#include "app/connect/mesh_connect.hpp"
#include "app/commands/pin_host.hpp"
#include "app/connected_state_fixture.hpp"
#include "app/patient_probes.hpp"
#include "app/state/remote_app_state.hpp"
#include "app/trust_test_cloud.hpp"
#include "base/async_lock.hpp"
#include "base/runtime.hpp"
#include "base/watch_flag.hpp"
#include "proto/cloud/self_hosted.hpp"
#include "remote/client/trp_remote_client.hpp"
#include "remote/cloud/private_node.hpp"
#include "support/temp_dir.hpp"
#include "support/test_cloud/test_cloud.hpp"

namespace tavo::app::connect::mesh_connect_test {
namespace {

namespace asio = boost::asio;
namespace pc = proto::cloud;
namespace rc = remote::cloud;
using namespace std::chrono_literals;
using remote::client::TrpRemoteClient;
using remote::discovery::DiscoveredPeer;

constexpr const char* kPin = "246810";
// Two device ids whose peer codes are equal (found by a birthday search).
constexpr const char* kCollidingA = "tcremote-collide-31900";
constexpr const char* kCollidingB = "tcremote-collide-32179";

using Host = test::PinHost;

// A discovery responder on a port of the test's, answering with `beacon()`.
struct Responder {
  std::shared_ptr<WatchFlag> stop = std::make_shared<WatchFlag>();
  std::uint16_t port = 0;
};

class MeshConnectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto rt = Runtime::create(2, "mesh-connect-test");
    ASSERT_TRUE(rt) << rt.error();
    rt_ = std::move(*rt);
    state_ = test::isolated_state(dir_.path() / "controller");
    patient_.emplace();  // written into the controller's folder
  }
  void TearDown() override {
    for (const auto& c : state_->clients->take_all()) c->disconnect();
    for (auto& r : responders_) r->stop->set(true);
    for (auto& h : hosts_) h->state->agent_host->stop_lan_listener();
    rt_.reset();
    patient_.reset();  // while every data folder is still there
  }

  Host& start_host() {
    hosts_.push_back(test::start_pin_host(*rt_, kPin));
    EXPECT_NE(hosts_.back()->port, 0);
    return *hosts_.back();
  }

  // A responder answering with `beacon`, on `port` (0: a free one); its port, 0 when it
  // could not bind.
  std::uint16_t respond(std::function<proto::records::LanDiscoveryBeacon()> beacon, std::uint16_t port = 0) {
    auto r = std::make_unique<Responder>();
    auto bound = std::make_shared<std::promise<std::uint16_t>>();
    auto bound_future = bound->get_future();
    asio::co_spawn(rt_->executor(),
                   remote::discovery::serve_lan_discovery(port, std::move(beacon), r->stop,
                                                          [bound](std::uint16_t p) { bound->set_value(p); }),
                   asio::detached);
    if (bound_future.wait_for(10s) != std::future_status::ready) return 0;
    r->port = bound_future.get();
    responders_.push_back(std::move(r));
    return responders_.back()->port;
  }
  // The host's own beacon on a responder of its own; the responder's port.
  std::uint16_t respond_for(const Host& host) {
    auto backend = host.state->agent_host;
    const std::uint16_t trp = host.port;
    return respond([backend, trp] { return backend->discovery_beacon(trp); });
  }

  // The real connect and a scan of the test's responder port; every call recorded. A scan
  // is repeated (bounded) until it heard `expect_peers` hosts, so a busy machine does not
  // drop a late answer.
  MeshConnectSeams seams(std::uint16_t discovery_port, std::size_t expect_peers = 1) {
    MeshConnectSeams s = MeshConnectSeams::system();
    auto real = s.smart_connect;
    s.smart_connect = [this, real](rc::SmartConnectInputs in) -> asio::awaitable<Result<rc::SmartConnectWin>> {
      {
        std::lock_guard guard(seen_lock_);
        connects_.push_back(in);
      }
      if (connect_fails_) co_return fail(std::string("scripted: no path"));
      co_return co_await real(std::move(in));
    };
    s.scan_lan = [this, discovery_port, expect_peers](std::uint64_t ms) -> asio::awaitable<std::vector<DiscoveredPeer>> {
      {
        std::lock_guard guard(seen_lock_);
        scans_.push_back(ms);
      }
      std::vector<DiscoveredPeer> peers;
      for (int i = 0; i < 20 && discovery_port != 0; ++i) {
        peers = co_await remote::discovery::scan_lan_peers(ms, discovery_port);
        std::erase_if(peers, [&](const DiscoveredPeer& p) { return !expected_beacon(p.beacon.host_id); });
        // Every responder runs on this machine, whose LAN answer beats its loopback one;
        // the test hosts listen on loopback only.
        for (auto& p : peers) p.addr = "127.0.0.1" + p.addr.substr(p.addr.rfind(':'));
        if (peers.size() >= expect_peers) break;
      }
      co_return peers;
    };
    return s;
  }
  // Beacons of this test's hosts only: the machine's network may hold others.
  bool expected_beacon(const std::string& host_id) const {
    for (const auto& h : hosts_)
      if (h->id() == host_id) return true;
    return host_id == kCollidingA || host_id == kCollidingB;
  }

  template <class T>
  T run(asio::awaitable<T> work) {
    auto done = asio::co_spawn(asio::make_strand(rt_->executor()), std::move(work), asio::use_future);
    if (done.wait_for(60s) != std::future_status::ready) throw std::runtime_error("step did not finish");
    return done.get();
  }

  static MeshNodeSummary listed(const pc::MeshNodeSummary& node) {
    return MeshNodeSummary{*json::RawJson::parse(pc::write_mesh_node_summary(node))};
  }
  static pc::MeshNodeSummary node_of(const Host& host, std::vector<std::string> lan_addrs) {
    pc::MeshNodeSummary n;
    n.device_id = host.id();
    n.display_name = "Mesh Host";
    n.os_platform = "ios";
    n.node_kind = proto::records::RemoteNodeKind::LinuxDesktop;
    n.online = true;
    n.trp_port = host.port;
    n.lan_addrs = std::move(lan_addrs);
    n.requires_pin = true;
    return n;
  }

  Result<ConnectedHostView> smart(const pc::MeshNodeSummary& node, std::optional<std::string> pin,
                                  bool force = false, std::optional<std::string> relay_id = std::nullopt) {
    return run(smart_connect_mesh_node_inner(*state_, listed(node), std::move(pin), std::move(relay_id),
                                             std::nullopt, force, seams(0)));
  }
  Result<ConnectedHostView> by_code(std::string typed, std::optional<std::string> pin, std::uint16_t discovery_port,
                                    std::size_t expect_peers = 1) {
    return run(connect_private_cloud_peer_id_inner(*state_, std::move(typed), std::move(pin),
                                                   seams(discovery_port, expect_peers)));
  }

  std::shared_ptr<TrpRemoteClient> stored(const std::string& id) {
    return state_->clients->find(id);
  }
  bool has_lock(const std::string& key) {
    return state_->connect_locks.contains(key);
  }
  std::vector<rc::SmartConnectInputs> connects() {
    std::lock_guard guard(seen_lock_);
    return connects_;
  }
  std::vector<std::uint64_t> scans() {
    std::lock_guard guard(seen_lock_);
    return scans_;
  }

  test::TempDir dir_{"tavo-mesh-connect"};
  std::unique_ptr<Runtime> rt_;
  std::shared_ptr<RemoteAppState> state_;
  std::vector<std::unique_ptr<Host>> hosts_;
  std::vector<std::unique_ptr<Responder>> responders_;
  std::mutex seen_lock_;
  std::vector<rc::SmartConnectInputs> connects_;
  std::vector<std::uint64_t> scans_;
  std::atomic<bool> connect_fails_{false};
  std::optional<test::PatientProbes> patient_;
};

// ---- smart_connect_mesh_node -----------------------------------------------------------

TEST_F(MeshConnectTest, ANodeThatIsThisDeviceIsRefusedBeforeAnyLockOrTraffic) {
  pc::MeshNodeSummary self;
  self.device_id = " \t" + state_->device_id + "  ";
  auto r = smart(self, kPin);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), kMeshSelfConnectionRefused);
  EXPECT_TRUE(connects().empty());
  EXPECT_FALSE(has_lock(self.device_id));
}

TEST_F(MeshConnectTest, ANodeOnLoopbackIsReachedDirectlyAndItsLiveSessionReused) {
  auto& host = start_host();
  const auto node = node_of(host, {host.addr()});
  auto first = smart(node, "  " + std::string(kPin) + " ");
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->host_id, host.id());
  EXPECT_EQ(first->transport_kind, TransportPathKind::DirectP2p);
  EXPECT_TRUE(first->connected);
  const auto session = stored(host.id());
  ASSERT_TRUE(session);
  ASSERT_EQ(connects().size(), 1u);
  EXPECT_EQ(connects()[0].security_pin, kPin);  // trimmed
  EXPECT_EQ(connects()[0].controller_os, "ios");
  EXPECT_EQ(connects()[0].controller_device_id, state_->device_id);
  const auto lease = state_->session_leases.lookup_authorized_session_lease(host.id());
  ASSERT_TRUE(lease);
  ASSERT_TRUE(lease->mesh_node);
  EXPECT_EQ(pc::read_mesh_node_text(lease->mesh_node->listed.text())->device_id, host.id());
  EXPECT_TRUE(lease->sealed_pin && lease->sealed_pin->starts_with("enc:v1:"));

  // Absent and false reconnect flags both answer the live session, connecting nothing.
  auto again = smart(node, std::nullopt);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->host_id, host.id());
  EXPECT_EQ(connects().size(), 1u);
  EXPECT_EQ(stored(host.id()), session);

  // A forced reconnect replaces it: the old session is removed and closed.
  auto forced = smart(node, kPin, true);
  ASSERT_TRUE(forced) << forced.error();
  EXPECT_EQ(connects().size(), 2u);
  ASSERT_TRUE(stored(host.id()));
  EXPECT_NE(stored(host.id()), session);
  EXPECT_TRUE(test::eventually([&] { return !session->is_connected(); }));
}

TEST_F(MeshConnectTest, TwoForcedReconnectsEndInOneNewSession) {
  auto& host = start_host();
  const auto node = node_of(host, {host.addr()});
  ASSERT_TRUE(smart(node, kPin));
  const auto old = stored(host.id());
  // The first connect is held until the second waits for the device's lock.
  auto s = seams(0);
  auto real = s.smart_connect;
  auto lock = state_->connect_locks.for_key(host.id());
  s.smart_connect = [real, lock](rc::SmartConnectInputs in) -> asio::awaitable<Result<rc::SmartConnectWin>> {
    asio::steady_timer t(co_await asio::this_coro::executor);
    for (int i = 0; i < 1000 && lock->waiting() == 0; ++i) {
      t.expires_after(10ms);
      co_await t.async_wait(asio::use_awaitable);
    }
    co_return co_await real(std::move(in));
  };
  const auto ex = asio::make_strand(rt_->executor());
  auto a = asio::co_spawn(ex, smart_connect_mesh_node_inner(*state_, listed(node), std::string(kPin), std::nullopt,
                                                            std::nullopt, true, s),
                          asio::use_future);
  auto b = asio::co_spawn(asio::make_strand(rt_->executor()),
                          smart_connect_mesh_node_inner(*state_, listed(node), std::string(kPin), std::nullopt,
                                                        std::nullopt, true, s),
                          asio::use_future);
  ASSERT_EQ(a.wait_for(60s), std::future_status::ready);
  ASSERT_EQ(b.wait_for(60s), std::future_status::ready);
  const auto va = a.get();
  const auto vb = b.get();
  ASSERT_TRUE(va) << va.error();
  ASSERT_TRUE(vb) << vb.error();
  EXPECT_EQ(connects().size(), 2u);  // the first connect and the one of this pair
  const auto fresh = stored(host.id());
  ASSERT_TRUE(fresh);
  EXPECT_NE(fresh, old);
  EXPECT_TRUE(fresh->is_connected());
  EXPECT_TRUE(test::eventually([&] { return !old->is_connected(); }));
}

TEST_F(MeshConnectTest, AFailedConnectRemovesOnlyAForcedSessionFromTheTable) {
  auto& host = start_host();
  const auto node = node_of(host, {host.addr()});
  ASSERT_TRUE(smart(node, kPin));
  const auto live = stored(host.id());
  connect_fails_ = true;
  // Forced: the old session is gone even though the new connect failed.
  auto forced = smart(node, kPin, true);
  ASSERT_FALSE(forced);
  EXPECT_EQ(forced.error(), "scripted: no path");
  EXPECT_EQ(stored(host.id()), nullptr);
  EXPECT_TRUE(test::eventually([&] { return !live->is_connected(); }));
  // Not forced: a dead entry stays as it was.
  (void)state_->clients->record(host.id(), live);
  ASSERT_FALSE(smart(node, kPin));
  EXPECT_EQ(stored(host.id()), live);
}

TEST_F(MeshConnectTest, TheRelayEntryAndTheIdentityFollowTheConfiguration) {
  connect_fails_ = true;
  auto saved = pc::new_self_hosted_relay_node("Mine", "wss://relay.example.net", "relay-key-123", std::nullopt);
  ASSERT_TRUE(saved) << saved.error();
  ASSERT_TRUE(save_self_hosted_relays(state_->cloud_caches->self_hosted_authorities, state_->data_dir, {*saved}));
  pc::MeshNodeSummary node;
  node.device_id = "tcremote-elsewhere";

  // A relay id naming nothing and no private cloud: no entry, no identity.
  ASSERT_FALSE(smart(node, "   ", false, "sh-unknown"));
  ASSERT_EQ(connects().size(), 1u);
  EXPECT_EQ(connects()[0].self_hosted_relay, std::nullopt);
  EXPECT_EQ(connects()[0].account_user_id, std::nullopt);
  EXPECT_EQ(connects()[0].security_pin, std::nullopt);  // blanks are no PIN
  EXPECT_FALSE(connects()[0].cloud_client);

  // The saved relay of that id, whole.
  ASSERT_FALSE(smart(node, std::nullopt, false, saved->id));
  EXPECT_EQ(connects()[1].self_hosted_relay, *saved);
  EXPECT_EQ(connects()[1].account_user_id, pc::private_node_scope_id(std::string("relay-key-123")));

  // Not signed in, a private cloud: its entry, and the scope of its key as the identity.
  {
    state_->account.set_standby(StandbySelfHostedConfig{"wss://node.example.net", "123456789", "node-key-1234"});
  }
  ASSERT_FALSE(smart(node, std::nullopt, false, "sh-unknown"));
  const auto privately = connects().at(2);
  ASSERT_TRUE(privately.self_hosted_relay);
  EXPECT_EQ(privately.self_hosted_relay->id, kPrivateCloudRelayId);
  EXPECT_EQ(privately.self_hosted_relay->name, kPrivateCloudRelayName);
  EXPECT_EQ(privately.self_hosted_relay->ws_url, "wss://node.example.net");
  EXPECT_EQ(privately.self_hosted_relay->access_token, "node-key-1234");
  EXPECT_EQ(privately.self_hosted_relay->server_pubkey_hex, std::nullopt);
  EXPECT_EQ(privately.account_user_id, pc::private_node_scope_id(std::string("node-key-1234")));

  // Signed in: the lease's user, the cloud's client and token, the preferred relay as given.
  proto::records::DeviceMeshLease lease;
  lease.user_id = "user-7";
  {
    AccountSessionView held = state_->account.view();
    held.signed_in = true;
    held.cloud_url = "https://cloud.example.net";
    held.access_token = "at-secret";
    held.lease = lease;
    state_->account.hold(held);
  }
  ASSERT_FALSE(run(smart_connect_mesh_node_inner(*state_, listed(node), std::nullopt, std::nullopt,
                                                 std::string("relay-node-3"), false, seams(0))));
  const auto signed_in = connects().at(3);
  EXPECT_EQ(signed_in.account_user_id, "user-7");
  ASSERT_TRUE(signed_in.lease);
  EXPECT_EQ(signed_in.lease->user_id, "user-7");
  ASSERT_TRUE(signed_in.cloud_client);
  EXPECT_EQ(signed_in.cloud_client->base_url(), "https://cloud.example.net");
  EXPECT_EQ(signed_in.access_token, "at-secret");
  EXPECT_EQ(signed_in.preferred_relay_node_id, "relay-node-3");
  EXPECT_EQ(signed_in.self_hosted_relay->id, kPrivateCloudRelayId);
  EXPECT_FALSE(signed_in.silent);
}

// ---- connect_private_cloud_peer_id -------------------------------------------------------

TEST_F(MeshConnectTest, TheTextsThatNeedNoTraffic) {
  const std::string own_code = pc::derive_peer_code(state_->device_id);
  struct Case {
    std::string typed;
    std::string_view error;
  };
  const Case kCases[] = {
      {" \t ", kPeerCodeMissing},
      {own_code, kSelfConnectionRefused},
      {" " + own_code.substr(0, 3) + " " + own_code.substr(3, 3) + "-" + own_code.substr(6) + " ", kSelfConnectionRefused},
      {"  " + state_->device_id + " ", kSelfConnectionRefused},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.typed);
    auto r = by_code(c.typed, kPin, 0);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
  }
  EXPECT_TRUE(scans().empty());
  EXPECT_TRUE(connects().empty());
  EXPECT_FALSE(has_lock("peer:" + own_code));
}

TEST_F(MeshConnectTest, ACodeTypedWithSpacesAndAHyphenReachesTheLanHostItNames) {
  auto& host = start_host();
  const std::uint16_t port = respond_for(host);
  ASSERT_NE(port, 0);
  const std::string code = pc::derive_peer_code(host.id());
  const std::string typed = " " + code.substr(0, 3) + " " + code.substr(3, 3) + "-" + code.substr(6) + "\t";
  auto view = by_code(typed, kPin, port);
  ASSERT_TRUE(view) << view.error();
  EXPECT_EQ(view->host_id, host.id());
  EXPECT_EQ(view->addr, host.addr());  // the beacon's protocol port, not the responder's
  EXPECT_EQ(view->transport_kind, TransportPathKind::DirectP2p);
  EXPECT_TRUE(has_lock("peer:" + code));
  EXPECT_EQ(scans(), std::vector<std::uint64_t>{kSignedOutLanScanMs});
  const auto lease = state_->session_leases.lookup_authorized_session_lease(host.id());
  ASSERT_TRUE(lease);
  EXPECT_EQ(lease->peer_code, code);
  EXPECT_EQ(lease->addr, host.addr());

  // Without a PIN the live session is the answer, with no traffic; with one a new session
  // replaces it and the old one is closed.
  const auto first = stored(host.id());
  auto reused = by_code(code, std::nullopt, port);
  ASSERT_TRUE(reused) << reused.error();
  EXPECT_EQ(reused->host_id, host.id());
  EXPECT_EQ(scans().size(), 1u);
  EXPECT_EQ(stored(host.id()), first);
  auto renewed = by_code(host.id(), kPin, port);
  ASSERT_TRUE(renewed) << renewed.error();
  EXPECT_EQ(scans().size(), 2u);
  EXPECT_NE(stored(host.id()), first);
  EXPECT_TRUE(test::eventually([&] { return !first->is_connected(); }));
}

TEST_F(MeshConnectTest, TwoBeaconsOfOneCodeAreAmbiguousAndNothingIsDialled) {
  ASSERT_EQ(pc::derive_peer_code(kCollidingA), pc::derive_peer_code(kCollidingB));
  const auto beacon = [](std::string id) {
    return [id] {
      proto::records::LanDiscoveryBeacon b;
      b.host_id = id;
      b.host_name = id;
      b.platform = "linux";
      b.trp_port = 9;  // the discard port: a dial would fail rather than find a host
      b.requires_pin = true;
      return b;
    };
  };
  const std::uint16_t port = respond(beacon(kCollidingA));
  ASSERT_NE(port, 0);
  if (respond(beacon(kCollidingB), static_cast<std::uint16_t>(port + 1)) == 0)
    GTEST_SKIP() << "the port after the first responder's is taken";
  auto r = by_code(pc::derive_peer_code(kCollidingA), kPin, port, 2);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), kAmbiguousPeerCode);
  // The full device id names one of them (and only the dial fails).
  auto one = by_code(kCollidingB, kPin, port, 2);
  ASSERT_FALSE(one);
  EXPECT_NE(one.error(), kAmbiguousPeerCode);
  EXPECT_NE(one.error(), kPeerNotFoundSignedOut);
}

TEST_F(MeshConnectTest, NoCloudNoPrivateCloudAndNoLanHostIsTheSignInText) {
  auto r = by_code("123-456-789", kPin, 0);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), kPeerNotFoundSignedOut);
  EXPECT_EQ(scans(), std::vector<std::uint64_t>{kSignedOutLanScanMs});
}

TEST_F(MeshConnectTest, APeerOfThePrivateCloudsCachedListIsConnectedAlone) {
  auto& host = start_host();
  // The node's address is nobody's: were its directory or its room asked, both would fail.
  const StandbySelfHostedConfig config{"ws://127.0.0.1:1", "100000000", "private-key-1"};
  {
    state_->account.set_standby(config);
  }
  state_->private_node_peers.store(config.ws_url, config.access_token, {node_of(host, {host.addr()})},
                                   std::chrono::steady_clock::now());
  auto view = by_code(pc::derive_peer_code(host.id()), kPin, 0);
  ASSERT_TRUE(view) << view.error();
  EXPECT_EQ(view->host_id, host.id());
  EXPECT_EQ(view->transport_kind, TransportPathKind::DirectP2p);
  ASSERT_EQ(connects().size(), 1u);
  ASSERT_TRUE(connects()[0].self_hosted_relay);
  EXPECT_EQ(connects()[0].self_hosted_relay->id, kPrivateCloudRelayId);
  EXPECT_EQ(connects()[0].account_user_id, pc::private_node_scope_id(std::string("private-key-1")));
  EXPECT_FALSE(connects()[0].cloud_client);
  EXPECT_TRUE(scans().empty());
}

TEST(MatchPeerId, AFullIdNamesItsDeviceACodeOnlyWhenOneDeviceHasIt) {
  const std::string a = kCollidingA, b = kCollidingB, other = "tcremote-other";
  const std::string code = pc::derive_peer_code(a);
  const std::vector<std::string> ids{other, a, b, a};
  struct Case {
    std::string exact;
    std::string code;
    std::optional<std::size_t> index;
    bool ambiguous;
  };
  const Case kCases[] = {
      {b, "", 2, false},                         // the id itself
      {code, code, std::nullopt, true},           // two devices have the code
      {other, pc::derive_peer_code(other), 0, false},
      {"tcremote-none", "", std::nullopt, false},
      {"tcremote-none", "999999999", std::nullopt, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.exact);
    const auto r = match_peer_id(ids, c.exact, c.code);
    if (c.ambiguous) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), kAmbiguousPeerCode);
    } else {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(*r, c.index);
    }
  }
  // One device listed twice is still one device.
  const std::vector<std::string> twice{a, a};
  EXPECT_EQ(*match_peer_id(twice, "x", code), std::optional<std::size_t>(0));
}

TEST(LanDialAddress, TheBeaconsPortOnTheRepliesHost) {
  DiscoveredPeer p;
  p.beacon.trp_port = 17582;
  const std::pair<std::string_view, std::optional<std::string>> kCases[] = {
      {"192.168.1.7:17588", "192.168.1.7:17582"},
      {"[fe80::1]:17589", "[fe80::1]:17582"},
      {"10.0.0.2", "10.0.0.2:17582"},
      {"[fe80::1", std::nullopt},
  };
  for (const auto& [from, want] : kCases) {
    p.addr = from;
    EXPECT_EQ(lan_dial_address(p), want) << from;
  }
  p.addr = "192.168.1.7:17588";
  p.beacon.trp_port = 0;
  EXPECT_EQ(lan_dial_address(p), std::nullopt);
}

// ---- with the test cloud -----------------------------------------------------------------

class MeshConnectCloudTest : public MeshConnectTest {
 protected:
  void SetUp() override {
    MeshConnectTest::SetUp();
    test::trust_only_test_cloud(cloud_, dir_);
    token_ = test::sign_in_owner(cloud_, *state_);
  }
  test::KeptCloudTrust trust_;
  test::TestCloud cloud_;
  std::string token_;
};

TEST_F(MeshConnectCloudTest, AResolvedNodeWithoutLanAddressesIsFoundOnTheLanAndConnected) {
  auto& host = start_host();
  const std::uint16_t port = respond_for(host);
  ASSERT_NE(port, 0);
  cloud_.add_resolvable_peer(node_of(host, {}));
  const std::string code = pc::derive_peer_code(host.id());
  auto view = by_code(code, kPin, port);
  ASSERT_TRUE(view) << view.error();
  EXPECT_EQ(view->host_id, host.id());

  const auto asked = cloud_.requests_to("POST /v1/mesh/peers/resolve");
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].body, R"({"peer_code":")" + code + "\"}");
  EXPECT_EQ(asked[0].header("authorization"), "Bearer " + token_);
  EXPECT_EQ(scans(), std::vector<std::uint64_t>{kResolvedNodeLanScanMs});
  ASSERT_EQ(connects().size(), 1u);
  EXPECT_EQ(connects()[0].node.lan_addrs, std::vector<std::string>{host.addr()});
  ASSERT_TRUE(connects()[0].cloud_client);
  EXPECT_EQ(connects()[0].access_token, token_);
  ASSERT_TRUE(connects()[0].lease);
  EXPECT_EQ(connects()[0].account_user_id, connects()[0].lease->user_id);
  EXPECT_EQ(connects()[0].self_hosted_relay, std::nullopt);
  const auto lease = state_->session_leases.lookup_authorized_session_lease(host.id());
  ASSERT_TRUE(lease && lease->mesh_node);
  EXPECT_EQ(lease->peer_code, code);
}

TEST_F(MeshConnectCloudTest, ACodeTheCloudDoesNotKnowFallsToTheLanAndItsText) {
  auto r = by_code("987 654 321", kPin, 0);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), kPeerNotFoundSignedIn);
  EXPECT_EQ(cloud_.requests_to("POST /v1/mesh/peers/resolve").size(), 1u);
  EXPECT_EQ(scans(), std::vector<std::uint64_t>{kSignedInLanScanMs});
  EXPECT_TRUE(connects().empty());
}

// A lookup the cloud failed is no "not found": the user reads which failure it was, in the
// cloud's words, and what to do; the LAN is still tried.
TEST_F(MeshConnectCloudTest, ALookupTheCloudFailedSaysWhichFailure) {
  auto dropped = test::ScriptedReply::json(200, "{}");
  dropped.close_after = 0;
  struct Case {
    std::string name;
    std::vector<test::ScriptedReply> replies;  // the second for a repeat on the other client
    std::string code, words;
  };
  const std::vector<Case> cases = {
      {"credentials refused", {test::ScriptedReply::json(401, R"({"error":"access token expired"})")},
       "CLOUD_SIGNED_OUT: ", "(access token expired); sign in again"},
      {"the cloud failed", {test::ScriptedReply::text(503, "down for maintenance")}, "CLOUD_UNAVAILABLE: ",
       "down for maintenance); retry in a moment"},
      {"no answer", {dropped, dropped}, "CLOUD_UNREACHABLE: ", "(resolve peer failed: "},
      {"an answer that does not read", {test::ScriptedReply::json(200, "[1]")}, "CLOUD_BAD_REPLY: ",
       "(invalid peer summary JSON: "},
      {"refused otherwise", {test::ScriptedReply::json(400, R"({"error":"bad code"})")}, "CLOUD_REFUSED: ",
       "(bad code); check the code"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cloud_.script("POST /v1/mesh/peers/resolve", c.replies);
    auto r = by_code("987 654 321", kPin, 0);
    cloud_.clear_scripts();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with(c.code)) << r.error();
    EXPECT_NE(r.error().find(c.words), std::string::npos) << r.error();
    EXPECT_TRUE(r.error().ends_with(kNotOnTheLanEither)) << r.error();
  }
  EXPECT_EQ(scans(), std::vector<std::uint64_t>(cases.size(), kSignedInLanScanMs));
  EXPECT_TRUE(connects().empty());
}

TEST_F(MeshConnectCloudTest, TheCommandsAnswerThroughTheDispatcher) {
  auto handles = std::make_shared<commands::CommandHandles>();
  handles->set_state(state_);
  const commands::CommandDispatcher dispatcher(handles, commands::built_sync_bodies(), commands::built_async_bodies());
  const auto call = [&](std::string_view name, const std::string& payload) {
    return test::answer_text(test::run_async_command(dispatcher, name, payload, rt_->executor()));
  };
  boost::json::object self{{"device_id", state_->device_id}};
  EXPECT_EQ(call("smart_connect_mesh_node", boost::json::serialize(boost::json::object{{"node", self}})),
            "ERR invalid args `node` for command `smart_connect_mesh_node`: missing field `user_id` at line 1 column 37");
  pc::MeshNodeSummary node;
  node.device_id = "  " + state_->device_id;
  EXPECT_EQ(call("smart_connect_mesh_node",
                 R"({"node":)" + pc::write_mesh_node_summary(node) + R"(,"forceReconnect":true})"),
            "ERR " + std::string(kMeshSelfConnectionRefused));
  EXPECT_EQ(call("connect_private_cloud_peer_id", R"({"peerId":"  "})"), "ERR " + std::string(kPeerCodeMissing));
}

}  // namespace
}  // namespace tavo::app::connect::mesh_connect_test
