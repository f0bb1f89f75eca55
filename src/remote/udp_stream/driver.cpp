// The driver of one reliable stream: the only task that sends its packets. It takes the
// packets of its inbox in arrival order, then looks at its tick (20 ms, missed ticks
// skipped: retransmission, keep-alive and the failure limits), then sends; it sleeps on its
// waker until a packet, a write or a drop pokes it, or the next tick.

#include <algorithm>
#include <chrono>
#include <deque>
#include <map>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "remote/udp_stream/stream_state.hpp"

namespace tavo::remote::udp_stream {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// A DATA packet that was sent and is not yet covered by the peer's cumulative ack. It owns its
// payload so that it can be sent again.
struct SentSeg {
  std::vector<std::uint8_t> payload;
  // Never changed by a resend: the give-up limit counts from here, while the resend delay counts
  // from last_sent.
  Clock::time_point first_sent;
  Clock::time_point last_sent;
  std::uint32_t seq = 0;
  // Stays set once the peer reports holding the packet. Such a packet is not resent, but keeps its
  // place in the window until the cumulative ack passes it.
  bool sacked = false;
  std::uint8_t retransmits = 0;
  // Acks that showed a later packet arrived while this one was missing, counted since the last
  // fast resend.
  std::uint8_t gap_hits = 0;
};

// Wrapping from 255 to 0 would put the resend delay back to its shortest.
std::uint8_t saturating_inc(std::uint8_t v) { return v == 255 ? v : static_cast<std::uint8_t>(v + 1); }

// Its fields are touched only by the run coroutine and need no lock; what it shares with the
// reading and writing side is in st_->io, under st_->lock.
class Driver {
 public:
  Driver(std::shared_ptr<StreamState> st, DriverConfig cfg)
      : st_(std::move(st)), cfg_(std::move(cfg)), peer_addr_(st_->peer) {
    const auto now = Clock::now();
    // The idle limit runs from construction, so a peer that never sends anything is given up too.
    last_rx_ = last_tx_ = now;
    next_tick_ = now + cfg_.timings.tick;
  }

  asio::awaitable<void> run() {
    for (;;) {
      if (st_->inbox.closed()) break;
      auto packets = st_->inbox.take();
      const auto now = Clock::now();
      // Packets come first: their acks free window space and spare the tick needless resends, and
      // send_step can then answer them in the same pass.
      for (auto& p : packets) on_packet(p, now);
      if (now >= next_tick_) {
        // A tick due at 100 ms but handled at 170 sets the next to 190 with a 20 ms tick, without
        // a burst for 120, 140 and 160.
        next_tick_ = now + cfg_.timings.tick;  // a missed tick is skipped, not made up
        on_tick(now);
        if (failure_) break;
      }
      if (send_step(now)) break;
      // Packets, writes and drops poke the waker; otherwise the next tick wakes us.
      (void)co_await st_->inbox.waker().wait_until(next_tick_);
    }
    end();
  }

 private:
  void send(std::span<const std::uint8_t> packet) {
    UdpSocket& s = *cfg_.socket;
    if (cfg_.connected) {
      (void)udp::try_send_to(s, packet, nullptr);
      return;
    }
    if (udp::try_send_to(s, packet, &peer_addr_)) (void)udp::try_send_to(s, packet, nullptr);
  }

  std::uint32_t sack_bits() const { return compute_sack_bits(next_expected_, out_of_order_); }

  void send_data(const SentSeg& seg) {
    // The ack fields are taken at the time of sending, so a resent packet keeps its number but
    // carries the current receive state.
    send(encode_data_packet(cfg_.direction, cfg_.connection_id, seg.seq, next_expected_, sack_bits(),
                            seg.payload));
  }

  void send_ack() {
    send(encode_ack_packet(cfg_.direction, cfg_.connection_id, next_send_, next_expected_, sack_bits()));
  }

  void on_packet(InboundPacket& p, Clock::time_point now) {
    last_rx_ = now;
    if (auto* a = std::get_if<AckSeg>(&p.event)) {
      // The accepting side follows its peer to a new source address, as after a NAT rebinding, but
      // not on an ack for packets it never sent.
      if (!cfg_.connected && !seq_after(a->ack, next_send_)) peer_addr_ = p.source;
      on_ack(a->ack, a->sack_bits, now);
    } else if (auto* f = std::get_if<FinSeg>(&p.event)) {
      fin_received_ = true;
      peer_final_ = f->final_seq;
      ack_pending_ = true;
      // final_seq is the number of DATA packets sent. With 5 announced and 3 expected next,
      // packets 3 and 4 are still missing, so reading stays open and on_data closes it later.
      if (!seq_after(peer_final_, next_expected_)) close_reading();
    } else if (auto* d = std::get_if<DataSeg>(&p.event)) {
      on_ack(d->ack, d->sack_bits, now);
      // Set for duplicates as well: a repeated packet may mean that our earlier ack was lost.
      ack_pending_ = true;
      on_data(*d, p.source);
    }
  }

