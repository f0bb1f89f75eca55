#include "remote/server/tunnels_loopback.hpp"

#include <algorithm>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "base/async.hpp"
#include "base/utf8.hpp"
#include "remote/server/request_arms.hpp"
#include "remote/server/upload_rules.hpp"
#include "remote/ws/base64.hpp"
#include "base/use_nothrow.hpp"

namespace tavo::remote::server {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

struct LoopbackWrite {
  std::vector<std::uint8_t> bytes;
  bool eof = false;
};

using LoopbackWriteChannel = asio::experimental::channel<void(boost::system::error_code, LoopbackWrite)>;

// One tunnel, shared by the table and its two tasks; touched on the session's strand only.
struct LoopbackTunnelState {
  LoopbackTunnelState(std::string tunnel_id, tcp::socket s)
      : id(std::move(tunnel_id)), socket(std::move(s)), writes(socket.get_executor(), kLoopbackWriteQueue) {}

  std::string id;
  tcp::socket socket;
  LoopbackWriteChannel writes;
  bool write_tx = true;  // the controller may still write (no end of data yet)
  bool reader_done = false;
  bool writer_done = false;
  bool aborted = false;

  // Stops both tasks; they end without another event.
  void abort() {
    aborted = true;
    writes.close();
    boost::system::error_code ec;
    socket.close(ec);
  }
};

namespace {

using SteadyTime = std::chrono::steady_clock::time_point;

struct LoopbackFail {
  bool timed_out = false;
  boost::system::error_code ec;
};

asio::awaitable<std::expected<std::size_t, LoopbackFail>> read_some(std::shared_ptr<LoopbackTunnelState> st,
                                                                std::vector<std::uint8_t>& buf) {
  auto [ec, n] = co_await st->socket.async_read_some(asio::buffer(buf), use_nothrow);
  if (ec && n == 0) co_return std::unexpected(LoopbackFail{false, ec});
  co_return n;
}

asio::awaitable<std::expected<std::size_t, LoopbackFail>> write_all(std::shared_ptr<LoopbackTunnelState> st,
                                                                const std::vector<std::uint8_t>& bytes) {
  auto [ec, n] = co_await asio::async_write(st->socket, asio::buffer(bytes), use_nothrow);
  if (ec) co_return std::unexpected(LoopbackFail{false, ec});
  co_return n;
}

asio::awaitable<std::expected<LoopbackWrite, LoopbackFail>> next_write(std::shared_ptr<LoopbackTunnelState> st) {
  auto [ec, item] = co_await st->writes.async_receive(use_nothrow);
  if (ec) co_return std::unexpected(LoopbackFail{false, ec});
  co_return std::move(item);
}

asio::awaitable<void> run_reader(std::shared_ptr<LoopbackTunnelState> st, LoopbackEventSink sink,
                                 std::shared_ptr<OutboundBudget> budget, SteadyTime deadline) {
  std::vector<std::uint8_t> buf(kLoopbackReadChunk);
  const LoopbackFail expired{true, {}};
  for (;;) {
    // The service's bytes stay in its socket while the controller is owed a full budget.
    const bool room = !budget || co_await wait_for_room(budget, deadline);
    if (st->aborted) break;
    auto r = room ? co_await with_deadline(read_some(st, buf), deadline, expired)
                  : std::expected<std::size_t, LoopbackFail>(std::unexpected(expired));
    if (st->aborted) break;
    if (r) {
      (void)sink(msg::evt::LoopbackTunnelData{st->id, ws::base64_encode(std::span(buf.data(), *r)), false});
      continue;
    }
    if (r.error().timed_out) {
      (void)sink(msg::evt::LoopbackTunnelClosed{st->id, "ttl_expired"});
    } else if (r.error().ec == asio::error::eof) {
      (void)sink(msg::evt::LoopbackTunnelData{st->id, "", true});
    } else {
      (void)sink(msg::evt::LoopbackTunnelClosed{st->id, r.error().ec.message()});
    }
    break;
  }
  st->reader_done = true;
}

asio::awaitable<void> run_writer(std::shared_ptr<LoopbackTunnelState> st, SteadyTime deadline) {
  const LoopbackFail expired{true, {}};
  for (;;) {
    auto item = co_await with_deadline(next_write(st), deadline, expired);
    if (st->aborted) break;
    if (!item) {
      // The time to live ends the writing half without a shutdown; a queue that lost its
      // sender is an end of data.
      if (!item.error().timed_out) {
        boost::system::error_code ec;
        st->socket.shutdown(tcp::socket::shutdown_send, ec);
      }
      break;
    }
    if (!item->bytes.empty()) {
      // A local service that stops reading holds the writer no longer than the time to live.
      auto written = co_await with_deadline(write_all(st, item->bytes), deadline, expired);
      if (!written || st->aborted) break;
    }
    if (item->eof) {
      boost::system::error_code ec;
      st->socket.shutdown(tcp::socket::shutdown_send, ec);
      break;
    }
  }
  st->writer_done = true;
  st->writes.close();  // later writes see a closed queue
}

asio::awaitable<std::expected<tcp::socket, boost::system::error_code>> connect_loopback(std::uint16_t port) {
  tcp::socket socket(co_await asio::this_coro::executor);
  auto [ec] = co_await socket.async_connect(tcp::endpoint(asio::ip::address_v4::loopback(), port),
                                            use_nothrow);
  if (ec) co_return std::unexpected(ec);
  co_return std::move(socket);
}

}  // namespace

HostLoopbackTunnels::HostLoopbackTunnels(LoopbackEventSink sink, std::chrono::milliseconds connect_limit,
                                         std::shared_ptr<OutboundBudget> budget)
    : sink_(std::move(sink)), connect_limit_(connect_limit), budget_(std::move(budget)) {}

HostLoopbackTunnels::~HostLoopbackTunnels() = default;

std::chrono::seconds HostLoopbackTunnels::ttl_of(std::optional<std::uint32_t> ttl_secs) {
  return std::chrono::seconds(ttl_secs ? std::clamp<std::uint32_t>(*ttl_secs, 5, 180) : 180);
}

std::size_t HostLoopbackTunnels::size() {
  std::lock_guard lock(mu_);
  return tunnels_.size();
}

void HostLoopbackTunnels::prune(bool after_connect) {
  for (auto it = tunnels_.begin(); it != tunnels_.end();) {
    LoopbackTunnelState& t = *it->second;
    bool remove = false;
    if (t.writer_done) {
      if (after_connect) {
        remove = t.reader_done || !t.write_tx;
      } else {
        // A finished writer means a closed queue: the entry goes; its reader is stopped
        // only when the controller had ended its writing.
        remove = true;
        if (!t.write_tx) t.abort();
      }
    }
    it = remove ? tunnels_.erase(it) : std::next(it);
  }
}

asio::awaitable<msg::TrpRpcMessage> HostLoopbackTunnels::open(std::string id, std::uint16_t port,
                                                             std::optional<std::uint32_t> ttl_secs) {
  if (!is_safe_upload_id(id)) co_return error_of("INVALID_ARGUMENT", "INVALID_ARGUMENT: invalid tunnel_id");
  if (port < 1024) co_return error_of("PERM_PRIVILEGED_PORT_BLOCKED", "仅允许转发本机 1024..=65535 非特权本地回调端口");
  {
    std::lock_guard lock(mu_);
    if (closed_) co_return error_of("SESSION_ENDED", "the session ended before the tunnel opened");
    prune(false);
    if (tunnels_.contains(id)) co_return error_of("INVALID_ARGUMENT", "INVALID_ARGUMENT: tunnel_id is already active");
    if (tunnels_.size() >= kMaxLoopbackTunnels) co_return error_of("SESSION_LIMIT", "并发本地回调隧道已达上限");
  }
  const boost::system::error_code timed_out = asio::error::timed_out;
  auto connected = co_await with_timeout(connect_loopback(port), connect_limit_, timed_out);
  if (!connected) co_return error_of("tunnel_connect_failed", fmt::format("远端本机 127.0.0.1:{} 未监听", port));

  auto st = std::make_shared<LoopbackTunnelState>(id, std::move(*connected));
  const auto deadline = std::chrono::steady_clock::now() + ttl_of(ttl_secs);
  const auto executor = st->socket.get_executor();
  asio::co_spawn(executor, run_reader(st, sink_, budget_, deadline), asio::detached);
  asio::co_spawn(executor, run_writer(st, deadline), asio::detached);
  {
    std::lock_guard lock(mu_);
    prune(true);
    if (closed_) {
      // The session ended while the service was dialled: nobody is left to read it.
      st->abort();
      co_return error_of("SESSION_ENDED", "the session ended before the tunnel opened");
    }
    if (tunnels_.contains(id) || tunnels_.size() >= kMaxLoopbackTunnels) {
      st->abort();
      co_return error_of("SESSION_LIMIT", "并发本地回调隧道已达上限");
    }
    tunnels_.emplace(id, st);
  }
  co_return msg::evt::LoopbackTunnelOpened{std::move(id), port};
}

msg::TrpRpcMessage HostLoopbackTunnels::write(const std::string& id, const std::string& data_base64, bool eof) {
  constexpr std::string_view kTooLong = "INVALID_ARGUMENT: loopback tunnel write chunk exceeds 64 KiB limit";
  if (data_base64.size() > kLoopbackMaxWriteText) return error_of("INVALID_ARGUMENT", kTooLong);
  std::vector<std::uint8_t> bytes;
  if (!trim_white_space(data_base64).empty()) {
    auto decoded = ws::base64_decode(data_base64);
    if (!decoded) return error_of("bad_base64", "invalid loopback tunnel base64");
    if (decoded->size() > kLoopbackMaxWriteBytes) return error_of("INVALID_ARGUMENT", kTooLong);
    bytes = std::move(*decoded);
  }
  std::lock_guard lock(mu_);
  auto it = tunnels_.find(id);
  if (it == tunnels_.end() || !it->second->write_tx) return error_of("unknown_tunnel", "loopback tunnel not found");
  LoopbackTunnelState& t = *it->second;
  if ((!bytes.empty() || eof) && !t.writes.try_send(boost::system::error_code{}, LoopbackWrite{std::move(bytes), eof}))
    return error_of("TUNNEL_BACKPRESSURE", "loopback tunnel send buffer full or closed");
  // Only an end of data that was queued closes the writing half: a refused one may be sent again.
  if (eof) t.write_tx = false;
  return action_ok("loopback_tunnel_write", id);
}

msg::TrpRpcMessage HostLoopbackTunnels::close(const std::string& id) {
  std::shared_ptr<LoopbackTunnelState> removed;
  {
    std::lock_guard lock(mu_);
    if (auto it = tunnels_.find(id); it != tunnels_.end()) {
      removed = std::move(it->second);
      tunnels_.erase(it);
    }
  }
  if (removed) {
    if (removed->write_tx) (void)removed->writes.try_send(boost::system::error_code{}, LoopbackWrite{{}, true});
    removed->abort();
  }
  return msg::evt::LoopbackTunnelClosed{id, "closed_by_client"};
}

void HostLoopbackTunnels::close_all() {
  std::map<std::string, std::shared_ptr<LoopbackTunnelState>, std::less<>> all;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    all.swap(tunnels_);
  }
  for (auto& [id, t] : all) t->abort();
}

