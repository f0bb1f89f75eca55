#include "remote/net/stream.hpp"

#include <atomic>
#include <mutex>
#include <optional>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include "base/fresh_strand.hpp"
#include "base/strand_check.hpp"

namespace tavo::remote::net {
namespace {

class MeteredTransport final : public ByteTransport {
 public:
  MeteredTransport(WsStream inner, std::shared_ptr<RelayByteMeter> meter)
      : inner_(std::move(inner)), meter_(std::move(meter)) {
    meter_->active_streams.fetch_add(1);
  }
  ~MeteredTransport() override { meter_->active_streams.fetch_sub(1); }

  WsStreamKind kind() const override { return WsStreamKind::metered; }
  asio::any_io_executor executor() override { return inner_.executor(); }

  asio::awaitable<IoResult<std::size_t>> read_some(std::span<std::uint8_t> buffer) override {
    auto n = co_await inner_.read_some(buffer);
    if (n) meter_->rx_bytes.fetch_add(*n);
    co_return n;
  }

  asio::awaitable<IoResult<void>> write_all(std::span<const std::uint8_t> first,
                                            std::span<const std::uint8_t> second) override {
    auto r = co_await inner_.write_all(first, second);
    if (r) meter_->tx_bytes.fetch_add(first.size() + second.size());
    co_return r;
  }

  asio::awaitable<IoResult<void>> flush() override { return inner_.flush(); }
  // Wrappers have no write side of their own: the innermost stream is shut down.
  asio::awaitable<IoResult<void>> shutdown() override { return inner_.shutdown(); }
  void abort() noexcept override { inner_.abort(); }
  const ByteTransport* wrapped() const override { return inner_.transport(); }
  std::optional<DrainReading> drain() const override { return inner_.drain(); }

 private:
  WsStream inner_;
  std::shared_ptr<RelayByteMeter> meter_;
};

}  // namespace

WsStream::WsStream(std::unique_ptr<ByteTransport> transport, StreamRole role)
    : t_(std::move(transport)), bounds_(role.bounds()) {}

WsStream WsStream::metered(WsStream inner, std::shared_ptr<RelayByteMeter> meter) {
  // The watchdog keeps watching the transport inside, which lives as long as the wrapper.
  auto dog = std::move(inner.dog_);
  const StreamTimeouts bounds = std::exchange(inner.bounds_, StreamTimeouts{});  // the wrapper's alone
  WsStream out(std::make_unique<MeteredTransport>(std::move(inner), std::move(meter)), StreamRole::unbounded());
  out.dog_ = std::move(dog);
  out.bounds_ = bounds;
  return out;
}

// ---- Time-outs ---------------------------------------------------------------------------

// The watchdog of one stream: operations stamp when they start and clear the stamp when
// they end; one timer on the connection's strand wakes at the earliest moment an
// operation could overrun and aborts the transport when one has. The timer is armed only
// once a bound exists and re-armed only when a new bound ends sooner than the armed
// wake-up (a later one is picked up when it wakes): a connection's handshake costs one
// arming and one cancel, with no task and no hand-off of its own.
//
// On a transport that reports its drain, the write bound is one on progress rather than on
// each write: the connection is stalled when bytes wait in the transport and the peer has
// acknowledged none of them for the bound, whether or not a write is under way (a peer
// that stops reading is cut even while its sender paces itself and never blocks), and a
// slow link that keeps acknowledging is never cut. While the bound is set the watchdog
// looks at the drain every quarter of it, so a stall is found between one and one and a
// quarter bounds after the last progress.
class StreamWatchdog : public std::enable_shared_from_this<StreamWatchdog> {
 public:
  enum Op : int { kRead = 0, kWrite = 1 };
  using Clock = std::chrono::steady_clock;

  StreamWatchdog(asio::any_io_executor strand, ByteTransport* transport)
      : strand_(std::move(strand)), is_strand_(is_strand(strand_)), timer_(strand_), transport_(transport) {}