  void on_data(DataSeg& d, const UdpEndpoint& source) {
    if (d.seq == next_expected_) {
      if (!cfg_.connected) peer_addr_ = source;
      bool delivered = false;
      {
        std::lock_guard g(st_->lock);
        auto& io = st_->io;
        // Without room the packet is dropped and next_expected_ stays, so the peer keeps it in
        // flight and sends it again. This is how a slow reader holds back the sender.
        if (io.rx.size() + d.payload.size() <= kRxLimit) {
          io.rx.append(d.payload);
          ++next_expected_;
          delivered = true;
          // Takes the packets that have become contiguous. With 6, 7 and 9 held, the arrival of 5
          // also delivers 6 and 7, and 9 waits for 8.
          for (auto it = out_of_order_.find(next_expected_);
               it != out_of_order_.end() && io.rx.size() + it->second.size() <= kRxLimit;
               it = out_of_order_.find(next_expected_)) {
            io.rx.append(it->second);
            out_of_order_.erase(it);
            ++next_expected_;
          }
          if (fin_received_ && !seq_after(peer_final_, next_expected_)) io.read_closed = true;
        }
      }
      if (delivered) st_->read_ready.notify();
      return;
    }
    // Unsigned on purpose: with 10 expected, an old packet 8 gives 4294967294 and falls outside
    // the window of 96.
    const std::uint32_t ahead = d.seq - next_expected_;
    if (ahead >= 1 && ahead <= 96 && out_of_order_.size() <= 95) {
      if (!cfg_.connected) peer_addr_ = source;
      // try_emplace keeps the copy already held when a packet arrives twice.
      out_of_order_.try_emplace(d.seq, std::move(d.payload));
    }
  }

  void close_reading() {
    {
      std::lock_guard g(st_->lock);
      st_->io.read_closed = true;
    }
    st_->read_ready.notify();
  }

  void on_ack(std::uint32_t ack, std::uint32_t bits, Clock::time_point now) {
    if (seq_after(ack, next_send_)) return;
    std::uint64_t freed = 0;
    // in_flight_ is in sequence order, so removal can stop at the first packet the ack does not
    // cover.
    while (!in_flight_.empty() && seq_before(in_flight_.front().seq, ack)) {
      freed += in_flight_.front().payload.size();
      in_flight_.pop_front();
    }
    if (freed > 0) {
      st_->tx_acked.fetch_add(freed, std::memory_order_relaxed);
      st_->tx_unacked.fetch_sub(freed, std::memory_order_relaxed);
    }
    bool marked = false;
    std::uint32_t highest = 0;
    for (auto& seg : in_flight_) {
      const std::uint32_t d = seg.seq - ack;
      // Bit d - 1 stands for ack + d. With ack 5 and bits 0b101, packets 6 and 8 are marked and
      // highest becomes 8, so 5 and 7 count as gaps below.
      if (d >= 1 && d <= 32 && ((bits >> (d - 1)) & 1U)) {
        seg.sacked = true;
        if (!marked || seq_after(seg.seq, highest)) highest = seg.seq;
        marked = true;
      }
    }
    // Without a packet known to have arrived later there is no sign of loss, and resending is left
    // to the tick.
    if (!marked) return;
    for (auto& seg : in_flight_) {
      if (seg.sacked || !seq_before(seg.seq, highest)) continue;
      // The first gap report may be mere reordering, so only a later one resends, and only 12 ms
      // or more after the last send, to give that copy time to be acknowledged.
      const bool seen_before = seg.gap_hits >= 1;
      seg.gap_hits = saturating_inc(seg.gap_hits);
      if (seen_before && now - seg.last_sent >= milliseconds(12)) {
        send_data(seg);
        seg.last_sent = now;
        seg.gap_hits = 0;
      }
    }
  }

  void on_tick(Clock::time_point now) {
    const auto& t = cfg_.timings;
    if (now - last_rx_ >= t.idle_fail) {
      failure_ = "UDP reliable stream timed out";
      return;
    }
    for (auto& seg : in_flight_) {
      if (seg.sacked) continue;
      if (now - seg.first_sent >= t.retransmit_fail) {
        failure_ = "UDP reliable stream retransmit limit exceeded";
        return;
      }
      // The delay doubles with each resend: 32, 64, 128, 256 ms, then 360, since 512 is capped.
      // The shift stops at 4.
      const auto rto = std::min(milliseconds(32 << std::min<int>(seg.retransmits, 4)), milliseconds(360));
      if (now - seg.last_sent >= rto) {
        send_data(seg);
        seg.last_sent = now;
        last_tx_ = now;
        seg.retransmits = saturating_inc(seg.retransmits);
      }
    }
    if (fin_sent_ && fin_repeats_left_ > 0) {
      send(encode_fin_packet(cfg_.direction, cfg_.connection_id, fin_seq_));
      --fin_repeats_left_;
    }
    // Sending DATA or an ack postpones this, so it fires only on a quiet stream. It keeps the
    // peer's idle limit from running out.
    if (now - last_tx_ >= t.keepalive) {
      send_ack();
      last_tx_ = now;
    }
  }

