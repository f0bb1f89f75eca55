/*
 * Runs a real frame server on a loopback port and speaks raw HTTP and WebSocket bytes to it, so
 * each reply is checked as a page would receive it. A connection sends the upgrade, then a first
 * message carrying a one-use ticket, and the server opens the admitted stream with a 7-byte cursor
 * packet. After that, units put into the fake session's frame store come out as binary frames, and
 * input the page sends ends up in that session's FakeLink. Replies are read strictly in order, so
 * a test has to consume the cursor packet before it can look at anything later. The first tests
 * check the ticket store and the header rules on their own, without a socket.
 */
#include "remote/frame_ws/frame_server.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "proto/wire/input.hpp"
#include "proto/wire/le.hpp"
#include "proto/wire/video.hpp"
#include "remote/frame_ws/frame_server_fixture.hpp"
#include "remote/frame_ws/local_origin.hpp"

namespace tavo::remote::frame_ws {
namespace {

using namespace std::chrono_literals;
using testing::auth_message;
using testing::client_frame;
using testing::RawClient;
using testing::ServerFixture;
using testing::upgrade_request;

TEST(TicketStore, OneUseFifteenSecondsSixtyFourLive) {
  // The store reads this variable through the lambda's reference, so adding to it moves the ticket
  // clock and no test has to sleep.
  auto now = std::chrono::steady_clock::time_point{} + 1h;
  FrameWsTicketStore store([&] { return now; });
  const std::string t = store.issue("host-a");
  ASSERT_EQ(t.size(), 32u);
  EXPECT_EQ(t.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"), std::string::npos);
  EXPECT_NE(store.issue("host-a"), t);
  EXPECT_EQ(store.consume("  " + t + "\n"), "host-a");
  EXPECT_FALSE(store.consume(t));  // reuse

  const std::string late = store.issue("host-b");
  now += 15s;
  EXPECT_FALSE(store.consume(late));  // at expiry
  // A ticket lives strictly less than 15 s: 14,999 ms after its issue it still works, while at
  // exactly 15,000 ms it is refused.
  const std::string early = store.issue("host-b");
  now += 14999ms;
  EXPECT_EQ(store.consume(early), "host-b");

  std::vector<std::string> issued;
  for (int i = 0; i < 65; ++i) {
    // A millisecond between issues gives every ticket its own age. All 65 span only 65 ms, so the
    // first one is refused because of the 64-ticket bound and not because it expired.
    now += 1ms;
    issued.push_back(store.issue("h" + std::to_string(i)));
  }
  EXPECT_FALSE(store.consume(issued[0]));  // the 65th dropped the oldest
  EXPECT_EQ(store.consume(issued[1]), "h1");
  EXPECT_EQ(store.consume(issued[64]), "h64");
  // issued[2] has not been consumed and is still live, so these two fail only because the text is
  // one character short or one too long.
  EXPECT_FALSE(store.consume(issued[2].substr(0, 31)));
  EXPECT_FALSE(store.consume(issued[2] + "x"));
}

TEST(LocalOrigin, HostHeaderTable) {
  struct Case {
    std::optional<std::string_view> value;
    std::uint16_t port;
    bool ok;
  };
  // With an expected port of 4000 a written port has to match it as text, so "04000" fails, while
  // a host without a port passes. With an expected port of 0 any number from 1 to 65535 will do,
  // which is why "007" passes and 0 and 65536 do not. A missing or blank header is refused, and so
  // is the IPv6 loopback.
  const Case kCases[] = {
      {std::nullopt, 4000, false}, {"  ", 4000, false},          {"127.0.0.1", 4000, true},
      {"LOCALHOST", 4000, true},    {"localhost:4000", 4000, true}, {"localhost:4001", 4000, false},
      {"127.0.0.1:04000", 4000, false}, {"[::1]:4000", 4000, false}, {"evil.example:4000", 4000, false},
      {"127.0.0.1:65535", 0, true}, {"127.0.0.1:0", 0, false},      {"localhost:65536", 0, false},
      {"localhost:007", 0, true},  {"127.0.0.1.evil:4000", 4000, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.value.value_or("<none>")));
    EXPECT_EQ(is_valid_loopback_host_header(c.value, c.port), c.ok);
  }
}

TEST(LocalOrigin, OriginTable) {
  struct Case {
    std::optional<std::string_view> value;
    bool ok;
  };
  const Case kCases[] = {
      {std::nullopt, true},
      {"", true},
      {"null", false},
      {"http://localhost:8080/", true},
      {"HTTP://127.0.0.1:1", true},
      {"http://localhost:0", false},
      {"http://localhost:65536", false},
      {"http://localhost:80/x", false},
      {"http://localhost:80//", false},
      {"http://127.0.0.1", true},
      {"https://127.0.0.1", false},
      {"resource://rawfile/anything/here", true},
      {"resource://rawfile", true},
      {"arkweb://localhost", true},
      {"tavo://localhost", true},
      {"https://tavo.localhost", true},
      {"app://tavo.localhost", true},
      {"https://evil.localhost", false},
      {"https://example.com", false},
      {"http://localhost.example.com:80", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.value.value_or("<none>")));
    EXPECT_EQ(is_trusted_local_origin(c.value), c.ok);
  }
}

TEST(FrameServer, UpgradeAnswersTable) {
  ServerFixture f;
  ASSERT_NE(f.port, 0);
  struct Case {
    const char* name;
    std::string request;
    std::string_view answer_prefix;
  };
  const std::string p = std::to_string(f.port);
  // Host, path and origin are each broken in turn. The two bad Host rows do carry a key and still
  // get 403, while the row without a key has a good Host and gets 400.
  const Case kCases[] = {
      {"accepted", upgrade_request(f.port), "HTTP/1.1 101 Switching Protocols\r\n"},
      {"ticket in the query", upgrade_request(f.port, "/stream?ticket=abc"), "HTTP/1.1 400 Bad Request"},
      {"token anywhere in the path", upgrade_request(f.port, "/a/token=x"), "HTTP/1.1 400 Bad Request"},
      {"foreign origin", upgrade_request(f.port, "/", "Origin: https://evil.example\r\n"), "HTTP/1.1 403 Forbidden"},
      {"origin null", upgrade_request(f.port, "/", "Origin: null\r\n"), "HTTP/1.1 403 Forbidden"},
      {"no origin", upgrade_request(f.port, "/", ""), "HTTP/1.1 101"},
      {"rebound host name",
       "GET / HTTP/1.1\r\nHost: attacker.example:" + p + "\r\nSec-WebSocket-Key: a\r\n\r\n", "HTTP/1.1 403"},
      {"other port", "GET / HTTP/1.1\r\nHost: localhost:1\r\nSec-WebSocket-Key: a\r\n\r\n", "HTTP/1.1 403"},
      {"no key", "GET / HTTP/1.1\r\nHost: LOCALHOST:" + p + "\r\n\r\n", "HTTP/1.1 400"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    RawClient cl(f.port);
    cl.send(c.request);
    EXPECT_TRUE(cl.read_head().starts_with(c.answer_prefix));
  }
  // The exact replies.
  RawClient bad(f.port);
  bad.send(upgrade_request(f.port, "/?ticket=x"));
  // The reply is 47 bytes long. Asking for 64 reads on until the stream ends or the read times
  // out, so any extra byte behind the head would fail the comparison.
  EXPECT_EQ(bad.read_exact(64), "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n");
  RawClient forbidden(f.port);
  forbidden.send(upgrade_request(f.port, "/", "Origin: https://evil.example\r\n"));
  EXPECT_EQ(forbidden.read_exact(64), "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n");
}

TEST(FrameServer, TheShellsPageOriginsAreTheOnlyOnesWhenGiven) {
  // A given list replaces the built-in origin rules instead of adding to them. Entries are
  // compared exactly, so the trailing slash and the missing origin that the default rules accept
  // are refused here.
  ServerFixture f({.page_origins = {"http://127.0.0.1:4000", "http://localhost:4000"}});
  struct Case {
    std::string origin_header;
    std::string_view answer_prefix;
  };
  const Case kCases[] = {
      {"Origin: http://127.0.0.1:4000\r\n", "HTTP/1.1 101"},
      {"Origin: http://localhost:4000\r\n", "HTTP/1.1 101"},
      {"Origin: http://127.0.0.1:4001\r\n", "HTTP/1.1 403"},  // another local page
      {"Origin: http://127.0.0.1:4000/\r\n", "HTTP/1.1 403"},
      {"Origin: tavo://localhost\r\n", "HTTP/1.1 403"},
      {"", "HTTP/1.1 403"},  // a browser always sends one
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.origin_header);
    RawClient cl(f.port);
    cl.send(upgrade_request(f.port, "/", c.origin_header));
    EXPECT_TRUE(cl.read_head().starts_with(c.answer_prefix));
  }
}

TEST(FrameServer, UpgradeLimitsAndDeadline) {
  // None of the three heads reaches its closing blank line. The deadline has to stay well below
  // RawClient's 3 s read time-out, or sees_end() would give up before the server acts.
  ServerFixture f({.upgrade_deadline = 300ms});
  RawClient slow(f.port);
  slow.send("GET / HTTP/1.1\r\n");  // and then nothing
  EXPECT_TRUE(slow.sees_end());
  RawClient long_line(f.port);
  long_line.send("GET /" + std::string(9000, 'a') + " HTTP/1.1\r\n");
  EXPECT_TRUE(long_line.sees_end());
  RawClient many(f.port);
  std::string req = "GET / HTTP/1.1\r\n";
  for (int i = 0; i < 70; ++i) req += "X-" + std::to_string(i) + ": y\r\n";
  many.send(req);
  EXPECT_TRUE(many.sees_end());
}

TEST(FrameServer, FirstMessageTable) {
  // The short deadline is what ends the row that sends nothing; no other rule could close that
  // connection.
  ServerFixture f({.auth_deadline = 300ms});
  f.add("host-1");
  struct Case {
    const char* name;
    // Called only after the upgrade was answered, so a ticket is issued right before it is sent
    // and cannot age while earlier rows wait for their deadline.
    std::function<std::string()> first;
    bool admitted;
  };
  auto ticket = [&] { return f.tickets->issue("host-1"); };
  // Most refused rows carry a live ticket or one the store really issued, so it is the size, the
  // opcode, the spelling of the op or the missing session that refuses them. The unfinished frame
  // has an 8-byte header, so 2,041 of its 3,000 payload bytes arrive and the server must close
  // without seeing the rest.
  const Case kCases[] = {
      {"valid", [&] { return auth_message(ticket()); }, true},
      {"513 bytes", [&] { return client_frame(1, R"({"op":"auth","ticket":")" + ticket() + "\",\"p\":\"" + std::string(513 - 62, 'x') + "\"}"); }, false},
      {"binary first frame", [&] { return client_frame(2, R"({"op":"auth","ticket":")" + ticket() + "\"}"); }, false},
      {"op in another case", [&] { return client_frame(1, R"({"op":"Auth","ticket":")" + ticket() + "\"}"); }, false},
      {"ticket as a number", [&] { return client_frame(1, R"({"op":"auth","ticket":12345})"); }, false},
      {"unknown ticket", [&] { return auth_message(std::string(32, 'A')); }, false},
      {"host without session", [&] { return auth_message(f.tickets->issue("nobody")); }, false},
      {"an unfinished frame claiming 3000 bytes", [&] { return client_frame(1, std::string(3000, 'x')).substr(0, 2049); }, false},
      {"nothing at all", [] { return std::string(); }, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    RawClient cl(f.port);
    cl.send(upgrade_request(f.port));
    ASSERT_TRUE(cl.read_head().starts_with("HTTP/1.1 101"));
    cl.send(c.first());
    auto [op, payload] = cl.read_frame();
    if (c.admitted) {
      EXPECT_EQ(op, 2);  // the cursor packet of the first pass
      EXPECT_EQ(payload.size(), 7u);
    } else {
      // A refusal looks the same whatever the cause: a close frame without a status code, then the
      // end of the stream. The page cannot tell an unknown ticket from a host without a session.
      EXPECT_EQ(op, 8);
      EXPECT_TRUE(payload.empty());
      EXPECT_TRUE(cl.sees_end());
    }
  }
}

