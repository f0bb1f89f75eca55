#include "remote/net/stream.hpp"

#include <gtest/gtest.h>

#include "remote/net/text_util.hpp"
#include "remote/net/net_test_support.hpp"

namespace tavo::remote::net::net_test {
namespace {

class MeteredStream : public NetTest {};

TEST_F(MeteredStream, CountsWhatPassesAndShutsDownTheStreamInside) {
  auto meter = std::make_shared<RelayByteMeter>();
  const auto log = run([](std::shared_ptr<RelayByteMeter> m) -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> log;
    auto listener = co_await listen_loopback();
    auto [peer, mine] = co_await (accept_one(listener) && connect_to(listener.local_endpoint().port()));
    WsStream s = WsStream::metered(make_tcp_stream(std::move(mine)), m);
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
    WsStream s = WsStream::metered(make_tcp_stream(std::move(mine)), m);
    s.abort();  // the connection is gone under the wrapper
    auto w = co_await s.write_all(as_bytes_span("lost"));
    co_return static_cast<bool>(w);
  }(meter));
  EXPECT_FALSE(ok);
  EXPECT_EQ(meter->tx_bytes.load(), 0u);
}

}  // namespace
}  // namespace tavo::remote::net::net_test
