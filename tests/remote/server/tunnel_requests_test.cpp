// Loopback and TCP tunnels through a real session, against real TCP services on loopback.

#include <gtest/gtest.h>

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "proto/wire/tunnel.hpp"
#include "remote/server/request_fixture.hpp"
#include "remote/server/tunnels_loopback.hpp"
#include "remote/ws/base64.hpp"
#include "remote/net/net_test_support.hpp"
#include "base/use_nothrow.hpp"
#include "support/heap_bytes.hpp"

namespace tavo::test {
namespace {

namespace evt = msg::evt;
namespace wire = proto::wire;
using remote::net::net_test::listen_loopback;
using tcp = asio::ip::tcp;


// The default ttl of 60 lies inside the range of 5 to 180 seconds that ttl_of allows, so the host
// takes it as it is. Passing std::nullopt sends no ttl at all.
msg::TrpRpcRequest open_lb(std::string id, std::uint16_t port, std::optional<std::uint32_t> ttl = 60) {
  return msg::req::OpenLoopbackTunnel{std::move(id), "host", port, ttl, false};
}
// The data goes out as given, so a caller passes it through b64 first. LoopbackTunnelRefusals
// leaves that step out to send broken text.
msg::TrpRpcRequest write_lb(std::string id, std::string data, bool eof) {
  return msg::req::LoopbackTunnelWrite{std::move(id), std::move(data), eof};
}
msg::TrpRpcRequest open_tcp(std::uint32_t stream, std::string host, std::uint16_t port) {
  return msg::req::OpenTcpTunnel{stream, "host", std::move(host), port, false};
}

// A service that reads until the end of its input, then answers "pong:" and what it read.
asio::awaitable<void> pong_service(tcp::acceptor& a, std::string& received) {
  // One connection is served, and both parameters are references used by a detached coroutine. The
  // caller's acceptor and string must therefore outlive it.
  tcp::socket s = co_await a.async_accept(asio::use_awaitable);
  char buf[4096];
  for (;;) {
    // use_nothrow returns the error beside the count instead of throwing, so the end of the input
    // is a plain way out of the loop. The answer comes only after that end, so a tunnel must pass
    // on the end of writing while it still reads.
    auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), use_nothrow);
    if (ec) break;
    received.append(buf, n);
  }
  // The text is a local of the coroutine because the buffer only points at it, and it has to stay
  // in place until async_write is done.
  const std::string answer = "pong:" + received;
  co_await asio::async_write(s, asio::buffer(answer), asio::use_awaitable);
}

// Each test starts with the terminal permission on and a host running. The settings in files_ may
// be changed later, between two talk calls, as the refusal tests do.
class TunnelRequests : public RequestTest {
 protected:
  void SetUp() override {
    RequestTest::SetUp();
    files_->remote_terminal = true;
    // A fatal failure in SetUp makes gtest skip the test body, so no test runs against a host that
    // did not start.
    ASSERT_TRUE(start_host());
  }
};

