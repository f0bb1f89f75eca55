// The session's writer task: drains the input queue (first) and the request queue, seals
// each item, and keeps the connection alive with a Ping every interval; ends the session
// when a write fails or nothing has been received for the keep-alive gap.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "base/async.hpp"
#include "remote/client/pointer_merge.hpp"
#include "remote/client/session_tasks.hpp"

namespace tavo::remote::client::detail {

using Clock = std::chrono::steady_clock;

namespace {

constexpr std::array<std::uint8_t, 2> kKeepAlivePayload{'k', 'p'};

}  // namespace

asio::awaitable<void> SessionTasks::writer(TrpRemoteClient::Ptr s,
                                           std::shared_ptr<ws::WsConnection> conn,
                                           e2ee::TrpE2eeHalfCipher seal) {
  const ClientTimings& t = s->timings_;
  std::vector<std::uint8_t> sealed;
  std::optional<OutboundItem> held_back;  // the item a pointer merge stopped at
  auto next_tick = Clock::now();          // the first keep-alive goes out at once

  auto bounded = [&](asio::awaitable<net::IoResult<void>> write,
                     Clock::duration limit) -> asio::awaitable<bool> {
    auto r = co_await with_timeout(std::move(write), limit, net::IoError{net::IoErrorKind::timed_out, "write timed out"});
    co_return r.has_value();
  };
  auto send_sealed = [&](std::uint8_t kind, std::span<const std::uint8_t> bytes) -> asio::awaitable<bool> {
    if (!seal.seal_into(kind, bytes, sealed)) co_return false;
    co_return co_await bounded(conn->write_binary(sealed), t.write_limit);
  };

  auto shutdown_subscription = s->shutdown_->subscribe(s->writer_waker_);
  bool close_first = false;
  for (;;) {
    std::optional<OutboundItem> item = std::exchange(held_back, std::nullopt);
    if (!item) {
      if (s->shutdown_->value()) {
        close_first = s->input_queue_.take_first(
            [](const OutboundItem& i) { return i.kind == OutboundItem::Kind::close; });
        break;
      }
      item = s->input_queue_.try_pop();
      if (!item) item = s->request_queue_.try_pop();
      if (!item) {
        if (s->input_queue_.closed() || s->request_queue_.closed()) break;
        const auto now = Clock::now();
        if (now >= next_tick) {
          const auto elapsed = static_cast<std::uint64_t>(
              std::chrono::duration_cast<std::chrono::milliseconds>(now - s->started_).count());
          const std::uint64_t last = s->last_received_ms_.load(std::memory_order_acquire);
          const std::uint64_t gap = elapsed > last ? elapsed - last : 0;
          if (gap >= static_cast<std::uint64_t>(t.keepalive_gap.count())) break;
          if (!co_await bounded(conn->write_frame(ws::opcode::ping, kKeepAlivePayload), t.write_limit)) {
            break;
          }
          next_tick += t.keepalive_interval;
          if (next_tick <= now) next_tick = now + t.keepalive_interval;
          continue;
        }
        (void)co_await s->writer_waker_->wait_until(next_tick);
        continue;
      }
    }

    bool ok = true;
    switch (item->kind) {
      case OutboundItem::Kind::binary:
        if (is_pointer_packet(item->bytes)) {
          // Merge the pointer moves queued right behind this one; never waits.
          while (auto next = s->input_queue_.try_pop()) {
            if (!try_coalesce_pointer_mouse(item->bytes, next->bytes)) {
              held_back = std::move(next);
              break;
            }
          }
        }
        ok = co_await send_sealed(e2ee::kRecordKindBinary, item->bytes);
        break;
      case OutboundItem::Kind::text:
        ok = co_await send_sealed(e2ee::kRecordKindJson, item->bytes);
        break;
      case OutboundItem::Kind::pong:
        ok = co_await bounded(conn->write_frame(ws::opcode::pong, item->bytes), t.write_limit);
        break;
      case OutboundItem::Kind::close:
        close_first = true;
        ok = false;
        break;
    }
    if (!ok) break;
  }

  if (close_first) (void)co_await bounded(conn->close(), t.close_limit);
  s->end_locally_visible(false);
  s->shutdown_->raise();
  s->input_queue_.close();
  s->request_queue_.close();
}

}  // namespace tavo::remote::client::detail
