#include "remote/cloud/signal_requests.hpp"

#include <utility>

#include <boost/asio/this_coro.hpp>

#include "base/waker.hpp"
#include "proto/cloud/redacted_url.hpp"
#include "proto/url/cloud_base_url.hpp"
#include "remote/ws/client_connect.hpp"
#include "remote/ws/connection.hpp"

namespace tavo::remote::cloud {
namespace {

namespace asio = boost::asio;
namespace pc = proto::cloud;

constexpr std::uint8_t kTextOpcode = 0x1;
constexpr std::uint8_t kCloseOpcode = 0x8;

template <class T>
asio::awaitable<std::optional<T>> await_reply(typename OneShot<T>::Receiver& reply, std::chrono::milliseconds wait) {
  auto waker = Waker::create(co_await asio::this_coro::executor);
  reply.set_waker(waker);
  // Cleared before the waker goes, so a sender never holds its last reference.
  struct Clear {
    typename OneShot<T>::Receiver& reply;
    ~Clear() { reply.set_waker(nullptr); }
  } clear{reply};
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    T answer = fail(std::string());
    const auto polled = reply.poll(answer);
    if (polled == OneShot<T>::Poll::ready) co_return std::optional<T>(std::move(answer));
    if (polled == OneShot<T>::Poll::closed) co_return std::nullopt;
    if (std::chrono::steady_clock::now() >= deadline) co_return std::nullopt;
    (void)co_await waker->wait_until(deadline);
  }
}

}  // namespace

asio::awaitable<Result<OwnSignalConnection>> open_own_signal_connection(std::shared_ptr<net::NetCaches> net_caches,
                                                                        const CloudClient& cloud,
                                                                        std::string access_token,
                                                                        std::string controller_device_id) {
  const std::string base(trim_cloud_base(cloud.base_url()));
  // Our own connection carries the account token: only over TLS, unless the cloud runs here.
  if (!proto::url::is_allowed_cloud_base_url(base, proto::url::LoopbackHttp::any)) {
    co_return fail("signal connect failed: CLOUD_URL_INSECURE: " + pc::redacted_url(base) + " must use https://");
  }
  ws::WsClientOptions options;
  options.dial.caches = std::move(net_caches);
  auto connected = co_await ws::client_ws_connect(http_base_to_ws_signal(base), "/v1/signal",
                                                  net::StreamRole::control(), std::move(options));
  if (!connected) co_return fail("signal connect failed: " + connected.error().message);
  OwnSignalConnection c{std::move(connected->stream), std::move(connected->leftover)};
  pc::sig::AuthenticateSession authenticate;
  authenticate.access_token = std::move(access_token);
  authenticate.controller_device_id = std::move(controller_device_id);
  TRY_CO_VOID(co_await write_signal_message(c.stream, pc::SignalEnvelope{pc::SignalMessage(std::move(authenticate))}));
  co_return c;
}

asio::awaitable<Result<void>> write_signal_message(net::WsStream& stream, const pc::SignalEnvelope& message) {
  TRY_CO(const std::string text, pc::SignalEnvelope::serialize(message));
  auto written = co_await ws::write_ws_frame(
      stream, kTextOpcode, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), true);
  if (!written) co_return fail(std::move(written.error().message));
  co_return Result<void>{};
}

asio::awaitable<void> close_own_signal_connection(net::WsStream& stream) {
  (void)co_await ws::write_ws_frame(stream, kCloseOpcode, {}, true);
}

asio::awaitable<std::optional<Result<void>>> await_broker_reply(OneShot<Result<void>>::Receiver& reply,
                                                                std::chrono::milliseconds wait) {
  return await_reply<Result<void>>(reply, wait);
}

asio::awaitable<std::optional<Result<std::vector<std::string>>>> await_broker_reply(
    OneShot<Result<std::vector<std::string>>>::Receiver& reply, std::chrono::milliseconds wait) {
  return await_reply<Result<std::vector<std::string>>>(reply, wait);
}

}  // namespace tavo::remote::cloud