asio::awaitable<Replies> serve_loopback_tunnel_request(const OperationCtx& ctx,
                                                       std::shared_ptr<HostLoopbackTunnels>& loopback,
                                                       msg::TrpRpcRequest& request) {
  if (!loopback) {
    LoopbackEventSink sink = [events = ctx.session.events](msg::TrpRpcMessage m) {
      EventBatch batch;
      if (const auto* d = std::get_if<msg::evt::LoopbackTunnelData>(&m)) batch.payload_bytes = d->data_base64.size();
      batch.messages.push_back(std::move(m));
      return events->push(std::move(batch));
    };
    loopback = std::make_shared<HostLoopbackTunnels>(std::move(sink), ctx.cfg.loopback_connect,
                                                     ctx.session.events->budget());
  }
  if (auto* w = std::get_if<msg::req::LoopbackTunnelWrite>(&request))
    co_return one(loopback->write(w->tunnel_id, w->data_base64, w->eof));
  if (auto* c = std::get_if<msg::req::CloseLoopbackTunnel>(&request)) co_return one(loopback->close(c->tunnel_id));

  auto& r = std::get<msg::req::OpenLoopbackTunnel>(request);
  auto table = loopback;
  auto opened = co_await table->open(r.tunnel_id, r.remote_loopback_port, r.ttl_secs);
  co_return one(std::move(opened));
}

}  // namespace tavo::remote::server
