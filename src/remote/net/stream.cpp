#include "remote/net/stream.hpp"

#include <atomic>
#include <mutex>
#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "base/use_nothrow.hpp"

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

 private:
  WsStream inner_;
  std::shared_ptr<RelayByteMeter> meter_;
};

}  // namespace

WsStream WsStream::metered(WsStream inner, std::shared_ptr<RelayByteMeter> meter) {
  return WsStream(std::make_unique<MeteredTransport>(std::move(inner), std::move(meter)));
}

// ---- Time-outs ---------------------------------------------------------------------------

// The watchdog of one stream: operations stamp when they start and clear the stamp when
// they end; one timer on the connection's strand wakes at the earliest moment an
// operation could overrun and aborts the transport when one has.
class StreamWatchdog : public std::enable_shared_from_this<StreamWatchdog> {
 public:
  enum Op : int { kRead = 0, kWrite = 1 };
  using Clock = std::chrono::steady_clock;

  StreamWatchdog(asio::any_io_executor strand, ByteTransport* transport)
      : strand_(std::move(strand)), timer_(strand_), transport_(transport) {}

  void start() {
    asio::co_spawn(strand_, [self = shared_from_this()] { return self->watch(); }, asio::detached);
  }

  void set(const StreamTimeouts& t) {
    limit_ns_[kRead].store(t.read.count() * 1'000'000, std::memory_order_relaxed);
    limit_ns_[kWrite].store(t.write.count() * 1'000'000, std::memory_order_relaxed);
    poke();
  }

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
    poke();
  }

 private:
  static std::int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
  }

  // Wakes the watch loop so it reads new bounds (or sees the stop) at once.
  void poke() noexcept {
    try {
      asio::post(strand_, [self = shared_from_this()] { self->timer_.cancel(); });
    } catch (...) {
      // Without an executor there is no loop to wake.
    }
  }

  asio::awaitable<void> watch() {
    while (!stopped_.load(std::memory_order_acquire)) {
      const std::int64_t now = now_ns();
      // With no bound at all, sleep until told otherwise.
      std::int64_t next = now + std::int64_t{3'600} * 1'000'000'000;
      for (int op : {kRead, kWrite}) {
        const std::int64_t limit = limit_ns_[op].load(std::memory_order_relaxed);
        if (limit <= 0) continue;
        const std::int64_t since = since_ns_[op].load(std::memory_order_relaxed);
        if (since == 0) {
          next = std::min(next, now + limit);  // an operation starting now ends no sooner
        } else if (now - since >= limit) {
          fire(op);
          co_return;
        } else {
          next = std::min(next, since + limit);
        }
      }
      timer_.expires_at(Clock::time_point(std::chrono::nanoseconds(next)));
      (void)co_await timer_.async_wait(use_nothrow);
    }
  }

  void fire(int op) noexcept {
    std::lock_guard lock(mu_);
    if (transport_ == nullptr) return;
    fired_.store(op == kRead ? 1 : 2, std::memory_order_release);
    transport_->abort();
  }

  asio::any_io_executor strand_;
  asio::steady_timer timer_;  // used on the strand only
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
  }
  return *this;
}

WsStream::~WsStream() {
  if (dog_) dog_->detach();
}

void WsStream::set_timeouts(const StreamTimeouts& timeouts, const asio::any_io_executor& strand) {
  if (!t_) return;
  if (!dog_) {
    dog_ = std::make_shared<StreamWatchdog>(strand, t_.get());
    dog_->start();
  }
  dog_->set(timeouts);
}

asio::awaitable<IoResult<std::size_t>> WsStream::timed_read_some(std::span<std::uint8_t> buffer) {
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
  const std::shared_ptr<StreamWatchdog> dog = dog_;
  if (auto fired = dog->fired()) co_return std::unexpected(std::move(*fired));
  dog->begin(StreamWatchdog::kWrite);
  auto r = co_await t_->write_all(first, second);
  dog->end(StreamWatchdog::kWrite);
  if (auto fired = dog->fired()) co_return std::unexpected(std::move(*fired));
  co_return r;
}

}  // namespace tavo::remote::net
