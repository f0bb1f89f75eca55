// The session's writer task: drains the input queue (first) and the request queue, seals
// each item, and keeps the connection alive with a Ping every interval; ends the session
// when a write fails or nothing has been received for the keep-alive gap.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "remote/client/pointer_merge.hpp"
#include "remote/client/session_tasks.hpp"

namespace tavo::remote::client::detail {

using Clock = std::chrono::steady_clock;

namespace {

constexpr std::array<std::uint8_t, 2> kKeepAlivePayload{'k', 'p'};

}  // namespace

asio::awaitable<void> writer(SessionRunPtr run, std::shared_ptr<ws::WsConnection> conn,
                             e2ee::TrpE2eeHalfCipher seal) {
  const ClientTimings& t = run->timings;
  SessionCore& core = *run->core;
  ConnectionState& connection = run->connection;
  std::vector<std::uint8_t> sealed;
  std::optional<OutboundItem> held_back;  // the item a pointer merge stopped at
  auto next_tick = Clock::now();          // the first keep-alive goes out at once

  // Each write is bounded by the connection's own write time-out (set at the dial).
  auto send_sealed = [&](std::uint8_t kind, std::span<const std::uint8_t> bytes) -> asio::awaitable<bool> {
    if (!seal.seal_into(kind, bytes, sealed)) co_return false;
    co_return (co_await conn->write_binary(sealed)).has_value();
  };

  auto shutdown_subscription = core.shutdown()->subscribe(core.writer_waker);
  bool close_first = false;
  for (;;) {
    connection.check_strand();
    std::optional<OutboundItem> item = std::exchange(held_back, std::nullopt);
    if (!item) {
      if (core.shutdown()->value()) {
        close_first = core.input_queue.take_first(
            [](const OutboundItem& i) { return i.kind == OutboundItem::Kind::close; });
        break;
      }
      item = core.input_queue.try_pop();
      if (!item) item = core.request_queue.try_pop();
      if (!item) {
        if (core.input_queue.closed() || core.request_queue.closed()) break;
        const auto now = Clock::now();
        if (now >= next_tick) {
          if (connection.since_received() >= t.keepalive_gap) break;
          if (!co_await conn->write_frame(ws::opcode::ping, kKeepAlivePayload)) break;
          next_tick += t.keepalive_interval;
          if (next_tick <= now) next_tick = now + t.keepalive_interval;
          continue;
        }
        (void)co_await core.writer_waker->wait_until(next_tick);
        continue;
      }
    }

    bool ok = true;
    switch (item->kind) {
      case OutboundItem::Kind::binary:
        if (is_pointer_packet(item->bytes)) {
          // Merge the pointer moves queued right behind this one; never waits.
          while (auto next = core.input_queue.try_pop()) {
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
        ok = (co_await conn->write_frame(ws::opcode::pong, item->bytes)).has_value();
        break;
      case OutboundItem::Kind::close:
        close_first = true;
        ok = false;
        break;
    }
    if (!ok) break;
  }

  if (close_first) co_await close_within(*conn, t.close_limit, run->strand);
  core.end_from_writer();
}

}  // namespace tavo::remote::client::detail