  void set(const StreamTimeouts& t) {
    limit_ns_[kRead].store(t.read.count() * 1'000'000, std::memory_order_relaxed);
    limit_ns_[kWrite].store(t.write.count() * 1'000'000, std::memory_order_relaxed);
    on_strand([](StreamWatchdog& d) { d.arm(false); });
  }

  const asio::any_io_executor& strand() const { return strand_; }

  void begin(Op op) { since_ns_[op].store(now_ns(), std::memory_order_relaxed); }
  void end(Op op) { since_ns_[op].store(0, std::memory_order_relaxed); }

  std::optional<IoError> fired() const {
    switch (fired_.load(std::memory_order_acquire)) {
      case 1: return IoError{IoErrorKind::timed_out, "read timed out"};
      case 2: return IoError{IoErrorKind::timed_out, "write timed out"};
      default: return std::nullopt;
    }
  }

  // The transport is going away: the watchdog touches it no more and ends.
  void detach() noexcept {
    {
      std::lock_guard lock(mu_);
      transport_ = nullptr;
    }
    stopped_.store(true, std::memory_order_release);
    on_strand([](StreamWatchdog& d) {
      if (d.armed_ns_ != 0) d.timer_.cancel();
      d.armed_ns_ = 0;
    });
  }

 private:
  static std::int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
  }

  // Runs `f` on the strand: at once when called there, else posted.
  template <class F>
  void on_strand(F f) noexcept {
    if (is_strand_ && running_on_strand(strand_)) return f(*this);
    try {
      asio::post(strand_, [self = shared_from_this(), f] { f(*self); });
    } catch (...) {
      // Without an executor there is nothing left to watch.
    }
  }

  // On the strand: one look at the drain. A count that moved since the last look, or an
  // empty queue, is progress now; a transport without a count turns the tracking off.
  void look_at_drain(std::int64_t now) {
    std::optional<DrainReading> reading;
    {
      std::lock_guard lock(mu_);
      if (transport_ != nullptr) reading = transport_->drain();
    }
    if (!reading) {
      tracks_drain_ = false;
      return;
    }
    if (!acked_mark_ || *acked_mark_ != reading->acked || reading->queued == 0) progress_ns_ = now;
    acked_mark_ = reading->acked;
    waiting_ = reading->queued > 0;
  }

  // On the strand. Fires when an operation has overrun; else makes sure the timer wakes no
  // later than the earliest moment one could. `woke`: the armed wake-up has come.
  void arm(bool woke) {
    if (stopped_.load(std::memory_order_acquire) || fired_.load(std::memory_order_acquire) != 0) return;
    const std::int64_t now = now_ns();
    std::int64_t next = 0;  // none: no bound at all
    for (int op : {kRead, kWrite}) {
      const std::int64_t limit = limit_ns_[op].load(std::memory_order_relaxed);
      if (limit <= 0) continue;
      const std::int64_t since = since_ns_[op].load(std::memory_order_relaxed);
      std::int64_t due = 0;
      if (op == kWrite && tracks_drain_) look_at_drain(now);
      if (op == kWrite && tracks_drain_) {
        if (waiting_ && now - progress_ns_ >= limit) return fire(op);
        due = now + std::max<std::int64_t>(limit / 4, 1);
      } else {
        if (since != 0 && now - since >= limit) return fire(op);
        // An operation starting now ends no sooner than a bound from now.
        due = since == 0 ? now + limit : since + limit;
      }
      next = next == 0 ? due : std::min(next, due);
    }
    if (woke) armed_ns_ = 0;
    if (next == 0 || (armed_ns_ != 0 && armed_ns_ <= next)) return;
    armed_ns_ = next;
    timer_.expires_at(Clock::time_point(std::chrono::nanoseconds(next)));
    auto on_wake = [self = shared_from_this(), armed = next](const boost::system::error_code& ec) {
      // A wait replaced by an earlier one, or cancelled at the end, has nothing to do.
      if (ec || self->armed_ns_ != armed) return;
      self->arm(true);
    };
    timer_.async_wait(asio::bind_executor(strand_, std::move(on_wake)));
  }

