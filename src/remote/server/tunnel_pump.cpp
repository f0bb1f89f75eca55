#include "remote/server/tunnel_pump.hpp"

#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "proto/wire/tunnel.hpp"
#include "base/use_nothrow.hpp"

namespace tavo::remote::server {
namespace {

using Kind = HostTunnelInbound::Kind;
namespace wire = proto::wire;

void half_close(asio::ip::tcp::socket& s) {
  boost::system::error_code ignored;
  s.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
}

}  // namespace

void HostTunnelCredit::release(std::uint64_t n) {
  std::uint64_t cur = queued.load();
  while (!queued.compare_exchange_weak(cur, cur > n ? cur - n : 0)) {
  }
}

asio::awaitable<void> run_host_tcp_tunnel_inbound_pump(TunnelInboundPump p) {
  std::vector<HostTunnelInbound> batch;
  std::vector<asio::const_buffer> buffers;
  for (;;) {
    std::optional<HostTunnelInbound> item = p.inbound->try_pop();
    if (!item) {
      if (p.inbound->drained()) co_return;
      co_await p.waker->wait_until(SteadyClock::now() + std::chrono::seconds(30));
      continue;
    }
    if (item->kind == Kind::close) co_return half_close(*p.target);
    if (item->kind == Kind::abort) co_return p.credit->waiters.notify();

    // The data queued behind this item leaves in one gathered write (one system call and
    // one wake-up of the target per batch, not per packet).
    std::uint64_t unacked = 0;
    std::uint64_t to_release = 0;
    std::optional<HostTunnelInbound> kept;
    batch.clear();
    buffers.clear();
    batch.push_back(std::move(*item));
    for (;;) {
      const auto& data = batch.back().bytes;
      unacked += data.size();
      to_release += std::max<std::uint64_t>(data.size(), kTunnelMinChunkCredit);
      if (unacked >= kTunnelAckBatch) break;
      auto next = p.inbound->try_pop();
      if (!next) break;
      if (next->kind != Kind::data) {
        kept = std::move(next);
        break;
      }
      batch.push_back(std::move(*next));
    }
    for (const auto& b : batch) buffers.emplace_back(b.bytes.data(), b.bytes.size());
    auto [ec, written] = co_await asio::async_write(*p.target, buffers, use_nothrow);
    (void)written;
    batch.clear();
    const bool failed = static_cast<bool>(ec);
    p.credit->release(to_release);
    if (failed) {
      p.credit->waiters.notify();
      if (!p.credit->closed.load() && !p.close_sent->exchange(true)) {
        const auto close = wire::TunnelClosePacket::encode(
            wire::TunnelClosePacket{p.tunnel_id, kTunnelCloseReasonWriteFailed});
        p.control->push(ServerCtrlOutbound{ServerCtrlOutbound::Binary{{close.begin(), close.end()}}});
      }
      co_return;
    }
    if (unacked > 0) {
      const auto ack = wire::TunnelAckPacket::encode(
          wire::TunnelAckPacket{p.tunnel_id, static_cast<std::uint32_t>(std::min<std::uint64_t>(unacked, UINT32_MAX))});
      if (!p.control->push(ServerCtrlOutbound{ServerCtrlOutbound::Binary{{ack.begin(), ack.end()}}})) {
        p.credit->closed.store(true);  // the session is gone
        p.credit->waiters.notify();
        co_return;
      }
    }
    if (kept) {
      if (kept->kind == Kind::close) co_return half_close(*p.target);
      co_return p.credit->waiters.notify();
    }
  }
}

}  // namespace tavo::remote::server
