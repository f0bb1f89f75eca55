// The test relay against legs spoken by Debian's python3-websockets: pairing, bytes both
// ways, lanes as sessions of their own, refusals, replays, third parties, the unpaired bound;
// the self-hosted mode's joins and its whoami route against curl; our own WebSocket legs
// through it, both ways at once.
#include <gtest/gtest.h>

#include <cstdlib>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include "base/runtime.hpp"
#include "proto/cloud/relay_session.hpp"
#include "remote/net/net_caches.hpp"
#include "remote/ws/client_connect.hpp"
#include "remote/ws/connection.hpp"
#include "support/child_process.hpp"
#include "support/peer_program.hpp"
#include "support/test_cloud/curl_peer.hpp"
#include "support/temp_dir.hpp"
#include "support/test_relay/test_relay.hpp"

namespace tavo::test {
namespace {

using namespace std::chrono_literals;

// The probe in SetUp and the peers run the same interpreter, so the probe answers for the one that
// matters.
constexpr const char* kPython = "/usr/bin/python3";

// Runs relay_peer.py as a separate process against a relay in this one. A test calls start()
// first, since the peer's arguments need the relay's port and its CA file, then issues tokens with
// allow(), and compares the peer's output lines and the relay's record with what it expects.
class RelayPeers : public ::testing::Test {
 protected:
  void SetUp() override {
    // Importing the module is the whole probe. A missing module skips the tests on a developer's
    // machine but fails them where CI is set, so that they cannot drop out of CI unnoticed.
    const auto probe = run_program({kPython, "-c", "import websockets"}, 20s);
    if (!probe || probe->exit_code != 0) {
      if (std::getenv("CI") != nullptr) FAIL() << "python3-websockets is installed by scripts/setup";
      GTEST_SKIP() << "python3-websockets is not installed";
    }
  }

  void start(TestRelayOptions options = {}) {
    relay_ = std::make_unique<TestRelay>(std::move(options));
    // Written before a peer starts, because the path goes on its command line.
    put_file(dir_.path() / "ca.pem", relay_->ca_pem());
  }

  std::vector<std::string> peer_argv(const std::vector<std::string>& steps) {
    // The script's path, the port and the CA file come first; the steps follow as a flat list of
    // words, each step taking as many as it needs.
    std::vector<std::string> argv = {kPython, source_dir() + "/tests/support/test_relay/relay_peer.py",
                                     std::to_string(relay_->port()), (dir_.path() / "ca.pem").string()};
    argv.insert(argv.end(), steps.begin(), steps.end());
    return argv;
  }

  // Runs the peer's steps to their end: its output lines.
  std::vector<std::string> peer(const std::vector<std::string>& steps) {
    // A run that gives no result becomes a single line of text, and a non-zero exit adds a line at
    // the end. Both then fail the tests' checks on the number of lines, with the reason in the
    // printed output.
    const auto out = run_program(peer_argv(steps), 120s, (dir_.path() / "peer.err").string());
    if (!out) return {"peer did not end"};
    auto lines = test::output_lines(out->out);
    if (out->exit_code != 0) lines.push_back("exit " + std::to_string(out->exit_code));
    return lines;
  }

