#include "remote/server/writer.hpp"

#include <algorithm>
#include <optional>

#include <boost/asio/this_coro.hpp>

#include "base/blocking.hpp"
#include "base/strand_check.hpp"
#include "remote/e2ee/record.hpp"
#include "remote/server/media_lane_channel.hpp"

namespace tavo::remote::server {
namespace {

namespace opcode = ws::opcode;
using Ctrl = ServerCtrlOutbound;

// Queued records leave together, in one write of up to this much; a larger one on its own.
constexpr std::size_t kGatherBytes = 262'144;
constexpr std::size_t kGatherOneMax = 65'536;
// A larger record is handed to the connection in pieces of half the send backlog's budget
// (within these bounds), each once the link's queue has room for it under the budget; a
// queue that does not make room in a while is written to anyway (the write deadline cuts a
// link that does not drain).
constexpr std::size_t kPieceMin = 4'096;
constexpr std::size_t kPieceMax = 65'536;
constexpr auto kRoomWaitMax = std::chrono::seconds(2);
// The queue is looked at again once the link has had time to drain what stands beyond the
// budget, at its measured rate and within these bounds; soon while no rate is known: a fast
// link never keeps its queue busy long enough to be measured, and a long wait between
// pieces there held large replies (file chunks) to a few megabytes a second.
constexpr auto kRoomRecheckMin = std::chrono::milliseconds(1);
constexpr auto kRoomRecheckMax = std::chrono::milliseconds(20);

std::chrono::steady_clock::duration room_recheck(std::uint64_t excess, Bitrate rate) {
  if (rate.bps <= 0) return kRoomRecheckMin;
  const auto drained = rate.time_for_bytes(static_cast<double>(excess));
  return std::clamp<std::chrono::steady_clock::duration>(
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(drained), kRoomRecheckMin, kRoomRecheckMax);
}

// How a write is told to the backlog: as a control record, as a transfer's piece, or not
// here (a video frame is told by the video's own write).
enum class Told { record, transfer, not_told };

class Writer {
 public:
  Writer(SessionWriterIo& io, const asio::any_io_executor& strand)
      : io_(io), strand_check_(strand, "a host session's writer") {}
  void check() const { strand_check_.check(); }