// Six answers are gathered in said: the open, two writes, a write after the end, and two closes.
// Tunnel data arrives as separate events and is collected in output.
TEST_F(TunnelRequests, LoopbackTunnelCarriesBytesBothWays) {
  std::string received, output;
  std::vector<HostSaid> said;
  bool saw_eof = false;
  run([&]() -> asio::awaitable<void> {
    tcp::acceptor a = co_await listen_loopback();
    const auto port = a.local_endpoint().port();
    asio::co_spawn(co_await asio::this_coro::executor, pong_service(a, received), asio::detached);
    auto c = co_await admitted();
    // A plain ASSERT contains a return statement, which a coroutine may not have, so checks inside
    // run use the CO_ form.
    CO_ASSERT_TRUE(c);
    const auto open = open_lb("t-1", port);
    const auto w1 = write_lb("t-1", b64("ping "), false);
    const auto w2 = write_lb("t-1", "", true);  // end of data only
    const auto w3 = write_lb("t-1", b64("late"), false);
    // Each reply is awaited before the next request, so said[0] to said[2] match this order. The
    // service is silent until it sees the end, so no data event can arise before the third request
    // is sent.
    for (const auto* r : {&open, &w1, &w2}) {
      HostSaid reply = co_await ask(*c, *r, 1);
      said.push_back(reply);
    }
    // The ten bytes of "pong:ping " may come in several events, and the eof mark may come with the
    // last of them or alone. The limit of 20 events keeps a missing eof from looping forever.
    for (int i = 0; i < 20 && !saw_eof; ++i) {
      HostSaid ev = co_await c->next_event();
      auto* d = ev.as<evt::LoopbackTunnelData>();
      CO_ASSERT_TRUE(d);
      // Data events answer no request and so carry no req_id. The budget test below relies on this
      // to tell replies from data.
      EXPECT_FALSE(ev.req_id.has_value());
      auto bytes = remote::ws::base64_decode(d->data_base64);
      output.append(bytes->begin(), bytes->end());
      saw_eof = d->eof;
    }
    // Both directions have ended by now, so the tunnel is already forgotten before any close
    // request. That is why this write gets unknown_tunnel.
    HostSaid late = co_await ask(*c, w3, 4);
    said.push_back(late);
    const auto close = req(msg::req::CloseLoopbackTunnel{"t-1"});
    // Closing is answered alike for a tunnel that has ended and for an id that was never opened,
    // so a client may close without knowing the state.
    const auto close_unknown = req(msg::req::CloseLoopbackTunnel{"never"});
    HostSaid closed = co_await ask(*c, close, 5);
    HostSaid closed2 = co_await ask(*c, close_unknown, 6);
    said.push_back(closed);
    said.push_back(closed2);
  });
  // This has to be fatal: if the coroutine stopped early, the indexes below would reach past the
  // end of said.
  ASSERT_EQ(said.size(), 6u);
  EXPECT_EQ(said[0].as<evt::LoopbackTunnelOpened>()->tunnel_id, "t-1");
  EXPECT_EQ(said[1].as<evt::ActionOk>()->detail, "t-1");
  EXPECT_TRUE(said[2].as<evt::ActionOk>());
  EXPECT_TRUE(saw_eof);
  EXPECT_EQ(received, "ping ");
  EXPECT_EQ(output, "pong:ping ");
  EXPECT_EQ(error_code_of(said[3]), "unknown_tunnel");
  EXPECT_EQ(said[4].as<evt::LoopbackTunnelClosed>()->reason, "closed_by_client");
  EXPECT_EQ(said[5].as<evt::LoopbackTunnelClosed>()->reason, "closed_by_client");
}

