#include "remote/udp_stream/stream.hpp"

#include <algorithm>
#include <cstring>

#include <boost/asio/this_coro.hpp>

#include "remote/udp_stream/stream_state.hpp"

namespace tavo::remote::udp_stream {
asio::awaitable<void> Notify::wait(std::chrono::steady_clock::duration limit) {
  const auto ex = co_await asio::this_coro::executor;
  std::shared_ptr<Waker> waker;
  {
    std::lock_guard g(lock_);
    if (std::exchange(pending_, false)) co_return;
    if (!waker_ || waker_ex_ != ex) {
      waker_ = Waker::create(ex);
      waker_ex_ = ex;
    }
    waker = waker_;
  }
  (void)co_await waker->wait_until(std::chrono::steady_clock::now() + limit);
  std::lock_guard g(lock_);
  pending_ = false;
}

void Notify::notify() {
  std::shared_ptr<Waker> waker;
  {
    std::lock_guard g(lock_);
    pending_ = true;
    waker = waker_;
  }
  if (waker) waker->poke();
}

// ---- ByteQueue ----------------------------------------------------------------------

void ByteQueue::append(std::span<const std::uint8_t> bytes) {
  if (head_ > 0 && head_ >= buf_.size() / 2) {
    buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(head_));
    head_ = 0;
  }
  buf_.insert(buf_.end(), bytes.begin(), bytes.end());
}

std::size_t ByteQueue::take(std::span<std::uint8_t> out) {
  const std::size_t n = std::min(out.size(), size());
  if (n > 0) std::memcpy(out.data(), buf_.data() + head_, n);
  head_ += n;
  if (head_ == buf_.size()) {
    buf_.clear();
    head_ = 0;
  }
  return n;
}

std::vector<std::uint8_t> ByteQueue::take_vector(std::size_t max) {
  std::vector<std::uint8_t> v(std::min(max, size()));
  take(v);
  return v;
}

std::shared_ptr<FastRxQueue> SharedClientUdpTransport::take_fast_rx() {
  std::lock_guard g(lock_);
  return std::exchange(fast_rx_, nullptr);
}

// ---- UdpReliableStream --------------------------------------------------------------

UdpReliableStream::UdpReliableStream(std::shared_ptr<StreamState> state) : st_(std::move(state)) {}

UdpReliableStream::~UdpReliableStream() {
  if (!st_) return;
  {
    std::lock_guard g(st_->lock);
    st_->io.write_shutdown = true;
    st_->io.dropped = true;
  }
  st_->inbox.wake();
}

const UdpEndpoint& UdpReliableStream::peer() const { return st_->peer; }

asio::any_io_executor UdpReliableStream::executor() { return st_->strand; }

std::shared_ptr<SharedClientUdpTransport> UdpReliableStream::shared_client_udp() const {
  return st_->transport;
}

std::shared_ptr<SharedClientUdpTransport> shared_client_udp_of(const net::WsStream& stream) {
  for (const net::ByteTransport* t = stream.transport(); t != nullptr; t = t->wrapped()) {
    if (const auto* udp = dynamic_cast<const UdpReliableStream*>(t)) return udp->shared_client_udp();
  }
  return nullptr;
}

asio::awaitable<IoResult<std::size_t>> UdpReliableStream::read_some(std::span<std::uint8_t> buffer) {
  if (buffer.empty()) co_return std::size_t{0};
  for (;;) {
    {
      std::lock_guard g(st_->lock);
      auto& io = st_->io;
      if (!io.rx.empty()) {
        const std::size_t n = io.rx.take(buffer);
        co_return n;
      }
      if (io.error) co_return net::io_fail(net::IoErrorKind::connection_reset, *io.error);
      if (io.read_closed || io.dropped) co_return std::size_t{0};
    }
    // The driver wakes us with data, the peer's FIN or its failure (at most the idle limit
    // away); a wait ends now and then anyway and the state is looked at again.
    co_await st_->read_ready.wait(std::chrono::seconds(1));
  }
}

IoResult<std::size_t> UdpReliableStream::try_write(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return std::size_t{0};
  std::size_t n = 0;
  {
    std::lock_guard g(st_->lock);
    auto& io = st_->io;
    if (io.error) return net::io_fail(net::IoErrorKind::connection_reset, *io.error);
    if (io.dropped || io.write_shutdown)
      return net::io_fail(net::IoErrorKind::broken_pipe, "UDP stream closed");
    if (io.tx.size() < kTxLimit) {
      n = std::min(bytes.size(), kTxLimit - io.tx.size());
      io.tx.append(bytes.first(n));
    }
  }
  if (n > 0) st_->inbox.wake();
  return n;
}

asio::awaitable<IoResult<void>> UdpReliableStream::write_all(std::span<const std::uint8_t> first,
                                                             std::span<const std::uint8_t> second) {
  for (auto part : {first, second}) {
    while (!part.empty()) {
      auto n = try_write(part);
      if (!n) co_return std::unexpected(std::move(n.error()));
      part = part.subspan(*n);
      // Bounded like reads: the driver drains the queue or fails.
      if (*n == 0) co_await st_->write_ready.wait(std::chrono::seconds(1));
    }
  }
  co_return IoResult<void>{};
}

std::optional<net::DrainReading> UdpReliableStream::drain() const {
  std::size_t waiting = 0;
  {
    std::lock_guard g(st_->lock);
    waiting = st_->io.tx.size();
  }
  const std::uint64_t unacked = st_->tx_unacked.load(std::memory_order_relaxed);
  return net::DrainReading{st_->tx_acked.load(std::memory_order_relaxed), unacked + waiting, unacked};
}

asio::awaitable<IoResult<void>> UdpReliableStream::flush() {
  st_->inbox.wake();
  co_return IoResult<void>{};
}

asio::awaitable<IoResult<void>> UdpReliableStream::shutdown() {
  {
    std::lock_guard g(st_->lock);
    st_->io.write_shutdown = true;
  }
  st_->inbox.wake();
  co_return IoResult<void>{};
}

void UdpReliableStream::abort() noexcept {
  {
    std::lock_guard g(st_->lock);
    st_->io.write_shutdown = true;
    st_->io.dropped = true;
    st_->io.aborted = true;
  }
  st_->inbox.wake();
}

}  // namespace tavo::remote::udp_stream
