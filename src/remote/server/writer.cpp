#include "remote/server/writer.hpp"

#include <optional>

#include "remote/e2ee/record.hpp"
#include "remote/server/media_lane_channel.hpp"

namespace tavo::remote::server {
namespace {

namespace opcode = ws::opcode;
using Ctrl = ServerCtrlOutbound;

class Writer {
 public:
  explicit Writer(SessionWriterIo& io) : io_(io) {}

  // False: the writer ends (close written, or a write or seal failed).
  asio::awaitable<bool> control(Ctrl item) {
    auto& v = item.value;
    if (auto* r = std::get_if<Ctrl::E2eeReady>(&v)) {
      if (!co_await write(opcode::binary, r->reply)) co_return false;
      cipher_.emplace(std::move(r->cipher));
    } else if (auto* a = std::get_if<Ctrl::UdpAttached>(&v)) {
      udp_ = std::move(a->handle);
    } else if (auto* p = std::get_if<Ctrl::UdpPause>(&v)) {
      hold_until_ = SteadyClock::now() + p->hold;
    } else if (auto* t = std::get_if<Ctrl::JsonText>(&v)) {
      co_return co_await sealed(e2ee::kRecordKindJson, opcode::text,
                                {reinterpret_cast<const std::uint8_t*>(t->text.data()), t->text.size()});
    } else if (auto* b = std::get_if<Ctrl::Binary>(&v)) {
      co_return co_await sealed(e2ee::kRecordKindBinary, opcode::binary, b->bytes);
    } else if (auto* au = std::get_if<Ctrl::Audio>(&v)) {
      if (!au->packet) co_return true;
      if (fast_path_usable() && !au->packet->empty() && au->packet->size() <= kMaxFastPathAudio) {
        const bool sent = co_await udp_->try_send_audio_frame(*au->packet);
        if (sent) co_return true;
      }
      co_return co_await sealed(e2ee::kRecordKindBinary, opcode::binary, *au->packet);
    } else if (auto* pong = std::get_if<Ctrl::Pong>(&v)) {
      co_return co_await write(opcode::pong, {reinterpret_cast<const std::uint8_t*>(pong->payload.data()),
                                              pong->payload.size()});
    } else {
      (void)co_await write(opcode::close, {});
      co_return false;  // nothing follows a close
    }
    co_return true;
  }

  asio::awaitable<bool> video(ServerVideoOutbound item) {
    const auto started = SteadyClock::now();
    if (fast_path_usable()) {
      if (item.rtx_bitrate_bps != 0) udp_->update_rtx_bitrate_bps(item.rtx_bitrate_bps);
      if (co_await udp_->try_send_video_frame_with_fec(item.frame_seq, item.joined(), item.fec_group)) {
        report(item, std::chrono::nanoseconds{0});
        co_return true;
      }
    }
    if (io_.lane && io_.lane->active->load(std::memory_order_acquire)) {
      // Waits for room; a closed channel (every lane gone) leaves the frame to the socket.
      if (co_await io_.lane->channel->send(MediaLaneItem{item.frame_seq, item.joined()})) co_return true;
    }
    std::array<std::span<const std::uint8_t>, 2> parts{};
    std::size_t n = 0;
    if (item.header) parts[n++] = *item.header;
    if (item.packet) parts[n++] = *item.packet;
    const auto pieces = std::span(parts).first(n);
    // Made with the first frame: a session that never watches has no video buffer.
    if (sealed_.capacity() == 0) sealed_.reserve(kVideoSealBuffer);
    if (cipher_) {
      if (!cipher_->seal_parts_into(e2ee::kRecordKindBinary, pieces, sealed_)) co_return false;
      if (!co_await write(opcode::binary, sealed_)) co_return false;
    } else {
      const SharedBytes whole = item.joined();
      if (!co_await write(opcode::binary, *whole)) co_return false;
    }
    report(item, SteadyClock::now() - started);
    co_return true;
  }

  void finish() {
    io_.flush->close();
    if (io_.lane) io_.lane->channel->close();
    udp_.reset();
  }

 private:
  // Sealed as `kind` once the cipher is in place; before it, a plain frame of `plain_op`.
  asio::awaitable<bool> sealed(std::uint8_t kind, std::uint8_t plain_op,
                               std::span<const std::uint8_t> payload) {
    if (!cipher_) co_return co_await write(plain_op, payload);
    if (!cipher_->seal_into(kind, payload, small_)) co_return false;
    co_return co_await write(opcode::binary, small_);
  }

  asio::awaitable<bool> write(std::uint8_t op, std::span<const std::uint8_t> payload) {
    auto r = co_await io_.conn->write_frame(op, payload);
    co_return r.has_value();
  }

  bool fast_path_usable() const {
    if (!udp_) return false;
    if (hold_until_ && *hold_until_ > SteadyClock::now()) return false;
    return udp_->is_active();
  }

  void report(const ServerVideoOutbound& item, std::chrono::nanoseconds took) {
    io_.flush->push(FlushReport{item.frame_seq, item.size(), took});
  }

  SessionWriterIo& io_;
  std::optional<e2ee::TrpE2eeHalfCipher> cipher_;
  std::shared_ptr<udp_fast::HostUdpSessionHandle> udp_;
  std::optional<SteadyTime> hold_until_;
  std::vector<std::uint8_t> sealed_;  // video
  std::vector<std::uint8_t> small_;   // control items
};

}  // namespace

asio::awaitable<void> run_session_writer(SessionWriterIo io) {
  Writer w(io);
  for (;;) {
    if (auto c = io.control->try_pop()) {
      if (!co_await w.control(std::move(*c))) break;
      continue;
    }
    if (io.control->drained()) break;
    if (auto v = io.video->try_pop()) {
      if (!v->packet) continue;
      if (!co_await w.video(std::move(*v))) break;
      continue;
    }
    if (io.video->drained()) break;
    co_await io.waker->wait_until(SteadyClock::now() + std::chrono::seconds(5));
  }
  w.finish();
  io.control->close();
  io.video->close();
  if (io.on_end) io.on_end();
}

}  // namespace tavo::remote::server