  TempDir dir_{"tavo-test-relay"};
  std::unique_ptr<TestRelay> relay_;
};

TEST_F(RelayPeers, PairsOneHostAndOneControllerAndMovesBytesBothWays) {
  start();
  relay_->allow("s1", "host", "th1");
  relay_->allow("s1", "controller", "tc1");
  const auto out = peer({"open", "h", "s1", "host", "th1",         //
                         "open", "c", "s1", "controller", "tc1",   //
                         "send", "c", "300000", "1", "recv", "h", "300000", "1",  //
                         "send", "h", "200000", "2", "recv", "c", "200000", "2",  //
                         "close", "c", "eof", "h", "10"});
  // One line for each of the eight steps, in order, so out[3] and out[5] belong to the two recv
  // steps and out[7] to the eof.
  ASSERT_EQ(out.size(), 8u) << ::testing::PrintToString(out);
  const std::string caps_prefix = "h STATUS 101 CAPS ";
  ASSERT_TRUE(out[0].starts_with(caps_prefix)) << out[0];
  // The capabilities go through the product's reader and are compared as values, so the order of
  // the JSON fields does not matter.
  const auto caps = proto::records::read_relay_transport_capabilities(out[0].substr(caps_prefix.size()));
  ASSERT_TRUE(caps) << caps.error();
  EXPECT_EQ(*caps, *TestRelayOptions{}.caps);
  EXPECT_TRUE(out[1].starts_with("c STATUS 101 CAPS {")) << out[1];
  EXPECT_EQ(out[3], "h GOT 300000 SAME");
  EXPECT_EQ(out[5], "c GOT 200000 SAME");
  EXPECT_TRUE(out[7].starts_with("h EOF")) << out[7];  // the controller left: the host leg ends

  // The peer can see its EOF before the relay has noted the end of the session, so the record is
  // read after a wait.
  ASSERT_TRUE(relay_->wait_for([](const RelayRecord& r) { return r.session("s1") && r.session("s1")->ended; }, 20s));
  // `s` points into this copy of the record, which therefore has to outlive it.
  const auto rec = relay_->record();
  const auto* s = rec.session("s1");
  EXPECT_TRUE(s->paired);
  EXPECT_FALSE(s->unpaired_closed);
  // The frames as sent: a masked client frame (14 header bytes) and a server frame (10).
  EXPECT_EQ(s->controller_to_host, 300000u + 14u);
  // Payloads above 65535 bytes use the 8-byte length, so a header is 2 + 8 = 10 bytes, and the
  // client's 4-byte mask makes it 14. The sums are exact: a byte lost, repeated or added by the
  // relay would show.
  EXPECT_EQ(s->host_to_controller, 200000u + 10u);
  EXPECT_EQ(rec.accepted(), 2u);
  EXPECT_EQ(rec.refused(), 0u);
}

// Tokens are issued for "s2" alone, and the same two also open "s2__media_1". Each token is thus
// accepted once for each session it covers, not once overall.
TEST_F(RelayPeers, LaneSubStreamsAreSessionsOfTheirOwnAndEarlyBytesWaitForThePeer) {
  start();
  relay_->allow("s2", "host", "th2");
  relay_->allow("s2", "controller", "tc2");
  // The lane's controller comes first and speaks before its host is there.
  const auto out = peer({"open", "lc", "s2__media_1", "controller", "tc2",  //
                         "raw", "lc", "early bytes",                        //
                         "open", "h", "s2", "host", "th2",                  //
                         "open", "lh", "s2__media_1", "host", "th2",        //
                         "rawrecv", "lh", "early bytes",                    //
                         "raw", "lh", "back", "rawrecv", "lc", "back",      //
                         "eof", "h", "1"});
  // Compared as prefixes, because the capabilities after the brace are not the subject here. The
  // last line shows that the main host leg stays open while only its lane is paired.
  const std::vector<std::string> want = {"lc STATUS 101 CAPS {", "lc RAW", "h STATUS 101 CAPS {",
                                         "lh STATUS 101 CAPS {", "lh RAWGOT SAME", "lh RAW", "lc RAWGOT SAME",
                                         "h STILL OPEN"};
  ASSERT_EQ(out.size(), want.size()) << ::testing::PrintToString(out);
  for (std::size_t i = 0; i < want.size(); ++i) EXPECT_TRUE(out[i].starts_with(want[i])) << out[i];
  const auto rec = relay_->record();
  ASSERT_TRUE(rec.session("s2__media_1"));
  EXPECT_TRUE(rec.session("s2__media_1")->paired);
  // The raw steps send no WebSocket frame, so the counts are the bare text: 11 bytes for "early
  // bytes" and 4 for "back".
  EXPECT_EQ(rec.session("s2__media_1")->controller_to_host, 11u);
  EXPECT_EQ(rec.session("s2__media_1")->host_to_controller, 4u);
  ASSERT_TRUE(rec.session("s2"));
  EXPECT_FALSE(rec.session("s2")->paired);  // the lane's controller is not the session's
}

TEST_F(RelayPeers, RefusesJoinsWithoutATokenIssuedForThatSessionAndRole) {
  start();
  relay_->allow("s3", "host", "th3");
  relay_->allow("s3", "controller", "tc3");
  relay_->allow("other", "host", "tother");
  struct Case {
    std::vector<std::string> open;  // sid, role, token
    std::string want;
  };
  // The first five rows are well-formed joins with a token that does not fit: unknown, issued for
  // the other role, or issued for another session. "s3x__media" is a lane of "s3x", so a relay
  // that compared only the beginning of the name with "s3" would let it in. The other rows fail on
  // the role, an empty token or the path, and get a different status.
  const std::vector<Case> cases = {
      {{"s3", "host", "wrong"}, "STATUS 403 BODY token not issued for this session and role"},
      {{"s3", "host", "tc3"}, "STATUS 403 BODY token not issued for this session and role"},
      {{"s3", "controller", "th3"}, "STATUS 403 BODY token not issued for this session and role"},
      {{"s3", "host", "tother"}, "STATUS 403 BODY token not issued for this session and role"},
      {{"s3x__media", "host", "th3"}, "STATUS 403 BODY token not issued for this session and role"},
      {{"s3", "viewer", "th3"}, "STATUS 400 BODY unknown role"},
      {{"s3", "host", ""}, "STATUS 400 BODY missing token"},
      {{"", "host", "th3"}, "STATUS 404 BODY no relay session at this path"},
      {{"s3/more", "host", "th3"}, "STATUS 404 BODY no relay session at this path"},
  };
  for (const auto& c : cases) {
    // Each case runs in a peer process of its own, so no leg from an earlier case is still open.
    const auto out = peer({"open", "x", c.open[0], c.open[1], c.open[2]});
    ASSERT_EQ(out.size(), 1u) << ::testing::PrintToString(out);
    EXPECT_EQ(out[0], "x " + c.want) << c.open[0] << " " << c.open[1] << " " << c.open[2];
  }
  const auto rec = relay_->record();
  EXPECT_EQ(rec.accepted(), 0u);
  // The malformed joins, with 400 and 404, count as refused just like the 403s.
  EXPECT_EQ(rec.refused(), cases.size());
  EXPECT_EQ(rec.session("s3"), nullptr);  // refusals open no session
}

// Separates two reasons for a refusal. "again" and "third2" bring a used token and get 403;
// "third" brings a fresh one, so it passes the token check and fails with 409 on the occupied
// role. "late" shows that a token stays used after its session has ended.
TEST_F(RelayPeers, ARepeatedJoinIsRefusedAndAThirdPartyGetsNothing) {
  start();
  relay_->allow("s4", "host", "th4");
  relay_->allow("s4", "controller", "tc4");
  relay_->allow("s4", "controller", "tc4b");  // a second controller token for the same session
  const auto out = peer({"open", "h", "s4", "host", "th4",                //
                         "open", "c", "s4", "controller", "tc4",          //
                         "open", "again", "s4", "controller", "tc4",      // replay during the pair
                         "open", "third", "s4", "controller", "tc4b",     // the role is taken
                         "open", "third2", "s4", "host", "th4",           // replay of the host's
                         "raw", "c", "still paired", "rawrecv", "h", "still paired",  //
                         "close", "h", "eof", "c", "10",                   //
                         "open", "late", "s4", "host", "th4"});          // replay after the end
  const std::vector<std::string> want = {"h STATUS 101",
                                         "c STATUS 101",
                                         "again STATUS 403 BODY token already used",
                                         "third STATUS 409 BODY role already joined in this session",
                                         "third2 STATUS 403 BODY token already used",
                                         "c RAW",
                                         "h RAWGOT SAME",
                                         "h CLOSED",
                                         "c EOF",
                                         "late STATUS 403 BODY token already used"};
  ASSERT_EQ(out.size(), want.size()) << ::testing::PrintToString(out);
  for (std::size_t i = 0; i < want.size(); ++i) EXPECT_TRUE(out[i].starts_with(want[i])) << out[i];
  const auto rec = relay_->record();
  EXPECT_EQ(rec.accepted(), 2u);
  ASSERT_NE(rec.session("s4"), nullptr);
  // "still paired" is 12 bytes: the refused legs added nothing to the session's count.
  EXPECT_EQ(rec.session("s4")->controller_to_host, 12u);
}

// Checks back-pressure: the relay has to stop reading from the controller when the host does not
// drain its leg, instead of storing the rest. Small leg buffers keep what it may hold far below
// the 48 MB on offer, so a relay that stored everything would stand out clearly.
TEST_F(RelayPeers, AHostThatDoesNotReadHoldsItsControllerBack) {
  TestRelayOptions options;
  options.leg_buffer = 16 * 1024;
  start(options);
  relay_->allow("s6", "host", "th6");
  relay_->allow("s6", "controller", "tc6");
  constexpr std::uint64_t kOffered = 48'000'000;
  const auto go = dir_.path() / "go";
  // Started as a child, not through peer(), because the test has to watch the relay while the
  // script is still running. The waitfile step holds the host's reading back until the file `go`
  // exists.
  ChildProcess p(peer_argv({"open", "h", "s6", "host", "th6", "open", "c", "s6", "controller", "tc6",  //
                            "send", "c", std::to_string(kOffered), "6",                              //
                            "waitfile", go.string(), "recv", "h", std::to_string(kOffered), "6"}),
                 {}, (dir_.path() / "peer.err").string());
  // Reading these lines first makes sure that the session exists before the loop below looks it
  // up.
  for (const char* want : {"h STATUS 101", "c STATUS 101", "c SENDING"}) {
    const auto line = p.read_line(60s);
    ASSERT_TRUE(line && line->starts_with(want)) << line.value_or("(no line)");
  }
  // The host reads nothing: what the relay forwards stops growing once the buffers on the
  // way are full, far short of what the controller offers.
  std::uint64_t forwarded = 0;
  // Ten equal readings in a row, 100 ms apart, count as stalled, which is about a second without
  // progress. A change sets the count back to 0, and so does a reading of 0, so the wait before
  // the first byte is not taken for a stall. 600 rounds bound the loop at about a minute.
  for (int stable = 0, i = 0; stable < 10 && i < 600; ++i) {
    std::this_thread::sleep_for(100ms);
    const auto now = relay_->record().session("s6")->controller_to_host;
    stable = now == forwarded && now > 0 ? stable + 1 : 0;
    forwarded = now;
  }
  EXPECT_GT(forwarded, 0u);
  EXPECT_LT(forwarded, kOffered / 2);
  // Creating the file lets the host start reading. Everything held back then has to arrive, so the
  // stall lost no data.
  put_file(go, "");
  const auto go_line = p.read_line(60s);
  EXPECT_EQ(go_line.value_or(""), "GO");
  const auto got = p.read_line(120s);
  EXPECT_EQ(got.value_or("(no line)"), "h GOT " + std::to_string(kOffered) + " SAME");
  // The whole payload plus one 14-byte header: the message went through as a single masked frame.
  EXPECT_EQ(relay_->record().session("s6")->controller_to_host, kOffered + 14u);
}

TEST_F(RelayPeers, ALegLeftUnpairedIsClosedAfterItsBound) {
  TestRelayOptions options;
  options.unpaired_limit = 1s;
  start(options);
  relay_->allow("s5", "host", "th5");
  relay_->allow("s5", "controller", "tc5");
  const auto out = peer({"open", "h", "s5", "host", "th5", "eof", "h", "60"});
  ASSERT_EQ(out.size(), 2u) << ::testing::PrintToString(out);
  ASSERT_TRUE(out[1].starts_with("h EOF ")) << out[1];
  // Parses the time that follows the six characters "h EOF ". Half of the one-second bound is
  // enough to tell a leg that was held for a while from one closed at once.
  EXPECT_GE(std::stod(out[1].substr(6)), 0.5);
  ASSERT_TRUE(relay_->wait_for([](const RelayRecord& r) { return r.session("s5") && r.session("s5")->ended; }, 20s));
  EXPECT_TRUE(relay_->record().session("s5")->unpaired_closed);
  EXPECT_FALSE(relay_->record().session("s5")->paired);
  // The controller that comes too late finds no host: it waits alone and is closed in turn.
  const auto late = peer({"open", "c", "s5", "controller", "tc5", "eof", "c", "60"});
  // Two lines mean that the open was answered and the eof step ran. The controller's token was
  // still unused, and the ended session does not block a new join under the same id.
  ASSERT_EQ(late.size(), 2u) << ::testing::PrintToString(late);
  EXPECT_TRUE(late[1].starts_with("c EOF ")) << late[1];
}

}  // namespace
}  // namespace tavo::test

