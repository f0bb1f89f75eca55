// The test cloud's signalling socket against sessions spoken by Debian's python3-websockets:
// the wire forms of registration, heartbeats, directory changes, punch and relay routing,
// refusals and the frame limit, and the misbehaviour a test can ask for.
#include <gtest/gtest.h>

#include <cstdlib>

#include "base/time.hpp"
#include "proto/cloud/read_cloud.hpp"
#include "proto/cloud/relay_session.hpp"
#include "proto/cloud/signal_envelope.hpp"
#include "support/child_process.hpp"
#include "support/temp_dir.hpp"
#include "support/test_cloud/control.hpp"
#include "support/test_cloud/curl_peer.hpp"
#include "support/test_cloud/test_cloud.hpp"
#include "support/test_relay/test_relay.hpp"

namespace tavo::test {
namespace {

namespace pc = proto::cloud;
using namespace std::chrono_literals;

constexpr const char* kPython = "/usr/bin/python3";
constexpr const char* kEmail = "ada@example.test";

// Gives the wire text of one message; the tests pass it to the peer script as a single
// command-line argument.
std::string frame(pc::SignalMessage m) {
  std::string out;
  pc::SignalEnvelope::write(pc::SignalEnvelope{std::move(m)}, out);
  return out;
}

// The message of a "NAME GOT <text>" line, read as T.
template <class T>
T got(const std::string& line, const std::string& name) {
  // The text after the prefix is the envelope itself: for the name "h" the prefix is "h GOT ", and
  // what starts at its sixth character is parsed. Failures here are non-fatal because the function
  // has to return a value, so after a bad line the caller goes on with a default T and its own
  // expectations fail as well.
  const std::string prefix = name + " GOT ";
  EXPECT_TRUE(line.starts_with(prefix)) << line;
  if (!line.starts_with(prefix)) return T{};
  auto e = pc::SignalEnvelope::deserialize(line.substr(prefix.size()));
  // The streamed error text is only evaluated when the expectation fails, so a good result is
  // never asked for its error.
  EXPECT_TRUE(e) << e.error();
  if (!e || !std::holds_alternative<T>(e->message)) {
    ADD_FAILURE() << "another message: " << line;
    return T{};
  }
  return std::get<T>(e->message);
}

// Builds the registration of a Linux desktop. The display name follows from the id, "Desk host-1"
// for "host-1", which keeps it distinct from the account's name "Ada" that the cloud answers with.
pc::MeshDeviceRegistration registration(std::string device_id, std::uint16_t trp_port,
                                        std::vector<std::string> lan) {
  pc::MeshDeviceRegistration r;
  r.device_id = std::move(device_id);
  // Reads the id back from the member, because the parameter was moved from on the line above.
  r.display_name = "Desk " + r.device_id;
  r.os_platform = "linux";
  r.node_kind = proto::records::RemoteNodeKind::LinuxDesktop;
  r.trp_port = trp_port;
  r.lan_addrs = std::move(lan);
  return r;
}

// Finds a device in a directory. The pointer goes into the list passed in, so that list has to
// outlive it; a device that is not listed gives null, which callers check before they look at a
// field.
const pc::MeshNodeSummary* node(const pc::MeshNodeList& nodes, std::string_view device_id) {
  for (const auto& n : nodes.entries)
    if (n.device_id == device_id) return &n;
  return nullptr;
}

// Gives each test a fresh cloud with two accounts and four signed-in devices, and runs the Python
// peer against it. A peer is driven by a flat list of steps, and each step prints one line, which
// is why the tests address the output by index. Tests that must act while sessions are open start
// the process themselves and read line by line; the others let `peer` run it to its end.
class SignalPeers : public ::testing::Test {
 protected:
  void SetUp() override {
    // The import is tried in a process of its own, so a missing interpreter and a missing module
    // end up in the same branch.
    const auto probe = run_program({kPython, "-c", "import websockets"}, 20s);
    if (!probe || probe->exit_code != 0) {
      // On a CI machine a missing module is a failure, so that these tests cannot drop out
      // unnoticed; elsewhere they are skipped. Both macros return from SetUp, and gtest then does
      // not run the test body.
      if (std::getenv("CI") != nullptr) FAIL() << "python3-websockets is installed by scripts/setup";
      GTEST_SKIP() << "python3-websockets is not installed";
    }
    cloud_.add_account(kEmail, "password1", "Ada");
    cloud_.add_account("other@example.test", "password2", "Other");
    // Later tests compare this policy as text, key order and spacing included, so a change here
    // has to be made in their expectations too. The three devices signed in below are as many as
    // the policy names.
    cloud_.set_policy(kEmail, R"({"max_devices":3,"plan":"signal"})");
    host_ = cloud_.sign_in_device(kEmail, {"host-1", "Host one"}).access_token;
    second_ = cloud_.sign_in_device(kEmail, {"host-2", "Host two"}).access_token;
    controller_ = cloud_.sign_in_device(kEmail, {"ctl-1", "Laptop"}).access_token;
    stranger_ = cloud_.sign_in_device("other@example.test", {"far-1", "Far"}).access_token;
    // The peer reads the root certificate from a file, so it is written before any step can open a
    // TLS connection.
    put_file(dir_.path() / "ca.pem", cloud_.ca_pem());
  }

