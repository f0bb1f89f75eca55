// The host's send path of video and audio over a session's fast path.

#include <algorithm>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/blocking.hpp"
#include "remote/udp_fast/mux.hpp"
#include "remote/net_profile/profile_store.hpp"
#include "base/use_nothrow.hpp"

namespace tavo::remote::udp_fast {
namespace asio = boost::asio;
using std::chrono::microseconds;
using std::chrono::milliseconds;

namespace {
// Frames at least this long (with parity) are cut and sealed off the runtime's workers;
// an encoded unit is shorter, and its sealing costs less than the hop there and back.
constexpr std::size_t kInlineFrameLimit = 64 * 1024;
// A frame of at most this many datagrams goes out in back-to-back batches (a unit of a
// live picture); a longer one is paced after its first batches.
constexpr std::size_t kUnpacedDatagrams = 64;
}  // namespace

asio::awaitable<bool> HostUdpSessionHandle::try_send_video_frame_with_fec(
    std::uint32_t frame_seq, std::span<const std::uint8_t> frame, std::uint8_t fec_group) {
  co_return co_await try_send_video_frame_with_fec(
      frame_seq, std::make_shared<const std::vector<std::uint8_t>>(frame.begin(), frame.end()), fec_group);
}

asio::awaitable<bool> HostUdpSessionHandle::try_send_video_frame_with_fec(
    std::uint32_t frame_seq, std::shared_ptr<const std::vector<std::uint8_t>> shared, std::uint8_t fec_group) {
  auto now = SteadyClock::now();
  if (!shared || !slot_->confirmed.load()) co_return false;
  auto peer = fresh_peer(now);
  if (!peer) co_return false;
  if (net_profile::active_network_profile().fec_enabled) fec_group = adjust_fec_group_for_frame(shared->size(), fec_group);

  {
    std::lock_guard g(slot_->rtx_lock);
    slot_->rtx_cache.record_sent_frame(frame_seq, shared, now);
  }
  std::optional<std::vector<Datagram>> datagrams;
  if (shared->size() < kInlineFrameLimit || fec_group < 2) {
    datagrams = fragment_and_seal_video_frame_with_fec(*slot_->cipher, frame_seq, *shared, fec_group);
  } else {
    try {
      datagrams = co_await run_blocking([cipher = slot_->cipher, frame_seq, shared, fec_group] {
        return fragment_and_seal_video_frame_with_fec(*cipher, frame_seq, *shared, fec_group);
      });
    } catch (...) {
      co_return false;
    }
  }
  if (!datagrams) co_return false;

  const auto refresh_peer = [&] {
    if (auto p = fresh_peer(SteadyClock::now())) peer = p;
  };
  refresh_peer();
  const auto burst_start = SteadyClock::now();
  const std::size_t count = datagrams->size();
  const auto all = std::span<const Datagram>(*datagrams);
  asio::steady_timer pause(co_await asio::this_coro::executor);
  for (std::size_t at = 0; at < count; at += udp::kSendBatch) {
    // Between batches other work of the runtime gets its turn; a long frame is also paced
    // a little at its start so it does not overrun the socket buffer or the path in one
    // go, never for more than 5 ms.
    if (at > 0) {
      if (count <= kUnpacedDatagrams) {
        co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
        refresh_peer();
      } else if (SteadyClock::now() - burst_start < milliseconds(5)) {
        pause.expires_after(microseconds(900));
        (void)co_await pause.async_wait(use_nothrow);
        refresh_peer();
      }
    }
    auto sent = co_await mux_->send_datagrams(all.subspan(at, std::min(udp::kSendBatch, count - at)), *peer);
    if (!sent) co_return false;
  }
  co_return true;
}

asio::awaitable<bool> HostUdpSessionHandle::try_send_audio_frame(std::span<const std::uint8_t> packet) {
  if (packet.empty() || packet.size() > kFragmentData || !slot_->confirmed.load()) co_return false;
  auto peer = peer_addr();
  if (!peer) co_return false;
  auto sealed = slot_->cipher->seal_datagram(udp::kind::audio, udp::kDirToController, packet);
  if (!sealed) co_return false;
  auto sent = co_await mux_->send_datagram(*sealed, *peer);
  co_return sent.has_value();
}

}  // namespace tavo::remote::udp_fast
