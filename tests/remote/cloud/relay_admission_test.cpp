// Relay-open admission and the guard against relay URLs into the device's own networks:
// the guard's table checked against Python's ipaddress module (with our deliberate
// differences asserted), the admission table (certificates for another host or port,
// expired, foreign-signed, none at all; the cloud's own host; local development), and a
// name that Debian's dnsmasq resolves to a 10.x address inside a namespace, admitted and
// then refused when dialled.

#include "remote/cloud/relay_admission.hpp"

#include <filesystem>
#include <future>
#include <sstream>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>

#include "base/runtime.hpp"
#include "remote/cloud/cloud_caches.hpp"
#include "remote/cloud/cloud_client.hpp"
#include "remote/cloud/official_relay_certs.hpp"
#include "remote/net/address_class.hpp"
#include "remote/net/net_caches.hpp"
#include "remote/ws/client_connect.hpp"
#include "support/child_process.hpp"
#include "support/netns.hpp"
#include "support/temp_dir.hpp"
#include "support/test_peer_role.hpp"
#include "recording_listener.hpp"
#include "relay_cert_fixture.hpp"

namespace tavo::remote::cloud {
namespace {

namespace pc = proto::cloud;
namespace keys = test::cloud_keys;
using cloud_test::RecordingListener;
using cloud_test::ScopedTrustedClouds;
using cloud_test::signed_relay_cert;
using cloud_test::Validity;
using cloud_test::kOtherSeed;

constexpr std::string_view kAdmCloud = "https://cloud-a.example.test";
constexpr std::string_view kAdmKeylessCloud = "https://cloud-n.example.test";
constexpr std::string_view kAdmLocalCloud = "http://127.0.0.1:8080";

pc::OfficialRelayNodeCert adm_cert(std::string ws_url, std::string_view seed = keys::kAuthoritySeed,
                                   Validity validity = Validity::now) {
  return signed_relay_cert("n1", std::move(ws_url), seed, validity);
}

/// Two keyed clouds (one of them local) and one without a key; cloud caches of its own.
class RelayAdmission : public ::testing::Test {
 protected:
  ScopedTrustedClouds clouds_{{{std::string(kAdmCloud), std::string(keys::kAuthorityKey)},
                               {std::string(kAdmLocalCloud), std::string(keys::kAuthorityKey)}}};
  CloudCaches caches_;
};

// ---- the guard -------------------------------------------------------------------------

enum class Py {
  agrees,   // ipaddress judges the host as we do
  differs,  // a deliberate difference, explained on the row
  name,     // ipaddress reads no address either: our answer comes from the name rules
  none,     // no host at all
};

struct GuardCase {
  std::string_view url;
  std::string_view host;  // what the guard judges (trailing dots gone, brackets gone)
  bool internal;
  Py py;
};

constexpr GuardCase kGuardCases[] = {
    // IPv4
    {"wss://8.8.8.8/v1/relay/x", "8.8.8.8", false, Py::agrees},
    {"wss://1.1.1.1:443/v1/relay/x", "1.1.1.1", false, Py::agrees},
    {"wss://127.0.0.1:9443/v1/relay/abc", "127.0.0.1", true, Py::agrees},
    {"wss://127.1.2.3/v1/relay/x", "127.1.2.3", true, Py::agrees},
    {"wss://0.1.2.3/v1/relay/x", "0.1.2.3", true, Py::agrees},
    {"wss://0.0.0.0/v1/relay/x", "0.0.0.0", true, Py::agrees},
    {"wss://10.1.2.3/v1/relay/x", "10.1.2.3", true, Py::agrees},
    {"wss://10.0.0.1./v1/relay/x", "10.0.0.1", true, Py::agrees},
    {"  wss://10.0.0.1/v1/relay/x  ", "10.0.0.1", true, Py::agrees},
    {"ws://10.0.0.1:80?x=1", "10.0.0.1", true, Py::agrees},
    {"wss://100.64.0.1/v1/relay/x", "100.64.0.1", true, Py::agrees},
    {"wss://100.127.255.255/v1/relay/x", "100.127.255.255", true, Py::agrees},
    {"wss://100.128.0.1/v1/relay/x", "100.128.0.1", false, Py::agrees},
    {"wss://172.16.0.1/v1/relay/x", "172.16.0.1", true, Py::agrees},
    {"wss://172.31.255.255/v1/relay/x", "172.31.255.255", true, Py::agrees},
    {"wss://172.32.0.1/v1/relay/x", "172.32.0.1", false, Py::agrees},
    {"wss://192.168.1.1/v1/relay/x", "192.168.1.1", true, Py::agrees},
    {"wss://169.254.1.1/v1/relay/x", "169.254.1.1", true, Py::agrees},
    {"wss://224.0.0.1/v1/relay/x", "224.0.0.1", true, Py::agrees},
    {"wss://239.255.255.250/v1/relay/x", "239.255.255.250", true, Py::agrees},
    {"wss://255.255.255.255/v1/relay/x", "255.255.255.255", true, Py::agrees},
    {"wss://192.0.2.10/v1/relay/x", "192.0.2.10", true, Py::agrees},
    {"wss://192.0.3.10/v1/relay/x", "192.0.3.10", false, Py::agrees},
    {"wss://198.18.0.1/v1/relay/x", "198.18.0.1", true, Py::agrees},
    {"wss://198.19.0.1/v1/relay/x", "198.19.0.1", true, Py::agrees},
    {"wss://198.20.0.1/v1/relay/x", "198.20.0.1", false, Py::agrees},
    {"wss://198.51.100.1/v1/relay/x", "198.51.100.1", true, Py::agrees},
    {"wss://203.0.113.9/v1/relay/x", "203.0.113.9", true, Py::agrees},
    // 240/4 is reserved and routed nowhere, so a dial there fails by itself; only the
    // broadcast address in it is refused.
    {"wss://240.0.0.1/v1/relay/x", "240.0.0.1", false, Py::differs},
    // 192.0.0.0/24 (protocol assignments) is not in our list.
    {"wss://192.0.0.1/v1/relay/x", "192.0.0.1", false, Py::differs},
    // Forms the standard address parser does not read are names: the dial-time guard
    // judges what the resolver makes of them.
    {"wss://127.1/v1/relay/x", "127.1", false, Py::name},
    {"wss://2130706433/v1/relay/x", "2130706433", false, Py::name},
    {"wss://010.0.0.1/v1/relay/x", "010.0.0.1", false, Py::name},
    // IPv6
    {"wss://[::1]/v1/relay/x", "::1", true, Py::agrees},
    {"wss://[::]:443/v1/relay/x", "::", true, Py::agrees},
    {"wss://[::ffff:10.0.0.5]/v1/relay/x", "::ffff:10.0.0.5", true, Py::agrees},
    {"wss://[::FFFF:127.0.0.1]:8443/v1/relay/x", "::ffff:127.0.0.1", true, Py::agrees},
    {"wss://[::ffff:8.8.8.8]/v1/relay/x", "::ffff:8.8.8.8", false, Py::agrees},
    {"wss://[::ffff:240.0.0.1]/v1/relay/x", "::ffff:240.0.0.1", false, Py::differs},  // as 240/4 above
    // The deprecated IPv4-compatible form: some stacks still carry it as IPv4.
    {"wss://[::1.2.3.4]/v1/relay/x", "::1.2.3.4", true, Py::differs},
    {"wss://[ff02::1]/v1/relay/x", "ff02::1", true, Py::agrees},
    {"wss://[fe80::1]/v1/relay/x", "fe80::1", true, Py::agrees},
    {"wss://[FEBF::1]/v1/relay/x", "febf::1", true, Py::agrees},
    {"wss://[fec0::1]/v1/relay/x", "fec0::1", false, Py::agrees},
    {"wss://[fc00::1]/v1/relay/x", "fc00::1", true, Py::agrees},
    {"wss://[fd12:3456::1]:9000/v1/relay/x", "fd12:3456::1", true, Py::agrees},
    {"wss://[2606:4700::1111]:443/v1/relay/x", "2606:4700::1111", false, Py::agrees},
    // The documentation prefix is not in our list (nothing routes it anyway).
    {"wss://[2001:db8::1]/v1/relay/x", "2001:db8::1", false, Py::differs},
    // Unbracketed IPv6: the host is what precedes the first colon.
    {"wss://::1/v1/relay/x", "", true, Py::none},
    {"wss://fe80::1/v1/relay/x", "fe80", false, Py::name},
    // Names
    {"wss://LOCALHOST./v1/relay/x", "localhost", true, Py::name},
    {"wss://relay.localhost/v1/relay/x", "relay.localhost", true, Py::name},
    {"wss://printer.LOCAL:443/v1/relay/x", "printer.local", true, Py::name},
    {"wss://db.internal./v1/relay/x", "db.internal", true, Py::name},
    {"wss://.local/v1/relay/x", ".local", true, Py::name},
    {"wss://notlocalhost.example/v1/relay/x", "notlocalhost.example", false, Py::name},
    {"wss://localhost.example.net/v1/relay/x", "localhost.example.net", false, Py::name},
    {"wss://Relay.Example.COM./v1/relay/x", "relay.example.com", false, Py::name},
    // Nothing to judge
    {"wss://", "", true, Py::none},
    {"wss://:443/v1/relay/x", "", true, Py::none},
    {"wss://.../v1/relay/x", "", true, Py::none},
};

/// What Python's ipaddress module says of each host ("name", "internal", "global").
std::vector<std::string> python_verdicts(const std::vector<std::string>& hosts) {
  std::vector<std::string> argv{"/usr/bin/python3", test::source_dir() + "/tests/remote/cloud/address_verdicts.py"};
  argv.insert(argv.end(), hosts.begin(), hosts.end());
  const auto out = test::run_program(argv, std::chrono::seconds(60));
  EXPECT_TRUE(out && out->exit_code == 0) << "python3 did not run the verdict script";
  std::vector<std::string> lines;
  if (!out) return lines;
  std::istringstream in(out->out);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST_F(RelayAdmission, GuardTableAgreesWithPythonsIpaddressApartFromOurDeliberateDifferences) {
  std::vector<std::string> hosts;
  for (const auto& c : kGuardCases) {
    if (c.py != Py::none) hosts.emplace_back(c.host);
  }
  const auto verdicts = python_verdicts(hosts);
  ASSERT_EQ(verdicts.size(), hosts.size());
  std::size_t i = 0;
  for (const auto& c : kGuardCases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(is_ssrf_internal_ws_target(c.url), c.internal);
    // No self-hosted relay is configured, so the self-hosted form lifts nothing.
    EXPECT_EQ(is_ssrf_internal_ws_target(c.url, caches_.self_hosted_authorities), c.internal);
    if (c.py == Py::none) continue;
    const std::string& python = verdicts[i++];
    switch (c.py) {
      case Py::agrees:
        EXPECT_EQ(python, c.internal ? "internal" : "global");
        break;
      case Py::differs:
        EXPECT_EQ(python, c.internal ? "global" : "internal");
        break;
      case Py::name:
        EXPECT_EQ(python, "name");
        break;
      case Py::none:
        break;
    }
  }
}

TEST_F(RelayAdmission, LocalDevelopmentCloudIsDecidedByTheParsedHost) {
  const struct {
    std::string_view base;
    bool local;
  } cases[] = {
      {"http://127.0.0.1:8080", true},
      {" https://LOCALHOST:8443/ ", true},
      {"http://localhost", true},
      {"https://[::1]:9000/api", true},
      {"http://[0:0::1]", true},
      {"https://localhost.example.net", false},
      {"https://api.example.com/127.0.0.1", false},
      {"https://127.0.0.1.example.com", false},
      {"https://user@example.com?h=localhost", false},
      {"http://localhost@example.com", false},
      {"http://user@localhost:8080", true},
      {"https://[::1", false},
      {"https://[::1]x", false},
      {"http://127.0.0.2", false},
      {"https://[::2]", false},
      {"https://10.0.0.1", false},
      {"localhost:8080", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base);
    EXPECT_EQ(is_local_development_cloud(c.base), c.local);
  }
}

// ---- admission -------------------------------------------------------------------------

TEST_F(RelayAdmission, AdmissionTable) {
  const std::string r1 = "wss://relay1.example.test/v1/relay/s1";
  const auto good = adm_cert("wss://relay1.example.test/v1/relay");
  const struct {
    std::string_view label;
    std::string_view base;
    std::string url;
    bool self_hosted;
    std::optional<pc::OfficialRelayNodeCert> cert;
    bool local;
    bool admit;
  } cases[] = {
      {"no certificate and nothing cached", kAdmCloud, r1, false, std::nullopt, false, false},
      {"certificate for this host", kAdmCloud, r1, false, good, false, true},
      {"certificate naming the host in capitals", kAdmCloud, r1, false,
       adm_cert("wss://RELAY1.example.test/v1/relay"), false, true},
      {"white space around the relay URL", kAdmCloud, "  " + r1 + "\t", false, good, false, true},
      {"query right after the relay path", kAdmCloud, "wss://relay1.example.test/v1/relay/?t=1", false, good, false,
       true},
      {"certificate for another host", kAdmCloud, r1, false, adm_cert("wss://relay2.example.test/v1/relay"), false,
       false},
      {"certificate for another port", kAdmCloud, r1, false, adm_cert("wss://relay1.example.test:8443/v1/relay"),
       false, false},
      {"expired certificate", kAdmCloud, r1, false, adm_cert(good.ws_url, keys::kAuthoritySeed, Validity::expired),
       false, false},
      {"certificate not valid yet", kAdmCloud, r1, false, adm_cert(good.ws_url, keys::kAuthoritySeed, Validity::not_yet),
       false, false},
      {"certificate signed by another key", kAdmCloud, r1, false, adm_cert(good.ws_url, kOtherSeed), false, false},
      {"certificate altered after signing", kAdmCloud, "wss://evil.example.test/v1/relay/s1", false,
       [&] {
         auto c = good;
         c.ws_url = "wss://evil.example.test/v1/relay";
         return c;
       }(),
       false, false},
      {"the cloud's own host", kAdmCloud, "wss://cloud-a.example.test/v1/relay/s1", false, std::nullopt, false, true},
      {"the cloud's own host in capitals", kAdmCloud, "wss://CLOUD-A.Example.test/v1/relay/s1", false, std::nullopt,
       false, true},
      {"the cloud's host on another port", kAdmCloud, "wss://cloud-a.example.test:8443/v1/relay/s1", false,
       std::nullopt, false, false},
      {"cloud without a key: a well-signed certificate verifies under nothing", kAdmKeylessCloud, r1, false, good,
       false, false},
      {"cloud without a key: its own host", kAdmKeylessCloud, "wss://cloud-n.example.test/v1/relay/s1", false,
       std::nullopt, false, true},
      {"self-hosted by the message's word", kAdmCloud, r1, true, std::nullopt, false, false},
      {"self-hosted by the message's word, with a certificate", kAdmCloud, r1, true, good, false, false},
      {"self-hosted on a private address", kAdmCloud, "wss://192.168.1.20:9000/v1/relay/s1", true, std::nullopt,
       false, false},
      {"internal address with a matching certificate", kAdmCloud, "wss://10.0.0.5/v1/relay/s1", false,
       adm_cert("wss://10.0.0.5/v1/relay"), false, false},
      {"scheme in capitals", kAdmCloud, "WSS://relay1.example.test/v1/relay/s1", false, good, false, false},
      {"https scheme", kAdmCloud, "https://relay1.example.test/v1/relay/s1", false, good, false, false},
      {"no path", kAdmCloud, "wss://relay1.example.test", false, good, false, false},
      {"path of 9 characters", kAdmCloud, "wss://relay1.example.test/v1/relay", false, good, false, false},
      {"path under /v1/relays/", kAdmCloud, "wss://relay1.example.test/v1/relays/s1", false, good, false, false},
      // Local development lifts the guard, nothing else.
      {"local: loopback relay without a certificate", kAdmLocalCloud, "ws://127.0.0.1:9443/v1/relay/abc", false,
       std::nullopt, true, false},
      {"local: loopback relay with its certificate", kAdmLocalCloud, "ws://127.0.0.1:9443/v1/relay/abc", false,
       adm_cert("ws://127.0.0.1:9443/v1/relay"), true, true},
      {"local: certificate signed by another key", kAdmLocalCloud, "ws://127.0.0.1:9443/v1/relay/abc", false,
       adm_cert("ws://127.0.0.1:9443/v1/relay", kOtherSeed), true, false},
      {"local: self-hosted by the message's word", kAdmLocalCloud, "wss://127.0.0.1:9443/v1/relay/abc", true,
       std::nullopt, true, false},
      {"local: the cloud's own host", kAdmLocalCloud, "ws://127.0.0.1:8080/v1/relay/abc", false, std::nullopt, true,
       true},
      {"the local cloud's host while not in local development", kAdmLocalCloud, "ws://127.0.0.1:8080/v1/relay/abc",
       false, std::nullopt, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(is_relay_open_target_allowed(caches_, c.base, c.url, c.self_hosted, c.cert, c.local), c.admit);
  }
}

TEST_F(RelayAdmission, CachedCertificatesAdmitTheirHostsOnlyAndOnlyForTheirCloud) {
  const std::string r1 = "wss://relay1.example.test/v1/relay/s1";
  const std::string r2 = "wss://relay2.example.test/v1/relay/s1";
  const pc::OfficialRelayNodeCert certs[] = {adm_cert("wss://relay1.example.test/v1/relay"),
                                             adm_cert("wss://relay2.example.test/v1/relay", kOtherSeed)};
  caches_.official_relays.store(kAdmCloud, certs);
  EXPECT_TRUE(is_relay_open_target_allowed(caches_, kAdmCloud, r1, false, std::nullopt, false));
  // The foreign-signed one was never stored.
  EXPECT_FALSE(is_relay_open_target_allowed(caches_, kAdmCloud, r2, false, std::nullopt, false));
  EXPECT_FALSE(is_relay_open_target_allowed(caches_, kAdmCloud, "wss://relay3.example.test/v1/relay/s1", false,
                                            std::nullopt, false));
  // Another cloud's cache is not this one's.
  EXPECT_FALSE(is_relay_open_target_allowed(caches_, kAdmLocalCloud, r1, false, std::nullopt, false));
  // A certificate in the message is judged on its own: the cache does not rescue it.
  EXPECT_FALSE(
      is_relay_open_target_allowed(caches_, kAdmCloud, r1, false, adm_cert(certs[0].ws_url, kOtherSeed), false));
}

// ---- the dial ---------------------------------------------------------------------------

// The name dnsmasq answers with a LAN address, and one it answers with a global one.
constexpr std::string_view kRebindName = "rebind.relay.test";
constexpr std::string_view kPublicName = "public.relay.test";
constexpr std::string_view kRebindAddress = "10.20.0.1";
constexpr std::string_view kPublicAddress = "203.0.114.7";
constexpr const char* kDialChildVar = "TAVO_RELAY_DIAL_CHILD";

/// In the child (started inside the namespace with the namespace's resolver): dials each
/// "mark|url" of the variable through the WebSocket client, marking first when asked, and
/// prints "dial <url> ok" or "dial <url> err <text>" per URL.
void relay_dial_child(const std::string& request) {
  auto rt = Runtime::create(2, "tavo-dial-child");
  if (!rt) std::exit(3);
  std::istringstream in(request);
  const auto caches = std::make_shared<net::NetCaches>();
  for (std::string item; std::getline(in, item, ' ');) {
    const bool mark = item.starts_with("mark|");
    const std::string url = item.substr(item.find('|') + 1);
    if (mark) caches->public_relays.mark(url, std::chrono::steady_clock::now());
    std::promise<std::string> done;
    boost::asio::co_spawn(
        boost::asio::make_strand((*rt)->executor()),
        [](std::string u, std::shared_ptr<net::NetCaches> caches, std::promise<std::string>& p)
            -> boost::asio::awaitable<void> {
          ws::WsClientOptions o;
          o.dial_timeout = std::chrono::seconds(10);
          o.dial.caches = std::move(caches);
          auto r = co_await ws::client_ws_connect(u, "/", tavo::test::test_peer_role(), o);
          p.set_value(r ? "ok" : "err " + r.error().message);
        }(url, caches, done),
        boost::asio::detached);
    std::printf("dial %s %s\n", url.c_str(), done.get_future().get().c_str());
    std::fflush(stdout);
  }
  rt->reset();
  std::exit(0);
}

// Runs before main, so the child never starts the tests.
const bool g_relay_dial_child = [] {
  if (const char* request = std::getenv(kDialChildVar)) relay_dial_child(request);
  return false;
}();

/// "/etc/netns/<ns>/resolv.conf", which `ip netns exec` puts in place of the machine's.
class NetnsResolvConf {
 public:
  NetnsResolvConf(const std::string& ns, std::string_view content) : dir_(std::filesystem::path("/etc/netns") / ns) {
    // Folders left by a test process that died, whose namespace is gone.
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/etc/netns", ec)) {
      const std::string name = e.path().filename().string();
      if (name.starts_with("tvns") && !std::filesystem::exists(std::filesystem::path("/run/netns") / name)) {
        std::filesystem::remove_all(e.path(), ec);
      }
    }
    test::put_file(dir_ / "resolv.conf", content);
  }
  ~NetnsResolvConf() {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  NetnsResolvConf(const NetnsResolvConf&) = delete;
  NetnsResolvConf& operator=(const NetnsResolvConf&) = delete;

 private:
  std::filesystem::path dir_;
};

TEST_F(RelayAdmission, AnAdmittedNameThatResolvesIntoTheLanIsRefusedWhenDialled) {
  if (!std::filesystem::exists("/usr/sbin/dnsmasq")) GTEST_SKIP() << "dnsmasq is not installed (scripts/setup)";
  TAVO_NETNS_OR_SKIP(ns, "dns");
  for (const auto address : {kRebindAddress, kPublicAddress}) {
    ASSERT_EQ(ns->ip({"addr", "add", std::string(address) + "/32", "dev", "lo"}), "");
  }
  test::TempDir dir{"tavo-relay-dial"};
  test::ChildProcess dnsmasq(
      ns->command({"/usr/sbin/dnsmasq", "--keep-in-foreground", "--conf-file=/dev/null", "--no-resolv", "--no-hosts",
                   "--no-poll", "--user=root", "--pid-file=", "--listen-address=127.0.0.1", "--bind-interfaces",
                   "--address=/" + std::string(kRebindName) + "/" + std::string(kRebindAddress),
                   "--address=/" + std::string(kPublicName) + "/" + std::string(kPublicAddress)}),
      {}, (dir.path() / "dnsmasq.txt").string());
  ASSERT_TRUE(dnsmasq.started());
  NetnsResolvConf resolv(ns->name(), "nameserver 127.0.0.1\noptions timeout:2 attempts:2\n");
  // dnsmasq answers once the system resolver inside the namespace finds the name.
  bool answering = false;
  for (int i = 0; i < 100 && !answering; ++i) {
    answering = ns->exec({"/usr/bin/getent", "ahostsv4", std::string(kRebindName)}).first == 0;
    if (!answering) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(answering) << test::slurp(dir.path() / "dnsmasq.txt");

  std::unique_ptr<RecordingListener> marked, unmarked, global;
  ns->run_in([&] {
    marked = std::make_unique<RecordingListener>(std::string(kRebindAddress), RecordingListener::ws_upgrade);
    unmarked = std::make_unique<RecordingListener>(std::string(kRebindAddress), RecordingListener::ws_upgrade);
    global = std::make_unique<RecordingListener>(std::string(kPublicAddress), RecordingListener::ws_upgrade);
  });
  ASSERT_TRUE(marked->ok() && unmarked->ok() && global->ok());
  const auto url = [](std::string_view name, std::uint16_t port, std::string_view sid) {
    return "ws://" + std::string(name) + ":" + std::to_string(port) + "/v1/relay/" + std::string(sid);
  };
  const std::string rebind_url = url(kRebindName, marked->port(), "s1");
  const std::string unmarked_url = url(kRebindName, unmarked->port(), "s2");
  const std::string global_url = url(kPublicName, global->port(), "s3");

  // The name is admitted: its certificate verifies, and nothing at admission looks it up.
  const auto cert = adm_cert(url(kRebindName, marked->port(), ""));
  ASSERT_TRUE(is_relay_open_target_allowed(caches_, kAdmCloud, rebind_url, false, cert, false));

  test::ChildProcess child(ns->command({std::filesystem::read_symlink("/proc/self/exe").string(),
                                        "--gtest_filter=NoSuchTest"}),
                           {std::string(kDialChildVar) + "=mark|" + rebind_url + " plain|" + unmarked_url +
                            " mark|" + global_url},
                           (dir.path() / "child.txt").string());
  ASSERT_TRUE(child.started());
  const auto out = child.read_all(std::chrono::seconds(120));
  ASSERT_TRUE(out) << test::slurp(dir.path() / "child.txt");
  EXPECT_NE(out->find("dial " + rebind_url + " err blocked non-global DNS resolution for public relay"),
            std::string::npos)
      << *out;
  EXPECT_TRUE(marked->requests().empty());
  // The same name unmarked reaches the LAN address (dnsmasq's answer was used), and a
  // marked name with a global answer is dialled.
  EXPECT_NE(out->find("dial " + unmarked_url + " ok"), std::string::npos) << *out;
  EXPECT_FALSE(unmarked->requests().empty());
  EXPECT_NE(out->find("dial " + global_url + " ok"), std::string::npos) << *out;
  EXPECT_FALSE(global->requests().empty());
}

}  // namespace
}  // namespace tavo::remote::cloud