  // The port is picked by the system when the cloud starts, so the address can only be put
  // together at run time.
  std::string url() const { return "wss://127.0.0.1:" + std::to_string(cloud_.https_port()) + "/v1/signal"; }
  std::string plain_url() const { return "ws://127.0.0.1:" + std::to_string(cloud_.plain_port()) + "/v1/signal"; }

  // Runs a peer script to its end and returns its output lines. Trouble is reported in the lines
  // themselves: a run that gave no result becomes one line saying so, and a non-zero exit adds a
  // last "exit N" line. Either one upsets the line count that callers assert first, and the
  // printed list then shows the cause.
  std::vector<std::string> peer(const std::string& script, const std::vector<std::string>& steps,
                                const std::string& ca) {
    std::vector<std::string> argv = {kPython, source_dir() + "/tests/support/" + script, ca};
    argv.insert(argv.end(), steps.begin(), steps.end());
    // The limit bounds the whole script, so it has to exceed the time its steps may spend waiting,
    // not just that of one step.
    const auto out = run_program(argv, 150s, (dir_.path() / "peer.err").string());
    if (!out) return {"peer did not end"};
    auto lines = test::output_lines(out->out);
    if (out->exit_code != 0) lines.push_back("exit " + std::to_string(out->exit_code));
    return lines;
  }

  std::vector<std::string> signal_peer(const std::vector<std::string>& steps) {
    return peer("test_cloud/signal_peer.py", steps, (dir_.path() / "ca.pem").string());
  }

  // Token and registration are passed separately, so that a test can pair one device's token with
  // another device's id.
  std::string register_frame(const std::string& token, const pc::MeshDeviceRegistration& r) {
    return frame(pc::sig::RegisterDevice{token, r});
  }

