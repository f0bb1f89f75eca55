#pragma once
// Shared by the transport's network tests: a runtime to drive coroutines, loopback
// listeners on ephemeral ports, and small raw-socket peers.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "base/async.hpp"
#include "base/runtime.hpp"
#include "remote/net/asio_util.hpp"
#include "remote/net/socket_stream.hpp"

namespace tavo::remote::net::net_test {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using tcp = asio::ip::tcp;

/// A runtime for one test; run() drives a coroutine to its end on a strand of the
/// runtime, so sockets made inside may outlive the call (they belong to the runtime).
class NetTest : public ::testing::Test {
 protected:
  NetTest() : rt_(std::move(*Runtime::create(2))) {}

  template <class T>
  T run(asio::awaitable<T> work) {
    std::promise<T> done;
    asio::co_spawn(
        asio::make_strand(rt_->executor()),
        [](asio::awaitable<T> w, std::promise<T>& p) -> asio::awaitable<void> {
          try {
            p.set_value(co_await std::move(w));
          } catch (...) {
            p.set_exception(std::current_exception());
          }
        }(std::move(work), done),
        asio::detached);
    return done.get_future().get();
  }

  std::unique_ptr<Runtime> rt_;
};

/// A listener on 127.0.0.1 with an ephemeral port, on the calling coroutine's executor.
inline asio::awaitable<tcp::acceptor> listen_loopback(int backlog = asio::socket_base::max_listen_connections) {
  tcp::acceptor a(co_await asio::this_coro::executor);
  a.open(tcp::v4());
  a.set_option(asio::socket_base::reuse_address(true));
  a.bind(tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  a.listen(backlog);
  co_return a;
}

inline asio::awaitable<tcp::socket> accept_one(tcp::acceptor& a) {
  co_return co_await a.async_accept(asio::use_awaitable);
}

/// A loopback TCP port that refuses every connection while this is held: bound without
/// listening and without address reuse, so no test beside this one can take it meanwhile,
/// as it can a port merely closed, and answer in its place.
class RefusingPort {
 public:
  RefusingPort() : socket_(io_) {
    socket_.open(tcp::v4());
    socket_.bind(tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  }
  std::uint16_t port() const { return socket_.local_endpoint().port(); }

 private:
  asio::io_context io_;
  tcp::socket socket_;
};

/// A free loopback port (nothing listens there once this returns).
inline std::uint16_t closed_port() {
  asio::io_context io;
  tcp::acceptor a(io, {asio::ip::address_v4::loopback(), 0});
  return a.local_endpoint().port();
}

inline asio::awaitable<tcp::socket> connect_to(std::uint16_t port) {
  tcp::socket s(co_await asio::this_coro::executor);
  co_await s.async_connect(tcp::endpoint(asio::ip::address_v4::loopback(), port), asio::use_awaitable);
  co_return s;
}

inline asio::awaitable<tcp::socket> connect_to_v6(std::uint16_t port) {
  tcp::socket s(co_await asio::this_coro::executor);
  co_await s.async_connect(tcp::endpoint(asio::ip::address_v6::loopback(), port), asio::use_awaitable);
  co_return s;
}

/// Everything the peer sends until it closes (or `limit` passes), as text.
inline asio::awaitable<std::string> read_until_close(tcp::socket& s, std::chrono::milliseconds limit) {
  std::string out;
  asio::steady_timer deadline(co_await asio::this_coro::executor, limit);
  deadline.async_wait([&s](boost::system::error_code ec) {
    if (!ec) s.close();
  });
  char buf[4096];
  for (;;) {
    auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), use_nothrow);
    out.append(buf, n);
    if (ec) break;
  }
  deadline.cancel();
  co_return out;
}

inline asio::awaitable<void> send_text(tcp::socket& s, std::string_view bytes) {
  co_await asio::async_write(s, asio::buffer(bytes.data(), bytes.size()), asio::use_awaitable);
}

template <class T>
std::string error_of(const IoResult<T>& r) {
  return r ? std::string("(ok)") : r.error().message;
}

}  // namespace tavo::remote::net::net_test