  void fire(int op) noexcept {
    armed_ns_ = 0;
    std::lock_guard lock(mu_);
    if (transport_ == nullptr) return;
    fired_.store(op == kRead ? 1 : 2, std::memory_order_release);
    transport_->abort();
  }

  asio::any_io_executor strand_;
  bool is_strand_;  // whether strand_ is one (else every call is posted)
  asio::steady_timer timer_;  // used on the strand only
  std::int64_t armed_ns_ = 0;  // when the armed wait wakes (0: none); on the strand only
  // Progress of writes, on the strand only: the drain count last seen, when it last moved
  // (or the queue was empty), and whether bytes were waiting at the last look.
  bool tracks_drain_ = true;
  std::optional<std::uint64_t> acked_mark_;
  std::int64_t progress_ns_ = 0;
  bool waiting_ = false;
  std::mutex mu_;             // guards transport_ against the stream's destruction
  ByteTransport* transport_;
  std::atomic<bool> stopped_{false};
  std::atomic<int> fired_{0};
  std::atomic<std::int64_t> since_ns_[2] = {0, 0};
  std::atomic<std::int64_t> limit_ns_[2] = {0, 0};
};

WsStream& WsStream::operator=(WsStream&& other) noexcept {
  if (this != &other) {
    if (dog_) dog_->detach();
    t_ = std::move(other.t_);
    dog_ = std::move(other.dog_);
    bounds_ = other.bounds_;
  }
  return *this;
}

WsStream::~WsStream() {
  if (dog_) dog_->detach();
}

void WsStream::set_timeouts(const StreamTimeouts& timeouts, const asio::any_io_executor& strand) {
  if (!t_) return;
  bounds_ = timeouts;
  // A stream whose role's bounds were armed where it was made (a dial on the caller's
  // executor) moves to the strand of the connection that now owns it.
  if (dog_ && !dog_->fired() && dog_->strand() != strand) {
    dog_->detach();
    dog_.reset();
  }
  if (!dog_) dog_ = std::make_shared<StreamWatchdog>(strand, t_.get());
  dog_->set(timeouts);
}

asio::awaitable<void> WsStream::arm_role_bounds() {
  if (!role_bounds_pending()) co_return;
  dog_ = std::make_shared<StreamWatchdog>(co_await asio::this_coro::executor, t_.get());
  dog_->set(bounds_);
}

asio::awaitable<IoResult<std::size_t>> WsStream::timed_read_some(std::span<std::uint8_t> buffer) {
  if (role_bounds_pending()) co_await arm_role_bounds();
  const std::shared_ptr<StreamWatchdog> dog = dog_;
  if (auto fired = dog->fired()) co_return std::unexpected(std::move(*fired));
  dog->begin(StreamWatchdog::kRead);
  auto r = co_await t_->read_some(buffer);
  dog->end(StreamWatchdog::kRead);
  if (auto fired = dog->fired()) co_return std::unexpected(std::move(*fired));
  co_return r;
}

asio::awaitable<IoResult<void>> WsStream::timed_write_all(std::span<const std::uint8_t> first,
                                                          std::span<const std::uint8_t> second) {
  if (role_bounds_pending()) co_await arm_role_bounds();
  const std::shared_ptr<StreamWatchdog> dog = dog_;
  if (auto fired = dog->fired()) co_return std::unexpected(std::move(*fired));
  dog->begin(StreamWatchdog::kWrite);
  auto r = co_await t_->write_all(first, second);
  dog->end(StreamWatchdog::kWrite);
  if (auto fired = dog->fired()) co_return std::unexpected(std::move(*fired));
  co_return r;
}

}  // namespace tavo::remote::net
