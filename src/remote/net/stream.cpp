#include "remote/net/stream.hpp"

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

}  // namespace tavo::remote::net