TEST_F(TunnelRequests, LoopbackTunnelRefusals) {
  // A port that is bound but not listening answers nothing.
  tcp::socket bound(rt_->executor());
  // Port 0 lets the kernel pick a free port. The socket stays open through the test so that no
  // other program can take the port and start to answer on it.
  bound.open(tcp::v4());
  bound.bind(tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  const auto dead = bound.local_endpoint().port();
  // No tunnel "t" is ever opened, so the writes also show the order of checks: size, then base64,
  // then the tunnel's id. The text of 98,305 characters is no multiple of four, yet it is refused
  // for its size, before decoding. 65,536 and 65,537 bytes both encode to 87,384 characters, so
  // the fifth step needs a check of the decoded length.
  std::vector<Step> steps = {
      {open_lb("bad id", 8080)},
      {open_lb("t", 1023)},
      {open_lb("t", dead)},
      {write_lb("t", std::string(98'305, 'A'), false)},
      {write_lb("t", b64(std::string(65'537, 'x')), false)},
      {write_lb("t", "***", false)},
      {write_lb("t", b64("x"), false)},
  };
  const auto said = talk(steps);
  ASSERT_EQ(said.size(), 7u);
  EXPECT_EQ(said[0].as<evt::Error>()->message, "INVALID_ARGUMENT: invalid tunnel_id");
  // 1023 is the last privileged port, so this step sits right on the edge of the rule.
  EXPECT_EQ(error_code_of(said[1]), "PERM_PRIVILEGED_PORT_BLOCKED");
  EXPECT_EQ(said[2].as<evt::Error>()->message, "远端本机 127.0.0.1:" + std::to_string(dead) + " 未监听");
  EXPECT_EQ(said[3].as<evt::Error>()->message, "INVALID_ARGUMENT: loopback tunnel write chunk exceeds 64 KiB limit");
  EXPECT_EQ(said[4].as<evt::Error>()->message, "INVALID_ARGUMENT: loopback tunnel write chunk exceeds 64 KiB limit");
  EXPECT_EQ(error_code_of(said[5]), "bad_base64");
  EXPECT_EQ(error_code_of(said[6]), "unknown_tunnel");

  // The ttl is clamped to 5 through 180 seconds: 0 is raised to 5 and 1000 is cut to 180. A
  // request without one gets the longest time.
  EXPECT_EQ(srv::HostLoopbackTunnels::ttl_of(0), std::chrono::seconds(5));
  EXPECT_EQ(srv::HostLoopbackTunnels::ttl_of(1000), std::chrono::seconds(180));
  EXPECT_EQ(srv::HostLoopbackTunnels::ttl_of(std::nullopt), std::chrono::seconds(180));

  // The permission and lock checks come before the dial, so it does not matter whether anything
  // listens on 8080.
  files_->remote_terminal = false;
  EXPECT_EQ(error_code_of(talk({{open_lb("t", 8080)}}).at(0)), "PERM_TERMINAL_DISABLED");
  // The permission must be on again, or its refusal would hide the one for the locked screen.
  files_->remote_terminal = true;
  files_->lock_state = srv::HostLockState{true, true};
  EXPECT_EQ(error_code_of(talk({{open_lb("t", 8080)}}).at(0)), "HOST_SCREEN_LOCKED");
}

// Nothing accepts on this listener. The kernel completes the connections from the listen backlog,
// which is enough for an open to succeed.
TEST_F(TunnelRequests, AtMostEightLoopbackTunnelsAndEndedOnesMakeRoom) {
  std::vector<HostSaid> said;
  run([&]() -> asio::awaitable<void> {
    tcp::acceptor a = co_await listen_loopback();
    const auto port = a.local_endpoint().port();
    auto c = co_await admitted();
    CO_ASSERT_TRUE(c);
    // The ids run from t0 to t8. The first eight opens fill the session and the ninth must be
    // refused.
    for (int i = 0; i < 9; ++i) {
      const auto open = open_lb("t" + std::to_string(i), port);
      HostSaid reply = co_await ask(*c, open, 1);
      said.push_back(reply);
    }
    // Ending one tunnel's writing frees its place for the next open.
    const auto end = write_lb("t0", "", true);
    HostSaid ended = co_await ask(*c, end, 2);
    said.push_back(ended);
    HostSaid again;
    // The answer to the write can come before the place is free, so the open is tried up to 50
    // times, 20 ms apart, or about a second. A refused open keeps nothing, so the same id can be
    // used each time.
    for (int i = 0; i < 50; ++i) {
      const auto open = open_lb("t9", port);
      again = co_await ask(*c, open, 3);
      if (!again.as<evt::Error>()) break;
      co_await sleep_for(std::chrono::milliseconds(20));  // the writer ends on its own strand turn
    }
    // The last answer is kept even if it is an error, so a failure shows its text at said[10].
    said.push_back(again);
  });
  ASSERT_EQ(said.size(), 11u);
  for (int i = 0; i < 8; ++i) EXPECT_TRUE(said[i].as<evt::LoopbackTunnelOpened>()) << said[i].text;
  EXPECT_EQ(said[8].as<evt::Error>()->code, "SESSION_LIMIT");
  EXPECT_TRUE(said[9].as<evt::ActionOk>());
  EXPECT_TRUE(said[10].as<evt::LoopbackTunnelOpened>()) << said[10].text;
}

// A session that ends while a tunnel's service is being dialled keeps no tunnel: the dialled
// connection is closed at once, not left to its time to live with nobody to read it. Whether
// the open has begun dialling when the session ends or not, the answer is the same.
TEST_F(TunnelRequests, AnOpenThatConnectsAfterTheSessionEndedKeepsNoTunnel) {
  run([&]() -> asio::awaitable<void> {
    tcp::acceptor a = co_await listen_loopback();
    const auto port = a.local_endpoint().port();
    // The tunnels are built directly, without a session, so the test decides when the end comes.
    // The callback accepts each message and drops it.
    auto tunnels = std::make_shared<srv::HostLoopbackTunnels>([](msg::TrpRpcMessage) { return true; },
                                                              std::chrono::seconds(5), nullptr);
    // The result is shared with the detached coroutine, so it stays valid even if a failed check
    // ends this one first. An empty optional means not answered yet.
    auto reply = std::make_shared<std::optional<msg::TrpRpcMessage>>();
    // The lambda takes parameters instead of captures: they are copied into the coroutine's frame,
    // while captures would die with the temporary lambda at the end of this statement.
    asio::co_spawn(
        co_await asio::this_coro::executor,
        [](std::shared_ptr<srv::HostLoopbackTunnels> t, std::uint16_t port,
           std::shared_ptr<std::optional<msg::TrpRpcMessage>> reply) -> asio::awaitable<void> {
          *reply = co_await t->open("t", port, 60);
        }(tunnels, port, reply),
        asio::detached);
    // The open may hold no tunnel yet at this moment, so close_all has to affect opens still under
    // way as well as the tunnels already kept.
    tunnels->close_all();  // the session ends
    for (int i = 0; i < 3000 && !*reply; ++i) co_await sleep_for(std::chrono::milliseconds(10));  // bounded to 30 s
    CO_ASSERT_TRUE(reply->has_value());
    // The first star goes through the shared pointer and the second through the optional, which
    // leaves the address of the variant for get_if.
    const auto* refused = std::get_if<evt::Error>(&**reply);
    CO_ASSERT_TRUE(refused != nullptr);
    EXPECT_EQ(refused->code, "SESSION_ENDED");
    EXPECT_EQ(tunnels->size(), 0u);
    // A connection that reached the service before the end is closed: it reads the end at once.
    a.non_blocking(true);
    // The acceptor does not block, so accept fails at once if the open never dialled. There is
    // then no connection to check.
    boost::system::error_code accept_ec;
    tcp::socket service = a.accept(accept_ec);
    if (!accept_ec) {
      char byte = 0;
      // Three outcomes are told apart: an ended connection becomes unexpected_eof, one left open
      // becomes timed_out after 5 seconds, and a byte received is a value. Only the first passes.
      auto read = co_await with_timeout(
          [](tcp::socket& s, char& b) -> asio::awaitable<net::IoResult<std::size_t>> {
            auto [ec, n] = co_await s.async_read_some(asio::buffer(&b, 1), use_nothrow);
            if (ec) co_return std::unexpected(net::IoError{net::IoErrorKind::unexpected_eof, ec.message()});
            co_return n;
          }(service, byte),
          std::chrono::seconds(5), net::IoError{net::IoErrorKind::timed_out, "still open"});
      CO_ASSERT_TRUE(!read.has_value());
      EXPECT_EQ(read.error().kind, net::IoErrorKind::unexpected_eof) << read.error().message;
    }
  });
}

// A local service that writes as fast as each accepted connection takes it, at most
// `limit` bytes a connection.
asio::awaitable<void> pour(tcp::socket s, std::size_t limit) {
  const std::vector<std::uint8_t> chunk(65'536, 'z');
  // The limit is looked at between chunks. The 48 MiB used below are exactly 768 chunks of 64 KiB,
  // so the loop stops right on it.
  for (std::size_t sent = 0; sent < limit;) {
    auto [ec, n] = co_await asio::async_write(s, asio::buffer(chunk), use_nothrow);
    if (ec) break;
    sent += n;
  }
}
// Ends when `a` is closed.
asio::awaitable<void> firehose(std::shared_ptr<tcp::acceptor> a, int connections, std::size_t limit) {
  // Each connection gets its own coroutine, so one that is stalled by a full tunnel does not hold
  // up the next accept. The shared pointer keeps the acceptor alive while this one waits.
  for (int i = 0; i < connections; ++i) {
    auto [ec, s] = co_await a->async_accept(use_nothrow);
    if (ec) co_return;
    asio::co_spawn(co_await asio::this_coro::executor, pour(std::move(s), limit), asio::detached);
  }
}

// Eight services offer 48 MiB each, 384 MiB in all, or 512 MiB as base64. A controller that stops
// reading must make the host stop reading too, so the heap may grow by less than 48 MiB.
TEST_F(TunnelRequests, LoopbackTunnelsWaitForRoomInTheSessionsBudget) {
  constexpr int kTunnels = 8;
  std::size_t before = 0, after = 0;
  int opened = 0;
  run([&]() -> asio::awaitable<void> {
    auto a = std::make_shared<tcp::acceptor>(co_await listen_loopback());
    const auto port = a->local_endpoint().port();
    asio::co_spawn(co_await asio::this_coro::executor, firehose(a, kTunnels, 48u << 20), asio::detached);
    auto c = co_await admitted();
    CO_ASSERT_TRUE(c);
    // Measured after admission, so what the session itself costs is not counted as growth.
    before = live_heap_bytes();
    // Every tunnel opens (its reply read among the data of those before it)...
    for (int i = 0; i < kTunnels; ++i) {
      // Each open has an id of its own, from 1 to 8, because its reply has to be found among the
      // data of the tunnels opened earlier.
      const auto id = static_cast<std::uint64_t>(i + 1);
      CO_ASSERT_TRUE(co_await c->send_request(open_lb("t" + std::to_string(i), port), id));
      for (int n = 0; n < 100'000; ++n) {
        HostSaid s = co_await c->next_event();
        // Anything but an event, such as a time-out, gives up on this tunnel. The count in opened
        // then falls short and the test fails on it.
        if (s.kind != HostSaid::Kind::event) break;
        if (s.req_id == id) {
          if (s.as<evt::LoopbackTunnelOpened>()) ++opened;
          break;
        }
      }
    }
    // ...then the controller reads nothing while the services pour.
    co_await sleep_for(std::chrono::seconds(3));
    // Read while the controller is still connected and the tunnels are still held, since ending
    // the session would free what is being measured.
    after = live_heap_bytes();
    a->close();  // a service that never got its connection waits no longer
  });
  EXPECT_EQ(opened, kTunnels);
  // The session's budget and what is in flight; without it, hundreds of MiB of base64.
  EXPECT_LT(after > before ? after - before : 0, std::size_t{48} << 20);
}

// The next binary packet of the host for a stream, skipping events.
asio::awaitable<std::optional<std::vector<std::uint8_t>>> next_packet(ScriptedController& c) {
  // Returns nullopt after 100 rounds without a packet, or as soon as something other than an event
  // or packet comes. The stream id is not looked at, so a caller with several streams must check
  // it.
  for (int i = 0; i < 100; ++i) {
    // Packets already set aside go first, oldest first, or the bytes of a stream would come out of
    // order.
    if (!c.packets.empty()) {
      auto p = std::move(c.packets.front());
      c.packets.erase(c.packets.begin());
      co_return p;
    }
    HostSaid s = co_await c.next();
    if (s.kind == HostSaid::Kind::packet) co_return s.packet;
    if (s.kind != HostSaid::Kind::event) co_return std::nullopt;
  }
  co_return std::nullopt;
}

TEST_F(TunnelRequests, TcpTunnelBridgesBytesWithCreditAndHalfClose) {
  std::string target_got;
  std::vector<std::string> problems;
  std::uint64_t received_before_ack = 0, received_after_ack = 0;
  bool got_fin = false;
  run([&]() -> asio::awaitable<void> {
    tcp::acceptor a = co_await listen_loopback();
    const auto port = a.local_endpoint().port();
    auto c = co_await admitted();
    CO_ASSERT_TRUE(c);
    const auto open = open_tcp(7, " [127.0.0.1] ", port);
    // The request is sent without waiting for its reply, because the test first accepts the
    // connection on the target's side.
    const bool sent = co_await c->send_request(open, 1);
    CO_ASSERT_TRUE(sent);
    tcp::socket target = co_await a.async_accept(asio::use_awaitable);
    HostSaid opened = co_await c->next_event();
    auto* o = opened.as<evt::TcpTunnelOpened>();
    CO_ASSERT_TRUE(o);
    EXPECT_EQ(opened.req_id, 1u);
    // The spaces and brackets sent around the host are gone from the resolved address.
    EXPECT_EQ(o->resolved_addr, "127.0.0.1:" + std::to_string(port));
    // Controller to target, acknowledged.
    std::vector<std::uint8_t> pkt(5 + 5);
    (void)wire::encode_tunnel_data(7, std::span(reinterpret_cast<const std::uint8_t*>("hello"), 5), pkt);
    // The packet has five bytes in front of the five of "hello". It is kept, as the same one is
    // sent again after the target's end.
    const bool data_sent = co_await c->send_packet(pkt);
    CO_ASSERT_TRUE(data_sent);
    char buf[5];
    co_await asio::async_read(target, asio::buffer(buf), asio::use_awaitable);
    target_got.assign(buf, 5);
    auto ack = co_await next_packet(*c);
    CO_ASSERT_TRUE(ack);
    auto decoded_ack = wire::TunnelAckPacket::decode(*ack);
    CO_ASSERT_TRUE(decoded_ack);
    // The credit counts bytes of data alone, five here, without the packet's header.
    EXPECT_EQ(decoded_ack->credit, 5u);
    // Target to controller: no more than the initial window without acknowledgements.
    const std::string big(600'000, 'z');
    // 600,000 bytes are 75,712 more than the window of 524,288, so the host certainly has more to
    // send when the window is used up.
    co_await asio::async_write(target, asio::buffer(big), asio::use_awaitable);
    while (received_before_ack < 524'288) {
      auto p = co_await next_packet(*c);
      CO_ASSERT_TRUE(p);
      auto d = wire::decode_tunnel_data(*p);
      CO_ASSERT_TRUE(d && d->stream_id == 7);
      received_before_ack += d->data.size();
    }
    // The loop stops at or above the window, so this equality is what shows that the host did not
    // overshoot it.
    EXPECT_EQ(received_before_ack, 524'288u);
    // Nothing more arrives until credit comes (a bounded look).
    HostSaid quiet = co_await c->next(std::chrono::milliseconds(300));
    EXPECT_EQ(quiet.kind, HostSaid::Kind::timeout);
    // The credit is smaller than the 75,712 bytes left, so exactly 10,000 may follow and 65,712
    // still wait.
    const auto credit = wire::TunnelAckPacket::encode(wire::TunnelAckPacket{7, 10'000});
    const bool ack_sent = co_await c->send_packet(credit);
    CO_ASSERT_TRUE(ack_sent);
    while (received_after_ack < 10'000) {
      auto p = co_await next_packet(*c);
      CO_ASSERT_TRUE(p);
      received_after_ack += wire::decode_tunnel_data(*p)->data.size();
    }
    EXPECT_EQ(received_after_ack, 10'000u);
    // The target ends its side: one close with flag 1; give it all the credit to drain.
    const auto more = wire::TunnelAckPacket::encode(wire::TunnelAckPacket{7, 2'000'000});
    // This credit far exceeds the remaining 65,712 bytes, so the target's end cannot be held back
    // behind data waiting for credit.
    const bool more_sent = co_await c->send_packet(more);
    CO_ASSERT_TRUE(more_sent);
    // Only the sending side is shut down. The target can still read, which the late packet below
    // depends on.
    target.shutdown(tcp::socket::shutdown_send);
    for (int i = 0; i < 200 && !got_fin; ++i) {
      auto p = co_await next_packet(*c);
      CO_ASSERT_TRUE(p);
      // Remaining data packets are passed over by their first byte, and only a packet starting
      // with 0x32 is decoded as a close.
      if ((*p)[0] == 0x32) {
        auto close = wire::TunnelClosePacket::decode(*p);
        CO_ASSERT_TRUE(close);
        EXPECT_EQ(close->flags, 1);
        got_fin = true;
      }
    }
    // After the target's end, controller data still reaches it.
    const bool late_sent = co_await c->send_packet(pkt);
    CO_ASSERT_TRUE(late_sent);
    co_await asio::async_read(target, asio::buffer(buf), asio::use_awaitable);
    EXPECT_EQ(std::string(buf, 5), "hello");
    // A reset from the controller stops the stream: the target sees its end.
    const auto reset = wire::TunnelClosePacket::encode(wire::TunnelClosePacket{7, 2});
    const bool reset_sent = co_await c->send_packet(reset);
    CO_ASSERT_TRUE(reset_sent);
    // An orderly end and a connection reset both count as the end of the stream, so any error
    // passes.
    auto [ec, n] = co_await target.async_read_some(asio::buffer(buf), use_nothrow);
    EXPECT_TRUE(ec) << n;
  });
  EXPECT_EQ(target_got, "hello");
  EXPECT_TRUE(got_fin);
}

TEST_F(TunnelRequests, TcpTunnelRefusalsAndTheTargetPolicy) {
  // This listener never accepts either. It stays open to the end of the test, so later opens to
  // its port can fail only by policy.
  tcp::acceptor a(rt_->executor());
  a.open(tcp::v4());
  a.bind(tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  a.listen();
  const auto port = a.local_endpoint().port();
  // The first three steps have stream 0, port 0 and a host that is empty once trimmed. The mapped
  // IPv6 form in the fifth must be judged as the IPv4 address inside it. Stream 4 is opened twice,
  // and the second open finds it active.
  const auto said = talk({
      {open_tcp(0, "127.0.0.1", port)},
      {open_tcp(1, "127.0.0.1", 0)},
      {open_tcp(1, " [ ] ", port)},
      {open_tcp(2, "169.254.169.254", 80)},
      {open_tcp(3, "::ffff:100.100.100.200", 80)},
      {open_tcp(4, "127.0.0.1", port)},
      {open_tcp(4, "127.0.0.1", port)},
  });
  ASSERT_EQ(said.size(), 7u);
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(said[i].as<evt::Error>()->message,
              "INVALID_ARGUMENT: stream_id, remote_host, and remote_port (1..=65535) must be valid");
  EXPECT_EQ(error_code_of(said[3]), "PERM_TUNNEL_TARGET_BLOCKED");
  EXPECT_EQ(said[3].req_id, 4u);
  EXPECT_EQ(said[4].as<evt::Error>()->message,
            "PERM_TUNNEL_TARGET_BLOCKED: Alibaba Cloud metadata SSRF target 100.100.100.200 is blocked");
  EXPECT_TRUE(said[5].as<evt::TcpTunnelOpened>()) << said[5].text;
  EXPECT_EQ(said[6].as<evt::Error>()->message, "INVALID_ARGUMENT: tunnel stream_id 4 is already active");
  auto events = files_->security_event_names();
  // The two blocked targets are reported, and the malformed requests and the repeated stream are
  // not.
  EXPECT_EQ(std::count(events.begin(), events.end(), "tcp_tunnel_ssrf_blocked"), 2);

  files_->tunnel_scope = "disabled";
  EXPECT_EQ(talk({{open_tcp(1, "127.0.0.1", port)}}).at(0).as<evt::Error>()->message,
            "PERM_TUNNEL_TARGET_BLOCKED: TCP port forwarding is disabled on this host");
  files_->tunnel_scope = "loopback_only";
  EXPECT_EQ(talk({{open_tcp(1, "10.0.0.1", 80)}}).at(0).as<evt::Error>()->message,
            "PERM_TUNNEL_TARGET_BLOCKED: host tcp_tunnel_scope=loopback_only blocks non-loopback target 10.0.0.1");
}

TEST_F(TunnelRequests, SixtyFourStreamsAtMostAndTheSessionEndClosesThem) {
  std::vector<HostSaid> said;
  bool all_ended = true;
  run([&]() -> asio::awaitable<void> {
    std::vector<tcp::socket> targets;  // sockets of this coroutine's context live inside it
    tcp::acceptor a = co_await listen_loopback();
    const auto port = a.local_endpoint().port();
    {
      // The controller lives in an inner block, so leaving the block ends its session while the
      // targets are still there to notice.
      auto c = co_await admitted();
      CO_ASSERT_TRUE(c);
      for (std::uint32_t i = 1; i <= 65; ++i) {
        const auto open = open_tcp(i, "127.0.0.1", port);
        HostSaid reply = co_await ask(*c, open, i);
        said.push_back(reply);
        // The 65th open is refused without a connection, so waiting to accept one for it would
        // never end.
        if (i <= 64) targets.push_back(co_await a.async_accept(asio::use_awaitable));
      }
    }  // the controller leaves
    for (auto& t : targets) {
      char b;
      auto [ec, n] = co_await t.async_read_some(asio::buffer(&b, 1), use_nothrow);
      // A successful read would mean a byte arrived, though nobody sent one. Each target must see
      // its connection end instead.
      if (!ec) all_ended = false;
    }
  });
  ASSERT_EQ(said.size(), 65u);
  for (int i = 0; i < 64; ++i) EXPECT_TRUE(said[i].as<evt::TcpTunnelOpened>()) << said[i].text;
  EXPECT_EQ(said[64].as<evt::Error>()->message, "SESSION_LIMIT: maximum 64 concurrent TCP tunnel streams reached");
  EXPECT_TRUE(all_ended);
}

}  // namespace
}  // namespace tavo::test