  TestCloud cloud_;
  TempDir dir_{"tavo-signal"};
  // Access tokens, filled in by SetUp: host-1, host-2 and ctl-1 of Ada's account, and far-1 of the
  // other account.
  std::string host_, second_, controller_, stranger_;
};

// Follows two devices of one account through registration and heartbeats, one over the TLS
// listener and one over the plain one, and checks that both listeners feed the same directory. The
// relay and the network profile are set before a session opens, because the registration reply is
// expected to carry both.
TEST_F(SignalPeers, RegistrationHeartbeatsAndDirectoryChangesReachTheAccount) {
  TestRelay relay;
  cloud_.attach_relay(relay);
  proto::records::DynamicNetworkProfile profile;
  profile.revision = 7;
  cloud_.set_network_profile(profile);
  std::vector<proto::records::RemoteTargetSummary> targets(1);
  targets[0].id = "screen-0";
  targets[0].name = "Screen 0";
  targets[0].status = "ready";

  // The first heartbeat of host-1 brings targets but no addresses, and that of host-2 brings
  // addresses but no targets, so each directory change can be traced to one kind of news.
  const auto out = signal_peer({
      "open", "h", url(),                                                          //
      "send", "h", register_frame(host_, registration("host-1", 7000, {"192.168.1.5:7000"})),
      "expect", "h", "registered", "10",                                           //
      "ping", "h",                                                                 //
      "send", "h", frame(pc::sig::Heartbeat{"host-1", targets, {}, {}}),          //
      "expect", "h", "heartbeat_ack", "10",                                       //
      "expect", "h", "directory_snapshot", "10",                                  //
      "open", "s", plain_url(),                                                    //
      "send", "s", register_frame(second_, registration("host-2", 0, {})),        //
      "expect", "s", "registered", "10",                                          //
      "expect", "h", "directory_snapshot", "10",                                  //
      "send", "s", frame(pc::sig::Heartbeat{"host-2", {}, {"10.0.0.9:1"}, {"203.0.113.9:1"}}),
      "expect", "h", "directory_snapshot", "10",                                  //
  });
  // One line per step: 0 to 6 belong to the first device up to its own snapshot, 7 to 9 are the
  // second device's registration, and 10 and 12 are the snapshots that the first device gets
  // because of the second.
  ASSERT_EQ(out.size(), 13u) << ::testing::PrintToString(out);

  const auto reg = got<pc::sig::Registered>(out[2], "h");
  EXPECT_EQ(reg.device_id, "host-1");
  // The policy comes back exactly as the text that SetUp stored.
  EXPECT_EQ(reg.policy.text(), R"({"max_devices":3,"plan":"signal"})");
  // This is the account's name, not the "Desk host-1" that the device registered with.
  EXPECT_EQ(reg.display_name, "Ada");
  ASSERT_TRUE(reg.network_profile);
  EXPECT_EQ(reg.network_profile->revision, 7u);
  // The directory in the reply already counts the device that is registering as online. host-2 is
  // listed too, but offline, because it has signed in and has not opened a session yet.
  const auto* self = node(reg.nodes, "host-1");
  ASSERT_NE(self, nullptr);
  EXPECT_TRUE(self->online);
  EXPECT_EQ(self->trp_port, 7000);
  EXPECT_EQ(self->lan_addrs, std::vector<std::string>{"192.168.1.5:7000"});
  ASSERT_NE(node(reg.nodes, "host-2"), nullptr);
  EXPECT_FALSE(node(reg.nodes, "host-2")->online);
  ASSERT_EQ(reg.relay_nodes.entries.size(), 1u);
  const auto& cert = reg.relay_nodes.entries[0];
  EXPECT_EQ(cert.ws_url, relay.base_url());
  // Checked at the present time as well as against the authority key, so a certificate outside its
  // validity would fail here too.
  EXPECT_TRUE(pc::OfficialRelayNodeCert::verify_with_authority_pubkey(cert, cloud_.authority_pubkey_hex(),
                                                                      static_cast<std::uint64_t>(now_epoch_ms())));

  EXPECT_EQ(out[3], "h PONG");
  const auto ack = got<pc::sig::HeartbeatAck>(out[5], "h");
  // The acknowledgement is made after the registration reply, so its clock may not lie behind a
  // last-seen time in that reply.
  EXPECT_GE(ack.server_time_ms, reg.nodes.entries[0].last_seen_ms);

  // The heartbeat's new targets, the second device's registration, then its heartbeat
  // with addresses, each reach the first device.
  const auto retargeted = got<pc::sig::DirectorySnapshot>(out[6], "h");
  ASSERT_NE(node(retargeted.nodes, "host-1"), nullptr);
  EXPECT_EQ(node(retargeted.nodes, "host-1")->targets, targets);
  // The heartbeat had empty address lists, and the address from the registration is still there:
  // an empty list does not erase what is known.
  EXPECT_EQ(node(retargeted.nodes, "host-1")->lan_addrs, std::vector<std::string>{"192.168.1.5:7000"});
  const auto joined = got<pc::sig::DirectorySnapshot>(out[10], "h");
  ASSERT_NE(node(joined.nodes, "host-2"), nullptr);
  EXPECT_TRUE(node(joined.nodes, "host-2")->online);
  const auto moved = got<pc::sig::DirectorySnapshot>(out[12], "h");
  ASSERT_NE(node(moved.nodes, "host-2"), nullptr);
  EXPECT_EQ(node(moved.nodes, "host-2")->lan_addrs, std::vector<std::string>{"10.0.0.9:1"});
  EXPECT_EQ(node(moved.nodes, "host-2")->wan_addrs, std::vector<std::string>{"203.0.113.9:1"});

  // What each device sent, in order, and its pings.
  const auto record = cloud_.signal_record("host-1");
  // Only the two messages are kept here. The ping between them is counted on its own and adds no
  // entry.
  ASSERT_EQ(record.messages.size(), 2u);
  EXPECT_TRUE(record.messages[0].starts_with(R"({"type":"register_device")")) << record.messages[0];
  EXPECT_TRUE(record.messages[1].starts_with(R"({"type":"heartbeat")")) << record.messages[1];
  EXPECT_EQ(record.pings, 1u);
  // Both sessions ended with the peer: the devices are offline again.
  for (const char* device : {"host-1", "host-2"}) {
    // Waits instead of checking once, because the peer process can be gone before the cloud's own
    // threads have noticed the end of its sessions.
    EXPECT_TRUE(cloud_.wait_for_signal(device, [](const SignalRecord& r) { return !r.connected; }, 20s)) << device;
  }
}

// Routes requests between a controller and a host that share an account. The host's device also
// holds a controller session, opened after its host session, so the test would fail if requests
// simply went to the latest session of the device.
TEST_F(SignalPeers, PunchAndBridgeRequestsGoToTheTargetAndAnswersComeBack) {
  const auto out = signal_peer({
      "open", "h", url(),                                                                  //
      "send", "h", register_frame(host_, registration("host-1", 7000, {})),              //
      "expect", "h", "registered", "10",                                                  //
      "open", "c", url(),                                                                  //
      "send", "c", frame(pc::sig::AuthenticateSession{controller_, "ctl-1"}),             //
      "expect", "c", "registered", "10",                                                  //
      // The host's device also opens a controller's session: offers still go to the host.
      "open", "hc", url(),                                                                 //
      "send", "hc", frame(pc::sig::AuthenticateSession{host_, "host-1"}),                 //
      "expect", "hc", "registered", "10",                                                 //
      "send", "c", frame(pc::sig::PunchHoleRequest{"host-1", "punch-7", {"198.51.100.4:5000", "udp://198.51.100.4:5001"}}),
      "expect", "h", "punch_hole_offer", "10",                                            //
      "send", "h", frame(pc::sig::PunchHoleReady{"ctl-1", "punch-7", {"203.0.113.1:7000"}}),
      "expect", "c", "punch_hole_ready", "10",                                            //
      "send", "c", frame(pc::sig::PunchHoleRequest{"host-2", "punch-8", {}}),             //
      "expect", "c", "error", "10",                                                       //
      "send", "c", frame(pc::sig::PunchHoleRequest{"far-1", "punch-9", {}}),              //
      "expect", "c", "error", "10",                                                       //
      "send", "c", frame(pc::sig::EphemeralSelfHostedBridge{"host-1", "bridge-1", "wss://relay.example.test/r/1", "tok"}),
      "expect", "h", "relay_open", "10",                                                  //
  });
  ASSERT_EQ(out.size(), 19u) << ::testing::PrintToString(out);
  const auto offer = got<pc::sig::PunchHoleOffer>(out[10], "h");
  EXPECT_EQ(offer, (pc::sig::PunchHoleOffer{"punch-7", "ctl-1", {"198.51.100.4:5000", "udp://198.51.100.4:5001"}}));
  const auto ready = got<pc::sig::PunchHoleReady>(out[12], "c");
  EXPECT_EQ(ready.session_id, "punch-7");
  EXPECT_EQ(ready.host_addrs, std::vector<std::string>{"203.0.113.1:7000"});
  // A device without a session and a device of another account are both offline.
  EXPECT_EQ(got<pc::sig::Error>(out[14], "c").code, "target_offline");
  EXPECT_EQ(got<pc::sig::Error>(out[16], "c").code, "target_offline");
  const auto open = got<pc::sig::RelayOpen>(out[18], "h");
  // For a self-hosted bridge the address and the token are the controller's own, handed on as
  // given, and no relay certificate comes with them.
  EXPECT_TRUE(open.is_self_hosted);
  EXPECT_FALSE(open.relay_cert);
  EXPECT_EQ(open.session_id, "bridge-1");
  EXPECT_EQ(open.relay_ws_url, "wss://relay.example.test/r/1");
  EXPECT_EQ(open.host_token, "tok");
  EXPECT_EQ(open.host_device_id, "host-1");
}

// Asks for a relay session over HTTP and follows it to all three places that have to agree: the
// ticket for the controller, the message to the host, and the relay itself, where the tokens are
// tried for real.
TEST_F(SignalPeers, RelaySessionRouteOpensTheHostSideWithACertificateAndTheRelayTakesExactlyItsTokens) {
  TestRelay relay;
  cloud_.attach_relay(relay);
  const std::string route = cloud_.base_url() + "/v1/mesh/relay/session";
  const auto out = signal_peer({
      "open", "h", url(),                                                       //
      "send", "h", register_frame(host_, registration("host-1", 7000, {})),   //
      "expect", "h", "registered", "10",                                       //
      "post", route, controller_, R"({"target_device_id":"host-1","official_only":true,"require_wss":true})",
      "expect", "h", "relay_open", "10",                                       //
      "post", route, controller_, R"({"target_device_id":"host-2","official_only":true,"require_wss":true})",
      "post", route, controller_, R"({"target_device_id":"far-1","official_only":true,"require_wss":true})",
  });
  ASSERT_EQ(out.size(), 7u) << ::testing::PrintToString(out);
  ASSERT_TRUE(out[3].starts_with("POST 200 ")) << out[3];
  // Skips the nine characters of "POST 200 " to reach the reply body.
  const auto ticket = pc::read_cloud_reply<pc::RelaySessionTicket>(out[3].substr(9));
  ASSERT_TRUE(ticket) << ticket.error();
  // The address is derived from the session id, so relay and ticket must mean the same session.
  EXPECT_EQ(ticket->relay_ws_url, relay.session_url(ticket->session_id));
  EXPECT_EQ(ticket->policy.text(), R"({"max_devices":3,"plan":"signal"})");

  const auto open = got<pc::sig::RelayOpen>(out[4], "h");
  EXPECT_EQ(open.session_id, ticket->session_id);
  EXPECT_EQ(open.host_device_id, "host-1");
  EXPECT_EQ(open.relay_ws_url, ticket->relay_ws_url);
  EXPECT_EQ(open.host_token, ticket->host_token);
  EXPECT_EQ(open.policy.text(), ticket->policy.text());
  EXPECT_FALSE(open.is_self_hosted);
  ASSERT_TRUE(open.relay_cert);
  EXPECT_EQ(open.relay_cert->ws_url, relay.base_url());
  EXPECT_TRUE(pc::OfficialRelayNodeCert::verify_with_authority_pubkey(
      *open.relay_cert, cloud_.authority_pubkey_hex(), static_cast<std::uint64_t>(now_epoch_ms())));
  // The cloud has a second key, for endpoint directives. A relay certificate must not verify under
  // it, or the two keys could stand in for each other.
  EXPECT_FALSE(pc::OfficialRelayNodeCert::verify_with_authority_pubkey(
      *open.relay_cert, cloud_.endpoint_root_pubkey_hex(), static_cast<std::uint64_t>(now_epoch_ms())));

  // This route tells the two cases apart, 409 for a device of the account that is not connected
  // and 404 for a device of another account, whereas a punch request over the socket gets
  // "target_offline" for both.
  EXPECT_EQ(out[5], R"(POST 409 {"error":"target device is not currently connected to signaling gateway"})");
  EXPECT_EQ(out[6], R"(POST 404 {"error":"device not found"})");

  // The relay accepts the ticket's two tokens, each once, and nothing else.
  put_file(dir_.path() / "relay-ca.pem", relay.ca_pem());
  // The first join presents the controller's token in the host role. It comes before the proper
  // joins because the refusal must not use the token up: the last join needs the same token and
  // has to succeed with it.
  std::vector<std::string> argv = {kPython, source_dir() + "/tests/support/test_relay/relay_peer.py",
                                   std::to_string(relay.port()), (dir_.path() / "relay-ca.pem").string(),
                                   "open", "x", ticket->session_id, "host", ticket->controller_token,
                                   "open", "h", ticket->session_id, "host", ticket->host_token,
                                   "open", "c", ticket->session_id, "controller", ticket->controller_token};
  const auto joins = run_program(argv, 60s, (dir_.path() / "relay.err").string());
  ASSERT_TRUE(joins);
  const auto lines = test::output_lines(joins->out);
  // One status line per join, in the order of the arguments.
  ASSERT_EQ(lines.size(), 3u) << joins->out;
  EXPECT_TRUE(lines[0].starts_with("x STATUS 403")) << lines[0];
  EXPECT_TRUE(lines[1].starts_with("h STATUS 101")) << lines[1];
  EXPECT_TRUE(lines[2].starts_with("c STATUS 101")) << lines[2];
}

// Each case opens a session of its own, sends one first frame, and expects an error message
// followed by a regular close.
TEST_F(SignalPeers, RefusedCredentialsGetTheirCodeAndTheSessionCloses) {
  struct Case {
    std::string name;
    std::string first_frame;
    std::string code;
  };
  // The first and the last case fail on the token, once in a registration and once in a
  // controller's sign-in. The two between use host-1's good token for a device that the token may
  // not register.
  const std::vector<Case> cases = {
      {"unknown", register_frame("at_00000000000000000000000000000000", registration("host-1", 0, {})),
       "unauthorized"},
      {"foreign", register_frame(host_, registration("far-1", 0, {})), "register_denied"},
      {"unlisted", register_frame(host_, registration("nobody", 0, {})), "register_denied"},
      {"controller", frame(pc::sig::AuthenticateSession{"rt_nope", "ctl-1"}), "unauthorized"},
  };
  std::vector<std::string> steps;
  for (const auto& c : cases) {
    steps.insert(steps.end(), {"open", c.name, url(), "send", c.name, c.first_frame, "expect", c.name, "error", "10",
                               "closed", c.name, "10"});
  }
  const auto out = signal_peer(steps);
  ASSERT_EQ(out.size(), 4 * cases.size()) << ::testing::PrintToString(out);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(got<pc::sig::Error>(out[4 * i + 2], cases[i].name).code, cases[i].code);
    // 1000 is WebSocket's normal closure, so the refusal is carried by the error message and not
    // by the close code.
    EXPECT_EQ(out[4 * i + 3], cases[i].name + " CLOSED 1000");
  }
  // A refused registration must leave no session behind, neither for the device it named nor for
  // the owner of the token.
  EXPECT_FALSE(cloud_.signal_connected("far-1"));
  EXPECT_FALSE(cloud_.signal_connected("host-1"));
}

// Tries both sides of the limit on one session: 4194304 bytes are taken, 4194305 are not. The ping
// between them shows that the session is still alive after the first frame, so the close can only
// belong to the second.
TEST_F(SignalPeers, AFrameOverFourMebibytesClosesTheSessionAndOneOfExactlyThatSizeDoesNot) {
  const auto out = signal_peer({
      "open", "h", url(),                                                      //
      "send", "h", register_frame(host_, registration("host-1", 0, {})),     //
      "expect", "h", "registered", "10",                                      //
      "big", "h", std::to_string(4 * 1024 * 1024),                            //
      "ping", "h",                                                            //
      "big", "h", std::to_string(4 * 1024 * 1024 + 1),                        //
      "closed", "h", "20",                                                    //
  });
  ASSERT_EQ(out.size(), 7u) << ::testing::PrintToString(out);
  EXPECT_EQ(out[4], "h PONG");
  // 1009 is the close code for a message that is too big.
  EXPECT_EQ(out[6], "h CLOSED 1009");
}

// Queues four kinds of misbehaviour and opens four sessions one after the other. Each session
// takes the next entry, so the order of the queue has to match the order in which the peer opens
// o, b, f and s.
TEST_F(SignalPeers, HostileModesMisbehaveAsAsked) {
  cloud_.queue_signal_hostility(SignalHostility::OversizedFrame);
  cloud_.queue_signal_hostility(SignalHostility::BrokenFraming);
  cloud_.queue_signal_hostility(SignalHostility::Flood);
  cloud_.queue_signal_hostility(SignalHostility::Silence);
  // All four sessions register the same device with the same frame, so what differs between them
  // comes from the queued mode.
  const std::string reg = register_frame(host_, registration("host-1", 0, {}));
  // Started as a child process and read as it goes, because the test has to end the last session
  // while the script is still waiting in it.
  ChildProcess py({kPython, source_dir() + "/tests/support/test_cloud/signal_peer.py", (dir_.path() / "ca.pem").string(),
                   "open", "o", url(), "send", "o", reg, "expect", "o", "registered", "10", "next", "o", "20",  //
                   "open", "b", url(), "send", "b", reg, "expect", "b", "registered", "10", "next", "b", "20",  //
                   "open", "f", url(), "send", "f", reg, "expect", "f", "registered", "10", "next", "f", "20",
                   "next", "f", "20",                                                                       //
                   "open", "s", url(), "send", "s", reg, "expect", "s", "registered", "10", "pinged", "s", "60"},
                  {}, (dir_.path() / "hostile.err").string());
  std::vector<std::string> out;
  // Sessions o and b give four lines each, f gives five because it reads two frames, and s gives
  // four up to its ping: 17 in all. The line after those only comes once the session has been
  // dropped.
  for (std::size_t i = 0; i < 17; ++i) {
    auto line = py.read_line(30s);
    ASSERT_TRUE(line) << ::testing::PrintToString(out);
    out.push_back(*line);
  }
  ASSERT_EQ(out[16], "s PINGED") << ::testing::PrintToString(out);
  // The silent session's ping is out: the cloud ends that session, and what the peer hears
  // first is the end, no pong before it.
  ASSERT_TRUE(cloud_.drop_signal("host-1"));
  // A missing line is turned into text, so the comparison at the end fails readably and the
  // earlier sessions are still checked.
  out.push_back(py.read_line(30s).value_or("(nothing)"));
  // One byte over the four mebibytes that the cloud itself accepts. The peer sent no heartbeat, so
  // the acknowledgement is unasked for.
  EXPECT_TRUE(out[3].starts_with("o FRAME " + std::to_string(4 * 1024 * 1024 + 1) + " {\"type\":\"heartbeat_ack\""))
      << out[3].substr(0, 80);
  // The peer may see the connection go without a close code, or with 1002, protocol error. Both
  // are accepted, since the framing is already broken at that point.
  EXPECT_TRUE(out[7] == "b CLOSED none" || out[7] == "b CLOSED 1002") << out[7];
  // Two acknowledgements in a row without a heartbeat sent are taken as the sign of the flood.
  EXPECT_TRUE(out[11].starts_with("f FRAME ") && out[11].find("heartbeat_ack") != std::string::npos) << out[11];
  EXPECT_TRUE(out[12].starts_with("f FRAME ") && out[12].find("heartbeat_ack") != std::string::npos) << out[12];
  EXPECT_TRUE(out[15].starts_with("s GOT ")) << "the silent session was answered before it fell silent: " << out[15];
  EXPECT_EQ(out[17], "s CLOSED BEFORE PONG");
}

// Only the first connection meets the queued mode. The second is opened by the same script after
// the first has failed, and finds the queue empty.
TEST_F(SignalPeers, AnUpgradeLeftUnansweredNeverOpens) {
  cloud_.queue_signal_hostility(SignalHostility::NeverUpgrade);
  ChildProcess py({kPython, source_dir() + "/tests/support/test_cloud/signal_peer.py", (dir_.path() / "ca.pem").string(),
                   "open", "n", url(), "open", "y", url()},
                  {}, (dir_.path() / "upgrade.err").string());
  // Held unanswered until the cloud ends the connection: the open fails then, having had no
  // answer (not at its own 10 s bound), and the next connection opens.
  ASSERT_TRUE(cloud_.end_held_signal_upgrade(30s));
  // InvalidMessage is the websockets library's error for a handshake without a readable HTTP
  // answer; running into a timeout would be reported under another name.
  EXPECT_EQ(py.read_line(30s), "n FAIL InvalidMessage");
  EXPECT_EQ(py.read_line(30s), "y OPEN");
}

// Keeps one registered session open and lets three things reach it in turn: a push through the
// control handler, a push through the C++ interface, and the message caused by another device's
// sign-out request over HTTP.
TEST_F(SignalPeers, PushesOnDemandAndASignOutReachTheDevice) {
  const auto now = static_cast<std::uint64_t>(now_epoch_ms());
  // Issued one second ago and valid for another hour. The verification further down uses the same
  // `now`, so the result does not depend on how long the test takes.
  const auto directive = cloud_.sign_endpoint_directive("https://cloud-b.example.test", {}, now - 1000, now + 3'600'000);
  const std::string signout = cloud_.base_url() + "/v1/mesh/devices/host-1/signout";
  // A session that stays open while the cloud pushes.
  ChildProcess py({kPython, source_dir() + "/tests/support/test_cloud/signal_peer.py", (dir_.path() / "ca.pem").string(),
                   "open", "h", url(), "send", "h", register_frame(host_, registration("host-1", 0, {})),
                   "expect", "h", "registered", "10", "expect", "h", "policy_updated", "20", "expect", "h",
                   "cloud_endpoint_migrated", "20", "post", signout, controller_, R"({"caller_platform":"linux"})", "expect",
                   "h", "remote_account_sign_out", "20"},
                  {}, (dir_.path() / "push.err").string());
  // The replies are read one by one up to the registration, because a push needs a live session:
  // before that point the pushes below could find none.
  ASSERT_EQ(py.read_line(20s), "h OPEN");
  ASSERT_EQ(py.read_line(20s), "h SENT");
  const auto reg = py.read_line(20s);
  ASSERT_TRUE(reg && reg->starts_with("h GOT ")) << reg.value_or("");
  // One push through the control port's handler, as a test in another process sends it.
  EXPECT_EQ(control::handle(cloud_, "POST", "/signal/push",
                            R"({"device_id":"host-1","message":{"type":"policy_updated","payload":{"policy":{"x":1}}}})"),
            (std::pair<unsigned, std::string>{200, R"({"ok":true})"}));
  // Sent after the policy push, in the order in which the script expects the two.
  ASSERT_TRUE(cloud_.push_signal("host-1", pc::SignalEnvelope{pc::sig::CloudEndpointMigrated{directive}}));
  EXPECT_EQ(got<pc::sig::PolicyUpdated>(py.read_line(20s).value_or(""), "h").policy.text(), "{\"x\":1}");
  const auto migrated = got<pc::sig::CloudEndpointMigrated>(py.read_line(20s).value_or(""), "h");
  EXPECT_EQ(migrated.directive, directive);
  // Endpoint directives verify under the endpoint root key, not under the authority key that
  // vouches for relay certificates.
  EXPECT_TRUE(pc::SignedCloudEndpointDirective::verify_with_authority_pubkey(
      migrated.directive, cloud_.endpoint_root_pubkey_hex(), now, false));
  // The script prints the answer to its own request first and turns to the socket afterwards,
  // whichever of the two arrives sooner.
  EXPECT_EQ(py.read_line(20s), R"(POST 200 {"ok":true})");
  const auto out = got<pc::sig::RemoteAccountSignOut>(py.read_line(20s).value_or(""), "h");
  EXPECT_EQ(out.target_device_id, "host-1");
  // A device without a session makes the push report false instead of keeping the message for
  // later.
  EXPECT_FALSE(cloud_.push_signal("ghost", pc::SignalEnvelope{pc::sig::Error{"x", "y"}}));
}

// Opens one session in each account, changes the profile of one, and checks both the message that
// arrives and the one that must not.
TEST_F(SignalPeers, AProfileChangeReachesTheAccountsLiveSessionsOnly) {
  ChildProcess py({kPython, source_dir() + "/tests/support/test_cloud/signal_peer.py", (dir_.path() / "ca.pem").string(),
                   "open", "h", url(), "send", "h", register_frame(host_, registration("host-1", 0, {})), "expect", "h",
                   "registered", "10", "open", "s", url(), "send", "s", frame(pc::sig::AuthenticateSession{stranger_, "far-1"}),
                   "expect", "s", "registered", "10", "expect", "h", "profile_updated", "20", "next", "s", "20"},
                  {}, (dir_.path() / "profile.err").string());
  // Both sessions have to be registered before the profile changes, or the missing message at the
  // second would prove nothing.
  for (const char* line : {"h OPEN", "h SENT"}) ASSERT_EQ(py.read_line(20s), line);
  ASSERT_TRUE(py.read_line(20s).value_or("").starts_with("h GOT ")) << "h registered";
  for (const char* line : {"s OPEN", "s SENT"}) ASSERT_EQ(py.read_line(20s), line);
  ASSERT_TRUE(py.read_line(20s).value_or("").starts_with("s GOT ")) << "s registered";
  // Another device of the account changes the profile.
  CurlPeer curl{cloud_};
  // The change comes from ctl-1, which has no session of its own here; it is the account that
  // decides who is told.
  const auto put = curl.request("PUT", cloud_.base_url() + "/v1/auth/profile", R"({"display_name":"Ada L."})",
                                {"Authorization: Bearer " + controller_});
  ASSERT_EQ(put.status, 200u) << put.body;
  const auto pushed = got<pc::sig::ProfileUpdated>(py.read_line(20s).value_or(""), "h");
  EXPECT_EQ(pushed.display_name, "Ada L.");
  EXPECT_GT(pushed.updated_at_ms, 0u);
  // Another account's session hears nothing of it: the next thing it hears is what the
  // cloud sends it after the change went out.
  ASSERT_TRUE(cloud_.push_signal("far-1", pc::SignalEnvelope{pc::sig::Error{"after_profile", "x"}}));
  // Silence cannot be observed directly, so a marker is pushed after the change. Had the profile
  // message gone to this session as well, it would be the next frame in place of the marker.
  const auto next = py.read_line(20s).value_or("");
  EXPECT_TRUE(next.starts_with("s FRAME ") && next.find("\"error\"") != std::string::npos) << next;
}

// Fills the queue of a session whose peer holds still after registering, until a push is refused,
// and then expects the session itself to end.
TEST_F(SignalPeers, ASessionThatStopsReadingIsClosedOnceItsQueueIsFull) {
  ChildProcess py({kPython, source_dir() + "/tests/support/test_cloud/signal_peer.py", (dir_.path() / "ca.pem").string(),
                   "open", "h", url(), "send", "h", register_frame(host_, registration("host-1", 0, {})), "expect",
                   "h", "registered", "10", "hold", "120"},
                  {}, (dir_.path() / "hold.err").string());
  ASSERT_EQ(py.read_line(20s), "h OPEN");
  ASSERT_EQ(py.read_line(20s), "h SENT");
  const auto reg = py.read_line(20s);
  ASSERT_TRUE(reg && reg->starts_with("h GOT ")) << reg.value_or("");
  // One mebibyte of text per message, so that the buffers of the system, which take the first
  // messages, are soon full.
  const pc::SignalEnvelope filler{pc::sig::Error{"filler", std::string(1 << 20, 'x')}};
  bool refused = false;
  // The loop stops at the first refusal. Its bound of 256 messages, 256 MiB in total, only keeps
  // the test finite if no push is ever refused.
  for (int i = 0; i < 256 && !refused; ++i) refused = !cloud_.push_signal("host-1", filler);
  EXPECT_TRUE(refused);
  // The refusal and the end of the session are separate events, so the record is waited for.
  EXPECT_TRUE(cloud_.wait_for_signal("host-1", [](const SignalRecord& r) { return !r.connected; }, 30s));
}

}  // namespace
}  // namespace tavo::test