  // False: the writer ends (close written, or a write or seal failed).
  asio::awaitable<bool> control(Ctrl item) {
    auto& v = item.value;
    const Told told = item.transfer ? Told::transfer : Told::record;
    if (auto* r = std::get_if<Ctrl::E2eeReady>(&v)) {
      if (!co_await write(opcode::binary, r->reply)) co_return false;
      cipher_.emplace(std::move(r->cipher));
    } else if (auto* a = std::get_if<Ctrl::UdpAttached>(&v)) {
      udp_ = std::move(a->handle);
    } else if (auto* p = std::get_if<Ctrl::UdpPause>(&v)) {
      hold_until_ = SteadyClock::now() + p->hold;
    } else if (auto* t = std::get_if<Ctrl::JsonText>(&v)) {
      const bool written = co_await sealed(e2ee::kRecordKindJson, opcode::text,
                                           {reinterpret_cast<const std::uint8_t*>(t->text.data()), t->text.size()}, told);
      if (auto store = t->store.lock()) store->give(std::move(t->text));
      co_return written;
    } else if (auto* b = std::get_if<Ctrl::Binary>(&v)) {
      co_return co_await sealed(e2ee::kRecordKindBinary, opcode::binary, b->bytes, told);
    } else if (auto* au = std::get_if<Ctrl::Audio>(&v)) {
      if (!au->packet) co_return true;
      if (fast_path_usable() && fast_audio(*au->packet)) {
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
    count_repairs(started);
    const std::uint64_t wire = datagram_bytes(item.size(), item.fec_group);
    if (fast_path_usable() && fits_one_burst(wire)) {
      if (item.rtx_bitrate_bps != 0) udp_->update_rtx_bitrate_bps(item.rtx_bitrate_bps);
      if (io_.backlog) udp_->update_link_rate(io_.backlog->rate());
      if (co_await udp_->try_send_video_frame_with_fec(item.frame_seq, item.joined(), item.fec_group)) {
        if (io_.backlog) {
          const auto now = SteadyClock::now();
          io_.backlog->video_sent_as_datagrams(item.frame_seq, item.size(), wire, now);
        }
        report(item, std::chrono::nanoseconds{0}, false);
        co_return true;
      }
    }
    if (io_.lane && io_.lane->active->load(std::memory_order_acquire)) {
      // Never waits: a stalled lane must not hold control items back. A full or closed
      // channel leaves the frame to the socket.
      if (io_.lane->channel->try_send(MediaLaneItem{item.frame_seq, item.joined()})) co_return true;
    }
    std::array<std::span<const std::uint8_t>, 2> parts{};
    std::size_t n = 0;
    if (item.header) parts[n++] = *item.header;
    if (item.packet) parts[n++] = *item.packet;
    const auto slices = std::span(parts).first(n);
    // Made with the first frame: a session that never watches has no video buffer.
    if (sealed_.capacity() == 0) sealed_.reserve(kVideoSealBuffer);
    if (cipher_) {
      if (!cipher_->seal_parts_into(e2ee::kRecordKindBinary, slices, sealed_)) co_return false;
      if (!co_await write_video(sealed_)) co_return false;
    } else {
      const SharedBytes whole = item.joined();
      if (!co_await write_video(*whole)) co_return false;
    }
    if (io_.backlog) io_.backlog->video_sent(item.frame_seq, item.size(), SteadyClock::now());
    report(item, SteadyClock::now() - started, true);
    co_return true;
  }

  // Whether `item` can join the records gathered for one write.
  bool gatherable(const Ctrl& item) const {
    if (!cipher_) return false;  // the plain stage is the handshake's, one frame at a time
    if (item.transfer) return false;  // paced on its own, video between
    const auto& v = item.value;
    if (const auto* t = std::get_if<Ctrl::JsonText>(&v)) return t->text.size() <= kGatherOneMax;
    if (const auto* b = std::get_if<Ctrl::Binary>(&v)) return b->bytes.size() <= kGatherOneMax;
    if (std::holds_alternative<Ctrl::Pong>(v)) return true;
    if (const auto* au = std::get_if<Ctrl::Audio>(&v))
      return au->packet && au->packet->size() <= kGatherOneMax && !(fast_path_usable() && fast_audio(*au->packet));
    return false;
  }
  std::size_t gathered() const { return gathered_.size(); }

  // Appends the frame of a gatherable item; false when sealing fails.
  bool gather(Ctrl item) {
    auto& v = item.value;
    if (auto* t = std::get_if<Ctrl::JsonText>(&v))
      return gather_sealed(e2ee::kRecordKindJson, {reinterpret_cast<const std::uint8_t*>(t->text.data()), t->text.size()});
    if (auto* b = std::get_if<Ctrl::Binary>(&v)) return gather_sealed(e2ee::kRecordKindBinary, b->bytes);
    if (auto* au = std::get_if<Ctrl::Audio>(&v)) return gather_sealed(e2ee::kRecordKindBinary, *au->packet);
    const auto& pong = std::get<Ctrl::Pong>(v).payload;
    gathered_.add_frame(opcode::pong, {reinterpret_cast<const std::uint8_t*>(pong.data()), pong.size()}, std::nullopt);
    return true;
  }

  // Writes what was gathered (nothing to do when nothing was).
  asio::awaitable<bool> flush() {
    if (gathered_.empty()) co_return true;
    auto r = co_await io_.conn->stream().write_all(gathered_.bytes());
    if (r && io_.backlog) io_.backlog->wrote(gathered_.size());
    gathered_.clear(2 * kGatherBytes);
    co_return r.has_value();
  }

  void finish() {
    io_.flush->close();
    if (io_.lane) io_.lane->channel->close();
    udp_.reset();
  }

 private:
  // Sealed as `kind` once the cipher is in place; before it, a plain frame of `plain_op`.
  asio::awaitable<bool> sealed(std::uint8_t kind, std::uint8_t plain_op,
                               std::span<const std::uint8_t> payload, Told told = Told::record) {
    if (!cipher_) co_return co_await write(plain_op, payload, told);
    if (payload.size() >= e2ee::kRecordAsideBytes) {
      // On the encode pool: the strand reads requests and serves them meanwhile. Nothing
      // else seals while the writer waits here, so records keep their order.
      bool done = false;
      try {
        done = (co_await run_encoding([c = &*cipher_, kind, payload, out = &small_] {
                 return c->seal_into(kind, payload, *out);
               })).has_value();
      } catch (const std::exception&) {
      }
      strand_check_.check();
      if (!done) co_return false;
      co_return co_await write(opcode::binary, small_, told);
    }
    if (!cipher_->seal_into(kind, payload, small_)) co_return false;
    co_return co_await write(opcode::binary, small_, told);
  }

  // A large record, or a transfer's piece, shares the link with video and goes paced.
  asio::awaitable<bool> write(std::uint8_t op, std::span<const std::uint8_t> payload, Told told = Told::record) {
    const bool counted = told != Told::not_told;
    const bool bulk = told == Told::transfer || (counted && payload.size() > kGatherOneMax);
    if (bulk && io_.backlog) io_.backlog->wrote_bulk(payload.size(), SteadyClock::now());
    if (bulk && io_.backlog && io_.drain && !io_.whole_records) co_return co_await write_paced(op, payload);
    auto r = co_await io_.conn->write_frame(op, payload);
    if (r && counted && io_.backlog) io_.backlog->wrote(framed(payload.size()));
    co_return r.has_value();
  }

  // A frame that would take the link's queue past its budget goes a piece at a time, as a
  // large record does, once the link's rate is known; before that it goes whole (a fast link
  // whose queue never stays busy long enough to be measured would wait between pieces for
  // nothing).
  asio::awaitable<bool> write_video(std::span<const std::uint8_t> payload) {
    SendBacklog* backlog = io_.backlog.get();
    const std::size_t bytes = framed(payload.size());
    if (backlog && io_.drain && !io_.whole_records && backlog->queued() + bytes > backlog->budget())
      co_return co_await write_paced(opcode::binary, payload);
    if (!co_await write(opcode::binary, payload, Told::not_told)) co_return false;
    if (backlog) backlog->wrote(bytes);
    co_return true;
  }

  // The frame of `payload` (unmasked, as a host writes) a piece at a time.
  asio::awaitable<bool> write_paced(std::uint8_t op, std::span<const std::uint8_t> payload) {
    std::array<std::uint8_t, ws::kMaxWsHeader> head{};
    std::span<const std::uint8_t> first = std::span(head).first(ws::encode_ws_frame_header(op, payload.size(), std::nullopt, head));
    bool written = true;
    for (std::size_t off = 0; off < payload.size() && written;) {
      io_.backlog->holding(first.size() + payload.size() - off);
      const std::size_t room = co_await wait_for_room();
      const auto piece = payload.subspan(off, std::min(room, payload.size() - off));
      written = (co_await io_.conn->stream().write_all(first, piece)).has_value();
      if (written) io_.backlog->wrote(first.size() + piece.size());
      first = {};
      off += piece.size();
    }
    io_.backlog->holding(0);
    co_return written;
  }

  // The size of the next piece, once the link's queue has room for it.
  asio::awaitable<std::size_t> wait_for_room() {
    const auto until = SteadyClock::now() + kRoomWaitMax;
    for (;;) {
      const auto now = SteadyClock::now();
      const auto reading = io_.drain();
      if (!reading) co_return kPieceMax;  // a transport that tells no drain is not paced
      io_.backlog->observe(*reading, now);
      count_repairs(now);
      // A budget below one piece never has room for it beside other bytes: the piece goes
      // once the link has carried everything before it, rather than after the longest wait.
      const std::uint64_t budget = io_.backlog->budget();
      const std::size_t piece = std::clamp<std::size_t>(budget / 2, kPieceMin, kPieceMax);
      const std::uint64_t room = std::max<std::uint64_t>(budget, piece);
      const std::uint64_t after = io_.backlog->queued() + piece;
      if (after <= room || now >= until) co_return piece;
      co_await io_.waker->wait_until(std::min(until, now + room_recheck(after - room, io_.backlog->rate())));
    }
  }

  static std::size_t framed(std::size_t payload) { return ws::ws_frame_header_size(payload, false) + payload; }

  // What a frame of `bytes` takes on the wire as datagrams: its fragments with their
  // headers, and parity for each group.
  static std::uint64_t datagram_bytes(std::size_t bytes, std::uint8_t fec_group) {
    constexpr std::uint64_t kPerDatagram = udp_fast::kFragmentHeader + udp::kSealOverhead + 28;  // + IP and UDP
    const std::uint64_t fragments = (bytes + udp_fast::kFragmentData - 1) / udp_fast::kFragmentData;
    const std::uint64_t parity = fec_group >= 2 ? (fragments + fec_group - 1) / fec_group : 0;
    return bytes + fragments * kPerDatagram + parity * (udp_fast::kFragmentData + udp_fast::kParityHeader + kPerDatagram);
  }

  // Repairs the fast path sent since the last look count on the link like any datagram.
  void count_repairs(SteadyTime now) {
    if (!udp_ || !io_.backlog) return;
    const std::uint64_t repaired = udp_->repaired_bytes();
    if (repaired > repaired_seen_) io_.backlog->sent_datagrams(repaired - repaired_seen_, now);
    repaired_seen_ = repaired;
  }

 public:
  // Whether the item at the control queue's front is a transfer's piece or a large record
  // that video may go before while it has less than its share of the link.
  bool video_before_control() const {
    if (!io_.backlog || !io_.backlog->video_first()) return false;
    return io_.control->front_is([](const Ctrl& c) { return c.transfer || queued_bytes(c) > sizeof(Ctrl) + kGatherOneMax; });
  }

 private:

  static bool fast_audio(const std::vector<std::uint8_t>& packet) {
    return !packet.empty() && packet.size() <= kMaxFastPathAudio;
  }

  // The record is sealed straight into its frame: no copy of it follows.
  bool gather_sealed(std::uint8_t kind, std::span<const std::uint8_t> payload) {
    const std::size_t before = gathered_.size();
    const auto room = gathered_.add_frame(opcode::binary, payload.size() + e2ee::kRecordOverhead, std::nullopt);
    if (cipher_->seal_to(kind, payload, room)) return true;
    gathered_.truncate(before);
    return false;
  }

  // A frame goes over the fast path as one burst of datagrams, and a slow link's queue
  // drops what goes beyond a fraction of a second of its rate (the controller gives up on a
  // frame whose fragments take longer still): a frame whose datagrams (their headers and
  // parity too) are more than the link carries in the backlog's budget goes over the
  // connection, whose congestion control paces it, so a key frame on a slow link arrives
  // whole instead of being lost and asked for again.
  bool fits_one_burst(std::uint64_t wire) const { return !io_.backlog || wire <= io_.backlog->budget(); }

  bool fast_path_usable() const {
    if (!udp_) return false;
    if (hold_until_ && *hold_until_ > SteadyClock::now()) return false;
    return udp_->is_active();
  }

  void report(const ServerVideoOutbound& item, std::chrono::nanoseconds took, bool socket) {
    io_.flush->push(FlushReport{item.frame_seq, item.size(), took, socket});
  }

  SessionWriterIo& io_;
  StrandCheck strand_check_;
  std::optional<e2ee::TrpE2eeHalfCipher> cipher_;
  std::shared_ptr<udp_fast::HostUdpSessionHandle> udp_;
  std::optional<SteadyTime> hold_until_;
  std::uint64_t repaired_seen_ = 0;
  ByteBuffer sealed_;  // video
  ByteBuffer small_;   // control items
  ws::WsFrameBatch gathered_;           // frames of queued records, for one write
};

}  // namespace

asio::awaitable<void> run_session_writer(SessionWriterIo io) {
  Writer w(io, co_await asio::this_coro::executor);
  for (;;) {
    w.check();
    // A waiting video frame goes before a large record while video has less than its share.
    if (w.video_before_control()) {
      if (auto v = io.video->try_pop()) {
        if (io.backlog) io.backlog->video_taken(v->size());
        if (v->packet && !co_await w.video(std::move(*v))) break;
        continue;
      }
    }
    // A reply or event goes before the transfer's pieces queued ahead of it: a download
    // keeps its window of chunks queued, seconds of a slow link, which the answer to a
    // request made meanwhile (the picture asked for again) would wait behind, past its
    // time-out.
    const auto not_transfer = [](const ServerCtrlOutbound& c) { return !c.transfer; };
    if (auto c = io.control->try_pop_preferring(not_transfer)) {
      // A run of queued records leaves in one write.
      bool sealed = true;
      while (c && w.gatherable(*c) && w.gathered() < kGatherBytes) {
        sealed = w.gather(std::move(*c));
        c = sealed ? io.control->try_pop_preferring(not_transfer) : std::nullopt;
      }
      if (!sealed || !co_await w.flush()) break;
      if (c && !co_await w.control(std::move(*c))) break;
      continue;
    }
    if (io.control->drained()) break;
    if (auto v = io.video->try_pop()) {
      if (io.backlog) io.backlog->video_taken(v->size());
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
