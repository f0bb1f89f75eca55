// The session's writer task: drains the input queue (first) and the request queue, seals
// each item, writes what is ready in one go, and keeps the connection alive with a Ping
// every interval; ends the session when a write fails or nothing has been received for
// the keep-alive gap.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "base/blocking.hpp"
#include "base/crypto.hpp"
#include "remote/client/pointer_merge.hpp"
#include "remote/client/session_tasks.hpp"

namespace tavo::remote::client::detail {

using Clock = std::chrono::steady_clock;

namespace {

constexpr std::array<std::uint8_t, 2> kKeepAlivePayload{'k', 'p'};
// Records framed behind each other leave in one write up to this size: a bulk tunnel
// then costs one system call per several of its 32 KiB packets.
constexpr std::size_t kWriteBatchBytes = 262'144;

}  // namespace

asio::awaitable<void> writer(SessionRunPtr run, std::shared_ptr<ws::WsConnection> conn,
                             e2ee::TrpE2eeHalfCipher seal) {
  const ClientTimings& t = run->timings;
  SessionCore& core = *run->core;
  ConnectionState& connection = run->connection;
  ws::WsFrameBatch batch;                 // whole frames waiting for one write
  std::optional<OutboundItem> held_back;  // the next item, already taken from its queue
  auto next_tick = Clock::now();          // the first keep-alive goes out at once

  // Frames go into the batch; the batch leaves in one write when nothing more is ready or
  // it is full. A controller masks every frame it sends.
  auto add_frame = [&](std::uint8_t opcode, std::span<const std::uint8_t> payload) {
    auto key = random_array<4>();
    if (!key) return false;
    batch.add_frame(opcode, payload, *key);
    return true;
  };
  // A record is sealed straight into its frame (from its parts, where a text has them)
  // and masked there while still in cache; a large one (a file chunk) on the encode pool,
  // so the strand reads and dispatches the host's answers meanwhile. Nothing else touches
  // the batch or the cipher while the writer waits for it, so records keep their order.
  auto add_sealed = [&](std::uint8_t kind,
                        std::span<const std::span<const std::uint8_t>> parts) -> asio::awaitable<bool> {
    auto key = random_array<4>();
    if (!key) co_return false;
    std::size_t size = 0;
    for (const auto& p : parts) size += p.size();
    const std::size_t before = batch.size();
    const auto room = batch.add_frame(ws::opcode::binary, size + e2ee::kRecordOverhead, *key);
    auto seal_in_room = [&seal, kind, parts, room, mask = *key] {
      if (!seal.seal_parts_to(kind, parts, room)) return false;
      ws::ws_mask_copy(room.data(), room.data(), room.size(), mask);
      return true;
    };
    bool sealed = false;
    if (size < e2ee::kRecordAsideBytes) {
      sealed = seal_in_room();
    } else {
      try {
        sealed = co_await run_encoding(seal_in_room);
      } catch (const std::exception&) {
      }
      connection.check_strand();
    }
    if (!sealed) batch.truncate(before);
    co_return sealed;
  };
  const auto bytes_of = [](const std::string& s) {
    return std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
  };
  // Each write is bounded by the connection's own write time-out (set at the dial).
  auto write_batch = [&]() -> asio::awaitable<bool> {
    if (batch.empty()) co_return true;
    auto written = co_await conn->stream().write_all(batch.bytes());
    if (written) written = co_await conn->stream().flush();
    // A batch past the usual size (a file chunk) keeps its storage for the next one: fresh
    // megabytes cost a page fault each few kilobytes. A usual batch lets it go again.
    batch.clear(batch.size() > 2 * kWriteBatchBytes ? batch.size() * 2 : 2 * kWriteBatchBytes);
    co_return written.has_value();
  };
  auto next_ready = [&]() -> std::optional<OutboundItem> {
    if (auto item = core.input_queue.try_pop()) return item;
    return core.request_queue.try_pop();
  };

  auto shutdown_subscription = core.shutdown()->subscribe(core.writer_waker);
  bool close_first = false;
  bool write_failed = false;
  for (;;) {
    connection.check_strand();
    std::optional<OutboundItem> item = std::exchange(held_back, std::nullopt);
    if (!item) {
      if (core.shutdown()->value()) {
        close_first = core.input_queue.take_first(
            [](const OutboundItem& i) { return i.kind == OutboundItem::Kind::close; });
        break;
      }
      item = next_ready();
      if (!item) {
        if (core.input_queue.closed() || core.request_queue.closed()) break;
        const auto now = Clock::now();
        if (now >= next_tick) {
          if (connection.since_received() >= t.keepalive_gap) break;
          if (!add_frame(ws::opcode::ping, kKeepAlivePayload) || !co_await write_batch()) {
            write_failed = true;
            break;
          }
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
      {
        const std::span<const std::uint8_t> one[] = {item->bytes};
        ok = co_await add_sealed(e2ee::kRecordKindBinary, one);
        break;
      }
      case OutboundItem::Kind::text: {
        const std::span<const std::uint8_t> parts[] = {bytes_of(item->json), bytes_of(item->bulk), bytes_of(item->tail)};
        ok = co_await add_sealed(e2ee::kRecordKindJson, parts);
        break;
      }
      case OutboundItem::Kind::pong:
        ok = add_frame(ws::opcode::pong, item->bytes);
        break;
      case OutboundItem::Kind::close:
        close_first = true;
        ok = false;
        break;
    }
    if (!ok) break;
    if (!held_back && batch.size() < kWriteBatchBytes) held_back = next_ready();
    if (held_back && batch.size() < kWriteBatchBytes) continue;
    if (!co_await write_batch()) {
      write_failed = true;
      break;
    }
  }

  // What was framed before a Close or the shutdown still goes out first.
  if (!write_failed && co_await write_batch() && close_first) {
    co_await close_within(*conn, t.close_limit, run->strand);
  }
  core.end_from_writer(write_failed);
}

}  // namespace tavo::remote::client::detail