// One read on the server may take in bytes beyond the HTTP head or beyond the first message. They
// have to be handed to the next stage, or the input packet would vanish without an error.
TEST(FrameServer, BytesBehindTheUpgradeAndTheAuthAreKept) {
  ServerFixture f;
  auto client = f.add("h");
  RawClient cl(f.port);
  proto::wire::TrpInputPacket nav{proto::wire::TrpInputPacket::Nav{proto::wire::NavActionCode::Home}};
  std::vector<std::uint8_t> nav_bytes(2);
  ASSERT_TRUE(proto::wire::TrpInputPacket::encode(nav, nav_bytes));
  // Upgrade, first message and an input packet in one write.
  cl.send(upgrade_request(f.port) + auth_message(f.tickets->issue("h")) +
          client_frame(2, std::string(nav_bytes.begin(), nav_bytes.end())));
  ASSERT_TRUE(cl.read_head().starts_with("HTTP/1.1 101"));
  EXPECT_EQ(cl.read_frame().first, 2);
  // A ping round trip proves the input before it was handled.
  cl.send(client_frame(9, "hello"));
  auto [op, payload] = cl.read_frame();
  EXPECT_EQ(op, 10);
  EXPECT_EQ(payload, "hello");
  // FakeLink takes no datagrams unless udp_takes is set, so input that reached the host has to be
  // in its queue.
  const auto queued = client->queued();
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_EQ(queued[0], nav_bytes);
}