namespace tavo::test {
namespace {

// Adds the self-hosted options to the fixture above; the python probe and the peer helpers are
// inherited. Its tests call start_self_hosted() in place of start().
class SelfHostedRelayPeers : public RelayPeers {
 protected:
  static constexpr const char* kKey = "relay-access-key-1";
  static constexpr const char* kNodeKey = "a1b2c3d4e5f60718293a4b5c6d7e8f90a1b2c3d4e5f60718293a4b5c6d7e8f90";

  void start_self_hosted(std::optional<std::string> whoami_body = std::nullopt) {
    TestRelayOptions options;
    options.self_hosted_key = kKey;
    options.node_pubkey_hex = kNodeKey;
    options.whoami_body = std::move(whoami_body);
    start(options);
  }
};

// In contrast to an issued token, the key is not used up by a join: the same pair joins
// "123456789" twice. It also needs no allow() call, as the "bridge" leg shows with an id the relay
// has not been told about. The rule of one leg per role still holds for it.
TEST_F(SelfHostedRelayPeers, TheAccessKeyJoinsAnySessionOrRoomAgainAndAgainAndOtherTokensAreRefused) {
  start_self_hosted();
  relay_->allow("s7", "host", "th7");  // the per-session tokens still work beside the key
  // The eof step on "h" comes before the second pair, so the first host leg has seen its end
  // before "h2" asks for the same role.
  const auto out = peer({"open", "h", "123456789", "host", kKey,                         // a room (peer code)
                         "open", "c", "123456789", "controller", kKey,                   //
                         "raw", "c", "through the room", "rawrecv", "h", "through the room",  //
                         "close", "c", "eof", "h", "10",                                 //
                         "open", "h2", "123456789", "host", kKey,                        // the room again
                         "open", "c2", "123456789", "controller", kKey,                  //
                         "open", "third", "123456789", "controller", kKey,               // the role is taken
                         "open", "bridge", "0f1e2d3c-aaaa-4bbb-8ccc-ddddeeeeffff", "host", kKey,
                         "open", "wrong", "123456789", "host", "relay-access-key-2",     //
                         "open", "s7h", "s7", "host", "th7"});
  // "third" holds a valid key and so gets 409 for the occupied role, while "wrong" fails on its
  // token with 403, before the role matters.
  const std::vector<std::string> want = {"h STATUS 101",
                                         "c STATUS 101",
                                         "c RAW",
                                         "h RAWGOT SAME",
                                         "c CLOSED",
                                         "h EOF",
                                         "h2 STATUS 101",
                                         "c2 STATUS 101",
                                         "third STATUS 409 BODY role already joined in this session",
                                         "bridge STATUS 101",
                                         "wrong STATUS 403 BODY token not issued for this session and role",
                                         "s7h STATUS 101"};
  ASSERT_EQ(out.size(), want.size()) << ::testing::PrintToString(out);
  for (std::size_t i = 0; i < want.size(); ++i) EXPECT_TRUE(out[i].starts_with(want[i])) << out[i];
}

TEST_F(SelfHostedRelayPeers, WhoamiStatesTheNodeKeyOnlyToTheAccessKeyInItsHeader) {
  TAVO_REQUIRE_PROGRAM(curl, "curl");
  start_self_hosted();
  CurlPeer client((dir_.path() / "ca.pem").string());
  const std::string url = "https://127.0.0.1:" + std::to_string(relay_->port()) + "/v1/rendezvous/whoami";
  struct Case {
    std::vector<std::string> headers;
    std::string url;
    unsigned status;
  };
  // The key itself is right in three of the five rows, but only the first carries it in the
  // expected header. As a bearer token or in the query it gets 401, the same as no key or a
  // different one.
  const std::vector<Case> cases = {
      {{std::string("x-tavo-relay-key: ") + kKey}, url, 200},
      {{}, url, 401},
      {{"x-tavo-relay-key: relay-access-key-2"}, url, 401},
      {{std::string("authorization: Bearer ") + kKey}, url, 401},
      {{}, url + "?token=" + kKey, 401},  // the key counts only in its header
  };
  for (const auto& c : cases) {
    const auto reply = client.request("GET", c.url, std::nullopt, c.headers);
    EXPECT_EQ(reply.status, c.status) << ::testing::PrintToString(c.headers) << " " << c.url;
    // The body is compared as exact text, so an additional field or a space would fail the test.
    if (c.status == 200) EXPECT_EQ(reply.body, std::string("{\"node_pubkey_hex\":\"") + kNodeKey + "\"}");
  }
  const auto rec = relay_->record();
  // Refused requests are recorded too, in the order sent, which lets the loop match them to the
  // cases by index.
  ASSERT_EQ(rec.whoami.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(rec.whoami[i].status, cases[i].status);
  EXPECT_TRUE(rec.joins.empty());
}

// With the mode off the path gets 404 and not 401, and leaves no entry in the whoami record.
TEST_F(RelayPeers, WithoutTheSelfHostedModeWhoamiIsNoRoute) {
  TAVO_REQUIRE_PROGRAM(curl, "curl");
  start();
  CurlPeer client((dir_.path() / "ca.pem").string());
  const auto reply = client.request("GET", "https://127.0.0.1:" + std::to_string(relay_->port()) +
                                               "/v1/rendezvous/whoami");
  EXPECT_EQ(reply.status, 404u);
  EXPECT_TRUE(relay_->record().whoami.empty());
}

// Our legs write frames of many sizes, most of them small, both ways at once: the records
// they seal and the relay forwards many to a system call, and each end reads the other's
// frames whole, in order, with their own bytes.
TEST(RelayLegs, FramesOfEverySizeArriveWholeAndInOrderBothWays) {
  namespace asio = boost::asio;
  namespace ws = remote::ws;
  TestRelay relay;
  auto rt = std::move(*Runtime::create(2, "relay-legs"));
  auto tls = ws::TlsClientConfig::create(relay.ca_pem());
  ASSERT_TRUE(tls);
  ws::WsClientOptions options;
  options.tls = std::make_shared<const ws::TlsClientConfig>(std::move(*tls));
  options.dial.caches = std::make_shared<remote::net::NetCaches>();
  // The sizes sit on both sides of the points where the encoding changes: 125/126 and
  // 65'535/65'536 for the WebSocket length field, and 16'384 for the largest plaintext of a TLS
  // record.
  constexpr std::size_t kSizes[] = {1, 2, 7, 125, 126, 127, 1000, 16'377, 16'384, 16'385, 65'535, 65'536, 200'001};
  constexpr std::size_t kFrames = 1500;
  // Every fifth frame takes the next entry of kSizes and the others stay under 300 bytes: frame 3
  // has 4 bytes, frame 4 has kSizes[0] = 1, frame 64 has kSizes[12] = 200'001, and frame 69 starts
  // the table again. Both ends work the size out from the index, so nothing has to be agreed
  // between them.
  const auto size_of = [&](std::size_t i) { return i % 5 == 4 ? kSizes[(i / 5) % std::size(kSizes)] : 1 + i % 300; };
  // The value depends on the sender, the frame and the position, so mixed-up directions, frames or
  // offsets show: sender 1, frame 2, byte 3 gives 97 + 62 + 21 + 0 = 180. Without the i / 256 term
  // the pattern would repeat every 256 bytes and hide a shift by that much.
  const auto byte_of = [](int from, std::size_t frame, std::size_t i) {
    return static_cast<std::uint8_t>(from * 97 + frame * 31 + i * 7 + i / 256);
  };
  const char* roles[2] = {"host", "controller"};
  relay.allow("order", "host", "tok-host");
  relay.allow("order", "controller", "tok-controller");
  struct End {
    asio::strand<asio::any_io_executor> strand;
    std::unique_ptr<ws::WsConnection> conn;
  };
  std::vector<End> ends;
  // The legs connect one after the other, the test thread blocking on each future while the
  // runtime's threads do the work. The host leg is therefore alone in the session until the
  // controller joins.
  for (int i = 0; i < 2; ++i) {
    ends.push_back({asio::make_strand(rt->executor()), nullptr});
    const std::string url = proto::cloud::relay_join_url(relay.session_url("order"), roles[i],
                                                         std::string("tok-") + roles[i]);
    auto c = asio::co_spawn(ends[i].strand,
                            ws::client_ws_connect_with_caps(url, "/", remote::net::StreamRole::relay_leg(), options),
                            asio::use_future)
                 .get();
    ASSERT_TRUE(c) << c.error().message;
    c->stream.set_timeouts({20s, 20s}, ends[i].strand);
    // `leftover` hands over the bytes that were read along with the upgrade's answer; dropped,
    // they would leave a gap at the start of the frame stream.
    ends[i].conn = std::make_unique<ws::WsConnection>(std::move(c->stream), true, ws::WsLimits{}, c->leftover);
  }
  std::vector<std::future<std::string>> parts;
  // Four coroutines run at once, a writer and a reader for each end. If both ends wrote all their
  // frames before reading, each could wait for the other as soon as the buffers between them were
  // full.
  for (int me = 0; me < 2; ++me) {
    // `ends` has its final size by now, so the reference stays valid for the coroutines. `me` is
    // captured by value because the loop changes it while they run.
    ws::WsConnection& conn = *ends[me].conn;
    // Each part returns an empty string on success, or the first thing that went wrong, which the
    // final EXPECT_EQ then prints.
    parts.push_back(asio::co_spawn(
        ends[me].strand,
        [&, me]() -> asio::awaitable<std::string> {
          std::vector<std::uint8_t> bytes;
          for (std::size_t f = 0; f < kFrames; ++f) {
            bytes.resize(size_of(f));
            for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = byte_of(me, f, i);
            if (auto w = co_await conn.write_binary(bytes); !w) co_return "write: " + w.error().message;
          }
          co_return "";
        },
        asio::use_future));
    parts.push_back(asio::co_spawn(
        ends[me].strand,
        [&, me]() -> asio::awaitable<std::string> {
          for (std::size_t f = 0; f < kFrames; ++f) {
            auto frame = co_await conn.read_frame();
            if (!frame) co_return "read: " + frame.error().message;
            const auto got = frame->bytes();
            // The size is checked before the contents, so a frame that was split, merged or lost
            // is reported by its index and length.
            if (frame->kind != ws::WsFrameKind::binary || got.size() != size_of(f))
              co_return "frame " + std::to_string(f) + " has " + std::to_string(got.size()) + " bytes";
            for (std::size_t i = 0; i < got.size(); ++i)
              if (got[i] != byte_of(1 - me, f, i)) co_return "frame " + std::to_string(f) + " differs";
          }
          co_return "";
        },
        asio::use_future));
  }
  for (auto& p : parts) {
    // The bounded wait turns a stalled leg into a failure, where get() alone would block for good.
    ASSERT_EQ(p.wait_for(60s), std::future_status::ready);
    EXPECT_EQ(p.get(), "");
  }
  for (auto& e : ends) {
    e.conn->stream().abort();
    // The connection is destroyed on its own strand, like the rest of its work, and get() waits
    // for that, so `e` outlives the lambda that refers to it.
    asio::co_spawn(e.strand, [&]() -> asio::awaitable<void> { e.conn.reset(); co_return; }, asio::use_future).get();
  }
}

}  // namespace
}  // namespace tavo::test
