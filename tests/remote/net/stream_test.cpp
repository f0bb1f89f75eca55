#include "remote/net/stream.hpp"

#include <gtest/gtest.h>

#include <optional>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "base/async.hpp"
#include "base/use_nothrow.hpp"
#include "remote/net/text_util.hpp"
#include "remote/net/net_test_support.hpp"
#include "support/test_peer_role.hpp"

namespace tavo::remote::net::net_test {
namespace {

class MeteredStream : public NetTest {};

TEST_F(MeteredStream, CountsWhatPassesAndShutsDownTheStreamInside) {
  auto meter = std::make_shared<RelayByteMeter>();
  const auto log = run([](std::shared_ptr<RelayByteMeter> m) -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> log;
    auto listener = co_await listen_loopback();
    auto [peer, mine] = co_await (accept_one(listener) && connect_to(listener.local_endpoint().port()));
    WsStream s = WsStream::metered(make_tcp_stream(std::move(mine), tavo::test::test_peer_role()), m);
    log.push_back("active " + std::to_string(m->active_streams.load()));
    const ByteTransport* inner = s.transport()->wrapped();
    log.push_back(inner != nullptr && inner->kind() == WsStreamKind::tcp ? "wraps tcp" : "?");
    (void)co_await s.write_all(as_bytes_span("abc"), as_bytes_span("de"));
    (void)co_await s.flush();
    co_await send_text(peer, "xyz");
    std::uint8_t buf[16];
    auto n = co_await s.read_some(buf);
    log.push_back("read " + std::to_string(n.value_or(0)));
    (void)co_await s.shutdown();  // the TCP stream inside ends its write side
    log.push_back("peer got " + co_await read_until_close(peer, 2s));
    peer.close();
    auto end = co_await s.read_some(buf);  // end of stream: nothing is added
    log.push_back("end " + std::to_string(end.value_or(99)));
    s = WsStream();
    log.push_back("active " + std::to_string(m->active_streams.load()));
    co_return log;
  }(meter));
  EXPECT_EQ(log, (std::vector<std::string>{"active 1", "wraps tcp", "read 3", "peer got abcde", "end 0", "active 0"}));
  EXPECT_EQ(meter->tx_bytes.load(), 5u);
  EXPECT_EQ(meter->rx_bytes.load(), 3u);
}

TEST_F(MeteredStream, AFailedWriteCountsNothing) {
  auto meter = std::make_shared<RelayByteMeter>();
  const auto ok = run([](std::shared_ptr<RelayByteMeter> m) -> asio::awaitable<bool> {
    auto listener = co_await listen_loopback();
    auto [peer, mine] = co_await (accept_one(listener) && connect_to(listener.local_endpoint().port()));
    WsStream s = WsStream::metered(make_tcp_stream(std::move(mine), tavo::test::test_peer_role()), m);
    s.abort();  // the connection is gone under the wrapper
    auto w = co_await s.write_all(as_bytes_span("lost"));
    co_return static_cast<bool>(w);
  }(meter));
  EXPECT_FALSE(ok);
  EXPECT_EQ(meter->tx_bytes.load(), 0u);
}

class TimedStream : public NetTest {};

template <class T>
std::string described(const IoResult<T>& r) {
  return r ? std::string("(ok)") : std::string(io_error_kind_name(r.error().kind)) + ": " + r.error().message;
}

// A connected pair: ours as a stream whose tasks run on the calling coroutine's strand.
struct Pair {
  tcp::socket peer;
  WsStream mine;
};
asio::awaitable<Pair> timed_pair(StreamTimeouts timeouts) {
  auto listener = co_await listen_loopback();
  auto [peer, mine] = co_await (accept_one(listener) && connect_to(listener.local_endpoint().port()));
  WsStream s = make_tcp_stream(std::move(mine), tavo::test::test_peer_role());
  s.set_timeouts(timeouts, co_await asio::this_coro::executor);
  co_return Pair{std::move(peer), std::move(s)};
}

// Returns once a read bounded by `bound`, begun after the reads already waiting, has
// timed out: a bound of that length on one of those reads has fired by then.
asio::awaitable<void> bound_passes(std::chrono::milliseconds bound) {
  auto witness = co_await timed_pair({.read = bound});
  std::uint8_t buf[1];
  (void)co_await witness.mine.read_some(buf);
}

// What the first read on `s` ends with while `peer` says one byte: once a read bound of
// `silence` has passed (a bound that must not end the read), or, with none, once the read
// has ended (a bound that must end it; 10 s at most, for one that never fires).
asio::awaitable<std::string> first_read(WsStream& s, tcp::socket& peer,
                                        std::optional<std::chrono::milliseconds> silence) {
  asio::steady_timer read_ended(co_await asio::this_coro::executor, 10s);
  auto speak = [](tcp::socket& peer, std::optional<std::chrono::milliseconds> silence,
                  asio::steady_timer& read_ended) -> asio::awaitable<void> {
    if (silence) {
      co_await bound_passes(*silence);
    } else {
      (void)co_await read_ended.async_wait(use_nothrow);
    }
    boost::system::error_code ignored;
    asio::write(peer, asio::buffer("x", 1), ignored);
  };
  auto listen = [](WsStream& s, asio::steady_timer& read_ended) -> asio::awaitable<std::string> {
    std::uint8_t buf[16];
    auto r = co_await s.read_some(buf);
    read_ended.cancel();
    co_return r ? "read " + std::string(reinterpret_cast<const char*>(buf), *r) : described(r);
  };
  co_return co_await (speak(peer, silence, read_ended) && listen(s, read_ended));
}

TEST_F(TimedStream, ASilentPeerEndsTheReadAndTheConnection) {
  const auto log = run([]() -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> log;
    auto p = co_await timed_pair({.read = 100ms});
    std::uint8_t buf[16];
    auto r = co_await p.mine.read_some(buf);
    log.push_back(r ? "read" : described(r));
    // The connection is gone for the peer too, and the stream stays failed.
    log.push_back("peer got '" + co_await read_until_close(p.peer, 5s) + "'");
    auto w = co_await p.mine.write_all(as_bytes_span("late"));
    log.push_back(w ? "wrote" : described(w));
    co_return log;
  }());
  EXPECT_EQ(log, (std::vector<std::string>{"timed_out: read timed out", "peer got ''", "timed_out: read timed out"}));
}