  // True when the driver is done.
  bool send_step(Clock::time_point now) {
    bool took = false;
    bool end_now = false;
    {
      std::lock_guard g(st_->lock);
      auto& io = st_->io;
      if (!io.aborted) {
        // The window counts packets, not bytes. What does not fit stays in io.tx until acks make
        // room.
        while (in_flight_.size() < kMaxInFlight && !io.tx.empty()) {
          SentSeg seg;
          seg.payload = io.tx.take_vector(kMaxSendPayload);
          st_->tx_unacked.fetch_add(seg.payload.size(), std::memory_order_relaxed);
          seg.seq = next_send_++;
          seg.first_sent = seg.last_sent = now;
          send_data(seg);
          in_flight_.push_back(std::move(seg));
          last_tx_ = now;
          // DATA carries the ack fields itself, so no separate ACK is needed.
          ack_pending_ = false;
          took = true;
        }
      }
      // The FIN waits until everything written is acknowledged. It then cannot announce packets
      // that the peer still lacks.
      if (io.write_shutdown && io.tx.empty() && in_flight_.empty() && !fin_sent_) send_fin();
      if (io.dropped) {
        // Set once, on the first pass that sees the drop, so later passes do not extend it.
        if (!drop_deadline_) drop_deadline_ = now + cfg_.timings.drop_linger;
        // A dropped stream still delivers what was written and acknowledged in flight
        // (a final close frame must not be lost), but only for a bounded time.
        if (io.aborted || (io.tx.empty() && (in_flight_.empty() || now >= *drop_deadline_))) {
          if (!fin_sent_) send_fin();
          // An aborted stream ends after a single FIN; otherwise the driver stays until the
          // repeats are out.
          end_now = io.aborted || fin_repeats_left_ == 0;
        }
      }
    }
    if (took) st_->write_ready.notify();
    if (end_now) return true;
    if (ack_pending_) {
      send_ack();
      last_tx_ = now;
      ack_pending_ = false;
    }
    // An orderly end needs both directions finished: our FIN repeated and our data acknowledged,
    // the peer's FIN here and all its data delivered.
    return fin_sent_ && fin_repeats_left_ == 0 && in_flight_.empty() && fin_received_ &&
           !seq_after(peer_final_, next_expected_);
  }

  // Nothing acknowledges a FIN, and a lost one would leave the peer's reads waiting until
  // its idle limit: it goes out three times, a tick apart.
  void send_fin() {
    fin_seq_ = next_send_;
    send(encode_fin_packet(cfg_.direction, cfg_.connection_id, fin_seq_));
    fin_sent_ = true;
    fin_repeats_left_ = 2;
  }

  void end() {
    {
      // The final state is written before the waiters are woken, so a woken reader or writer sees
      // the end and the error.
      std::lock_guard g(st_->lock);
      st_->io.read_closed = true;
      st_->io.driver_ended = true;
      if (failure_) st_->io.error = failure_;
    }
    st_->ended.store(true);
    st_->inbox.close();
    st_->read_ready.notify();
    st_->write_ready.notify();
    // The callback is moved out first, so it runs at most once, and it is called without the lock
    // held.
    if (cfg_.on_close) std::exchange(cfg_.on_close, nullptr)();
  }

  std::shared_ptr<StreamState> st_;
  DriverConfig cfg_;
  UdpEndpoint peer_addr_;
  std::deque<SentSeg> in_flight_;
  std::map<std::uint32_t, std::vector<std::uint8_t>> out_of_order_;
  std::uint32_t next_send_ = 0;
  std::uint32_t next_expected_ = 0;
  bool fin_received_ = false;
  std::uint32_t peer_final_ = 0;
  bool fin_sent_ = false;
  std::uint32_t fin_seq_ = 0;
  int fin_repeats_left_ = 0;
  bool ack_pending_ = false;
  Clock::time_point last_rx_;
  Clock::time_point last_tx_;
  Clock::time_point next_tick_;
  std::optional<Clock::time_point> drop_deadline_;
  std::optional<std::string> failure_;
};

}  // namespace

void spawn_stream_driver(std::shared_ptr<StreamState> state, DriverConfig config) {
  // Copied first because state is moved in the same call below, and the order in which arguments
  // are evaluated is not fixed.
  auto strand = state->strand;
  asio::co_spawn(
      strand,
      [](std::shared_ptr<StreamState> st, DriverConfig cfg) -> asio::awaitable<void> {
        // State and config come in as parameters, which live in the coroutine frame. Captures
        // would die with the temporary lambda while the coroutine still runs.
        Driver d(std::move(st), std::move(cfg));
        co_await d.run();
      }(std::move(state), std::move(config)),
      asio::detached);
}

}  // namespace tavo::remote::udp_stream