// An admitted page, ready for the next frame. The member order matters: the client must be in the
// table before the ticket is used, and the socket needs the port of a server that already runs.
// The constructor uses EXPECT because gtest's fatal assertions cannot be used in constructors.
struct Session {
  ServerFixture f;
  std::shared_ptr<testing::FakeClient> client = f.add("h");
  RawClient cl{f.port};
  explicit Session(FrameWsLimits limits = {}) : f(std::move(limits)) {
    cl.send(upgrade_request(f.port) + auth_message(f.tickets->issue("h")));
    EXPECT_TRUE(cl.read_head().starts_with("HTTP/1.1 101"));
    EXPECT_EQ(cl.read_frame().second.size(), 7u);  // cursor
  }
};

// One Annex B unit: a 4-byte start code, then a header byte for an IDR slice (0x65) or another
// slice (0x41). The 0x5A filling cannot form a second start code. A size below 5 would cut off the
// header byte.
std::vector<std::uint8_t> unit_bytes(bool key, std::size_t size) {
  std::vector<std::uint8_t> u = {0, 0, 0, 1, static_cast<std::uint8_t>(key ? 0x65 : 0x41)};
  u.resize(size, 0x5A);
  return u;
}

void put_unit(LatestRemoteFrameStore& s, std::uint32_t seq, bool key, std::size_t size = 64) {
  s.store_h264({std::make_shared<const std::vector<std::uint8_t>>(unit_bytes(key, size)), 16, 16, seq, 0, key, false});
}