TEST_F(TimedStream, APeerThatDoesNotReadEndsTheWrite) {
  const auto error = run([]() -> asio::awaitable<std::string> {
    auto p = co_await timed_pair({.write = 200ms});
    tcp_socket_of(p.mine)->set_option(asio::socket_base::send_buffer_size(16'384));
    p.peer.set_option(asio::socket_base::receive_buffer_size(16'384));
    const std::vector<std::uint8_t> big(64 << 20, 0x5a);  // far more than both buffers hold
    auto w = co_await p.mine.write_all(big);
    co_return w ? std::string("wrote") : described(w);
  }());
  EXPECT_EQ(error, "timed_out: write timed out");
}

TEST_F(TimedStream, AWriteLastsAsLongAsThePeerKeepsReading) {
  // 1 MiB through buffers of 16 KiB to a peer that reads 32 KiB every 50 ms: the write takes
  // several times its 300 ms bound and succeeds, for the peer acknowledges all along. A peer
  // that stops reading after 256 KiB stalls it, and the bound ends it.
  struct Case {
    std::size_t peer_reads;
    std::string_view result;
  };
  constexpr Case kCases[] = {{std::size_t{1} << 20, "(ok)"}, {256u << 10, "timed_out: write timed out"}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.result);
    const auto result = run([](Case c) -> asio::awaitable<std::string> {
      auto p = co_await timed_pair({.write = 300ms});
      tcp_socket_of(p.mine)->set_option(asio::socket_base::send_buffer_size(16'384));
      p.peer.set_option(asio::socket_base::receive_buffer_size(16'384));
      auto slow_reader = [](tcp::socket& s, std::size_t total) -> asio::awaitable<void> {
        std::vector<std::uint8_t> buf(32'768);
        for (std::size_t got = 0; got < total;) {
          co_await sleep_for(50ms);
          auto [ec, n] = co_await s.async_read_some(asio::buffer(buf, std::min(buf.size(), total - got)), use_nothrow);
          if (ec) co_return;
          got += n;
        }
      };
      auto writer = [](WsStream& s) -> asio::awaitable<std::string> {
        const std::vector<std::uint8_t> data(std::size_t{1} << 20, 0x5a);
        auto w = co_await s.write_all(data);
        co_return described(w);
      };
      co_return co_await (slow_reader(p.peer, c.peer_reads) && writer(p.mine));
    }(c));
    EXPECT_EQ(result, c.result);
  }
}

TEST_F(TimedStream, TheBoundIsPerOperationNotForTheWholeConnection) {
  // The peer talks every 50 ms for half a second; reads bounded at 300 ms all succeed.
  const auto got = run([]() -> asio::awaitable<std::string> {
    auto p = co_await timed_pair({.read = 300ms, .write = 300ms});
    auto talk = [](tcp::socket& s) -> asio::awaitable<void> {
      for (int i = 0; i < 10; ++i) {
        co_await sleep_for(50ms);
        co_await send_text(s, "x");
      }
    };
    auto listen = [](WsStream& s) -> asio::awaitable<std::string> {
      std::string got;
      std::uint8_t buf[16];
      while (got.size() < 10) {
        auto n = co_await s.read_some(buf);
        if (!n) co_return got + " " + described(n);
        got.append(reinterpret_cast<const char*>(buf), *n);
      }
      co_return got;
    };
    auto got = co_await (talk(p.peer) && listen(p.mine));
    co_return got;
  }());
  EXPECT_EQ(got, "xxxxxxxxxx");
}

TEST_F(TimedStream, ANewBoundReplacesTheOldOne) {
  // Only the bound in force when the read waits counts, be it shorter or longer than the
  // one it replaced: the peer speaks once the read ended, or once the replaced bound passed.
  struct Case {
    std::chrono::milliseconds first, second;
    std::optional<std::chrono::milliseconds> silence;
    std::string_view result;
  };
  constexpr Case kCases[] = {
      {3600s, 100ms, std::nullopt, "timed_out: read timed out"},
      {100ms, 3600s, 100ms, "read x"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.result);
    const auto result = run([](Case c) -> asio::awaitable<std::string> {
      auto p = co_await timed_pair({.read = c.first});
      p.mine.set_timeouts({.read = c.second}, co_await asio::this_coro::executor);
      co_return co_await first_read(p.mine, p.peer, c.silence);
    }(c));
    EXPECT_EQ(result, c.result);
  }
}

TEST_F(TimedStream, AStreamDroppedWhileWatchedLeavesNothingBehind) {
  // The watchdog outlives neither the transport it watches nor the runtime.
  const auto peer_saw = run([]() -> asio::awaitable<std::string> {
    auto p = co_await timed_pair({.read = 50ms, .write = 50ms});
    { WsStream gone = std::move(p.mine); }
    co_await bound_passes(50ms);  // past both bounds: nothing may fire on the freed transport
    co_return co_await read_until_close(p.peer, 5s);
  }());
  EXPECT_EQ(peer_saw, "");
}

// A stream made with a role is bounded as the role says, with no set_timeouts: the named
// roles by their defaults, a role of the test's own by its short bound from the stream's
// first read on, through a meter that wraps it too; set_timeouts replaces the role's bounds.
class RoleBoundStream : public NetTest {};

TEST_F(RoleBoundStream, AStreamMadeWithARoleGetsItsBounds) {
  struct Case {
    StreamRole role;
    StreamTimeouts bounds;
  };
  const Case kCases[] = {
      {StreamRole::control(), {.read = 0ms, .write = 10s}},
      {StreamRole::relay_leg(), {.read = 0ms, .write = 10s}},
      {StreamRole::page(), {.read = 0ms, .write = 10s}},
      {tavo::test::test_peer_role(), {}},
      {StreamRole::unbounded(), {}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.role.name());
    const auto bounds = run([](StreamRole role) -> asio::awaitable<StreamTimeouts> {
      auto listener = co_await listen_loopback();
      auto [peer, mine] = co_await (accept_one(listener) && connect_to(listener.local_endpoint().port()));
      co_return make_tcp_stream(std::move(mine), role).timeouts();
    }(c.role));
    EXPECT_EQ(bounds.read, c.bounds.read);
    EXPECT_EQ(bounds.write, c.bounds.write);
  }
}

TEST_F(RoleBoundStream, TheRolesBoundEndsASilentPeersReadUntilSetTimeoutsReplacesIt) {
  const StreamRole kShort = StreamRole::custom("short", {.read = 100ms});
  // The peer speaks once the read ended, or once the role's bound passed where the one set
  // must hold the read past it.
  struct Case {
    bool metered;
    std::optional<StreamTimeouts> replaced;
    std::optional<std::chrono::milliseconds> silence;
    std::string_view result;
  };
  const Case kCases[] = {
      {false, std::nullopt, std::nullopt, "timed_out: read timed out"},
      {true, std::nullopt, std::nullopt, "timed_out: read timed out"},
      {false, StreamTimeouts{.read = 3600s}, 100ms, "read x"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.result);
    const auto result = run([](Case c, StreamRole role) -> asio::awaitable<std::string> {
      auto listener = co_await listen_loopback();
      auto [peer, mine] = co_await (accept_one(listener) && connect_to(listener.local_endpoint().port()));
      WsStream s = make_tcp_stream(std::move(mine), role);
      if (c.metered) s = WsStream::metered(std::move(s), std::make_shared<RelayByteMeter>());
      if (c.replaced) s.set_timeouts(*c.replaced, co_await asio::this_coro::executor);
      co_return co_await first_read(s, peer, c.silence);
    }(c, kShort));
    EXPECT_EQ(result, c.result);
  }
}

}  // namespace
}  // namespace tavo::remote::net::net_test
