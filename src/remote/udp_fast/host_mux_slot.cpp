#include "remote/udp_fast/host_mux_slot.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "base/use_nothrow.hpp"
#include "remote/preflight/udp_path_caches.hpp"
#include "remote/udp_fast/mux.hpp"
#include "remote/udp_fast/relay_leg.hpp"
#include "remote/udp_fast/wan_discovery.hpp"

namespace tavo::remote::udp_fast {
namespace asio = boost::asio;

namespace {

bool bound_on_loopback(const HostUdpMux& mux) {
  boost::system::error_code ec;
  const auto ip = mux.socket()->local_endpoint(ec).address();
  if (ec) return false;
  if (ip.is_v4()) return (ip.to_v4().to_uint() >> 24) == 127;
  return ip.to_v6().is_loopback();
}

asio::awaitable<void> keep_warm(std::weak_ptr<HostUdpMux> weak, std::shared_ptr<preflight::UdpPathCaches> paths) {
  asio::steady_timer t(co_await asio::this_coro::executor);
  for (;;) {
    t.expires_after(std::chrono::seconds(22));
    (void)co_await t.async_wait(use_nothrow);
    auto mux = weak.lock();
    if (!mux || mux->is_closed()) co_return;
    (void)co_await discover_live_wan_udp_addrs(paths, std::move(mux), std::chrono::milliseconds(95), true);
  }
}

}  // namespace

HostMuxSlot::HostMuxSlot(std::shared_ptr<preflight::UdpPathCaches> udp_paths) : udp_paths_(std::move(udp_paths)) {}

void HostMuxSlot::adopt(const std::shared_ptr<HostUdpMux>& mux) {
  if (!mux || bound_on_loopback(*mux)) return;
  {
    std::lock_guard g(lock_);
    mux_ = mux;
  }
  asio::co_spawn(mux->socket()->get_executor(), keep_warm(mux, udp_paths_), asio::detached);
}

std::shared_ptr<HostUdpMux> HostMuxSlot::mux() const {
  std::lock_guard g(lock_);
  return mux_.lock();
}

asio::awaitable<std::vector<std::string>> HostMuxSlot::discover_wan_udp_addrs(std::chrono::milliseconds timeout,
                                                                               bool force) {
  auto advertised = mux();
  if (!advertised) co_return std::vector<std::string>{};
  co_return co_await discover_live_wan_udp_addrs(udp_paths_, std::move(advertised), timeout, force);
}

std::optional<asio::ip::address_v4> HostMuxSlot::cached_wan_ipv4() const {
  auto advertised = mux();
  if (!advertised) return std::nullopt;
  return udp_fast::cached_wan_ipv4(*advertised);
}

void HostMuxSlot::punch_towards(const std::vector<std::string>& texts) const {
  if (auto advertised = mux()) punch_towards_peer_addrs(*advertised, texts);
}

}  // namespace tavo::remote::udp_fast