TEST(FrameServer, StreamsEncodedUnitsInBatches) {
  Session s;
  auto& store = *s.client->media().frame_store();
  for (std::uint32_t seq = 1; seq <= 10; ++seq) put_unit(store, seq, seq == 1);
  for (std::uint32_t seq = 1; seq <= 10; ++seq) {
    // Units are batched for writing, yet each one still arrives as a frame of its own. Its 20-byte
    // header holds the sequence number at offset 12.
    auto [op, payload] = s.cl.read_frame();
    ASSERT_EQ(op, 2);
    ASSERT_GE(payload.size(), 20u);
    EXPECT_EQ(payload.substr(0, 4), "H264");
    EXPECT_EQ(proto::wire::le::u32(reinterpret_cast<const std::uint8_t*>(payload.data()) + 12), seq);
  }
  // Three 600 kB units: the 1 MiB batch bound splits them, none is lost.
  for (std::uint32_t seq = 11; seq <= 13; ++seq) put_unit(store, seq, false, 600'000);
  for (std::uint32_t seq = 11; seq <= 13; ++seq) {
    // 600,020 is the unit plus its 20-byte header. One fits under 1,048,576 bytes, but two would
    // take 1,200,040.
    auto [op, payload] = s.cl.read_frame();
    EXPECT_EQ(payload.size(), 600'020u);
  }
}

void put_picture(LatestRemoteFrameStore& s, std::uint32_t seq) {
  s.store(RemoteRgbaFrame{std::make_shared<const std::vector<std::uint8_t>>(4 * 4 * 4, static_cast<std::uint8_t>(seq)), 4, 4,
                          seq, 0});
}

// Raw pictures keep their sequence number at offset 8, not 12 as encoded units do. Anything
// shorter than the header, such as a cursor packet, gives 0, so the tests number pictures from 1.
std::uint32_t picture_seq(const std::string& payload) {
  return payload.size() < kRgbaPacketHeader ? 0 : proto::wire::le::u32(reinterpret_cast<const std::uint8_t*>(payload.data()) + 8);
}

std::string ack_message(std::uint32_t seq, std::uint8_t flags = 0) {
  const auto a = proto::wire::VideoFrameAck::encode({seq, flags, 0, 0, 0});
  return client_frame(2, std::string(a.begin(), a.end()));
}

TEST(FrameServer, ARawPictureWaitsUntilThePageDrewTheOneBefore) {
  // The wait is far longer than the client's 3 s read time-out, so picture 2 can only be released
  // by an acknowledgement and never by time passing.
  Session s({.raw_ack_wait = 60s});
  auto& store = *s.client->media().frame_store();
  put_picture(store, 1);
  auto [op, payload] = s.cl.read_frame();
  ASSERT_EQ(op, 2);
  EXPECT_EQ(picture_seq(payload), 1u);

  // A newer picture is held while the page has not drawn the first: a ping's answer comes,
  // the picture does not; a key frame request is no drawing either.
  put_picture(store, 2);
  s.cl.send(client_frame(9, "a"));
  EXPECT_EQ(s.cl.read_frame(), std::make_pair(10, std::string("a")));
  s.cl.send(ack_message(1, proto::wire::VideoFrameAck::kFlagKeyframeRequest) + client_frame(9, "b"));
  EXPECT_EQ(s.cl.read_frame(), std::make_pair(10, std::string("b")));

  s.cl.send(ack_message(1));
  std::tie(op, payload) = s.cl.read_frame();
  ASSERT_EQ(op, 2);
  EXPECT_EQ(picture_seq(payload), 2u);

  // The host hears the key frame request, not the raw pictures drawn.
  const auto queued = s.client->queued();
  ASSERT_EQ(queued.size(), 1u);
  const auto sent = proto::wire::VideoFrameAck::decode(queued[0]);
  ASSERT_TRUE(sent);
  EXPECT_NE(sent->flags & proto::wire::VideoFrameAck::kFlagKeyframeRequest, 0);
}

TEST(FrameServer, APageThatNeverAcknowledgesStillGetsPicturesAtTheWaitsPace) {
  // Nothing is acknowledged here, so pictures 2 and 3 go out only because the 50 ms ran out. Each
  // is stored after the one before was read, so the result does not depend on a newer picture
  // replacing an unread one.
  Session s({.raw_ack_wait = 50ms});
  auto& store = *s.client->media().frame_store();
  for (std::uint32_t seq = 1; seq <= 3; ++seq) {
    put_picture(store, seq);
    auto [op, payload] = s.cl.read_frame();
    ASSERT_EQ(op, 2);
    EXPECT_EQ(picture_seq(payload), seq);
  }
}

TEST(FrameServer, PayloadCapAndPingAndClose) {
  {
    Session s;
    // The cap is 256 KiB inclusive: 262,144 bytes leave the session alive, as the pong shows, and
    // one byte more closes it.
    s.cl.send(client_frame(2, std::string(262'144, '\0')));  // accepted (and dropped: not a packet)
    s.cl.send(client_frame(9, "x"));
    EXPECT_EQ(s.cl.read_frame().first, 10);
    s.cl.send(client_frame(2, std::string(262'145, '\0')));
    auto [op, payload] = s.cl.read_frame();
    EXPECT_EQ(op, 8);
    EXPECT_TRUE(s.cl.sees_end());
  }
  {
    Session s;
    s.cl.send(client_frame(8, ""));
    EXPECT_EQ(s.cl.read_frame().first, 8);
    EXPECT_TRUE(s.cl.sees_end());
  }
}

TEST(FrameServer, CutsAPageThatPingsWithoutReadingTheAnswers) {
  // The write time-out is far away: only the bound on queued answers may end this page.
  ServerFixture f({.write_timeout = 60s});
  f.add("h");
  // The small receive buffer fills quickly with unread pongs, so the backlog soon builds up on the
  // server's side.
  RawClient cl(f.port, 5000, 4096);
  cl.send(upgrade_request(f.port) + auth_message(f.tickets->issue("h")));
  ASSERT_TRUE(cl.read_head().starts_with("HTTP/1.1 101"));
  std::string pings;
  // 125 bytes is the largest payload a WebSocket control frame may have. With a 2-byte header and
  // a 4-byte mask each ping takes 131 bytes, so one send carries 131,000.
  for (int i = 0; i < 1000; ++i) pings += client_frame(9, std::string(125, 'p'));
  constexpr std::size_t kFlood = 64u << 20;
  std::size_t sent = 0;
  while (sent < kFlood && cl.send(pings)) sent += pings.size();
  // Saved at once, because later calls may overwrite errno. A merely stalled server would let the
  // 5 s send time-out expire with EAGAIN, while a cut connection gives ECONNRESET or EPIPE.
  const int error = errno;
  EXPECT_LT(sent, kFlood) << "the server kept reading pings whose pongs pile up";
  EXPECT_TRUE(error == ECONNRESET || error == EPIPE) << "cut, not stalled: " << std::strerror(error);
}

TEST(FrameServer, CapsConnectionsThatHaveNotAuthenticated) {
  ServerFixture f({.max_unauthenticated = 2});
  f.add("h");
  RawClient a(f.port), b(f.port);
  for (RawClient* cl : {&a, &b}) {  // upgraded, not authenticated: each holds a place
    cl->send(upgrade_request(f.port));
    // Waiting for the 101 makes sure both places are taken before the third connection arrives.
    ASSERT_TRUE(cl->read_head().starts_with("HTTP/1.1 101"));
  }
  RawClient c(f.port);
  EXPECT_TRUE(c.sees_end());
  // Authenticating gives the place back.
  a.send(auth_message(f.tickets->issue("h")));
  // The cursor packet proves that authentication is finished and the place is free again;
  // connecting earlier would race with the server.
  EXPECT_EQ(a.read_frame().second.size(), 7u);
  RawClient d(f.port);
  d.send(upgrade_request(f.port));
  EXPECT_TRUE(d.read_head().starts_with("HTTP/1.1 101"));
}

TEST(FrameServer, FollowsTheHostToItsNextSession) {
  Session s;
  put_unit(*s.client->media().frame_store(), 1, true);
  EXPECT_EQ(s.cl.read_frame().second.substr(0, 4), "H264");
  // The new session has to be in the table before the old one disconnects, so that a lookup made
  // on the disconnect finds it.
  auto next = s.f.add("h");  // the controller reconnected
  s.client->disconnect();
  // A key frame, since the new session's stream can only be joined at one.
  put_unit(*next->media().frame_store(), 7, true);
  auto [op, payload] = s.cl.read_frame();
  while (op == 2 && payload.size() == 7) std::tie(op, payload) = s.cl.read_frame();  // cursor of the new session
  ASSERT_EQ(op, 2);
  EXPECT_EQ(proto::wire::le::u32(reinterpret_cast<const std::uint8_t*>(payload.data()) + 12), 7u);
}

}  // namespace
}  // namespace tavo::remote::frame_ws
