#include "remote/frame_ws/frame_session.hpp"

#include <deque>
#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "base/strand_check.hpp"
#include "proto/wire/le.hpp"
#include "proto/wire/video.hpp"
#include "remote/frame_ws/input_send.hpp"
#include "remote/ws/frame.hpp"
#include "remote/net/text_util.hpp"

namespace tavo::remote::frame_ws {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kReadSize = 2048;
constexpr unsigned kRebindEvery = 8;
constexpr std::size_t kBatchUnits = 8;
constexpr std::size_t kBatchBytes = 1'048'576;
constexpr auto kStuckKeyframeSpacing = 180ms;
constexpr auto kStartKeyframeSpacing = 280ms;
constexpr auto kIdleWait = 24ms;
constexpr auto kReadyWait = 1ms;
// Pongs and the closing frame wait here while the sender is busy. A page that keeps
// pinging without reading the answers would otherwise grow this without end.
constexpr std::size_t kControlQueueMax = 65'536;

struct Conn {
  StrandCheck strand_check;  // the reader and the sender share the connection's strand
  net::WsStream stream;
  ws::WsReadBuffer received;
  std::string host_id;
  FrameWsSessionContext ctx;
  std::shared_ptr<Waker> waker;
  std::deque<std::string> control;  // complete frames queued by the reader, written raw
  std::size_t control_bytes = 0;
  bool reader_done = false;
  // The picture the page last acknowledged as drawn (set by the reader).
  std::optional<std::uint32_t> drawn_seq;

  // False when the queue is full: the page is not reading, and the connection is cut.
  bool queue_control(std::string frame) {
    strand_check.check();
    if (control_bytes + frame.size() > kControlQueueMax) {
      stream.abort();
      return false;
    }
    control_bytes += frame.size();
    control.push_back(std::move(frame));
    waker->poke();
    return true;
  }
};

// The connected replacement registered for the host, if it differs from `current`.
std::shared_ptr<FrameWsClient> replacement(const Conn& c, const std::shared_ptr<FrameWsClient>& current) {
  auto entry = c.ctx.clients(c.host_id);
  if (entry && entry != current && entry->is_connected()) return entry;
  return nullptr;
}

// Decodes what the page sent. False: the connection must end.
bool drain_decoded_client_frames(Conn& c, FrameWsClient& client, ws::WsFragmentState& fragments) {
  static const ws::WsLimits kLimits{kClientFramePayloadMax, kClientFramePayloadMax};
  for (;;) {
    auto parsed = ws::try_pop_ws_frame_stateful(c.received, fragments, kLimits);
    if (!parsed) {
      // Too long or malformed: treated as a close from the page.
      c.received.consume(c.received.size());
      (void)c.queue_control(std::string("\x88\x00", 2));
      return false;
    }
    if (!*parsed) return true;
    const ws::WsFrame& f = **parsed;
    switch (f.kind) {
      case ws::WsFrameKind::binary: {
        // The host hears of raw pictures drawn only as it did before: not at all.
        const bool coded = client.media().frame_store()->has_h264_frames();
        const auto ack = relay_page_binary(client, f.bytes(), coded, [&c] {
          if (c.ctx.on_page_input) c.ctx.on_page_input(c.host_id);
        });
        if (ack && (ack->flags & proto::wire::VideoFrameAck::kFlagKeyframeRequest) == 0) {
          c.drawn_seq = ack->frame_seq;
          c.waker->poke();
        }
        break;
      }
      case ws::WsFrameKind::ping: {
        std::string pong = {'\x8A', static_cast<char>(f.payload.size())};
        pong += f.payload;
        if (!c.queue_control(std::move(pong))) return false;
        break;
      }
      case ws::WsFrameKind::close:
        (void)c.queue_control(std::string("\x88\x00", 2));
        return false;
      default: break;
    }
  }
}

asio::awaitable<void> reader(std::shared_ptr<Conn> c, std::shared_ptr<FrameWsClient> current) {
  ws::WsFragmentState fragments;
  std::uint8_t reads = 0;
  bool go_on = c->received.empty() || drain_decoded_client_frames(*c, *current, fragments);
  while (go_on) {
    c->strand_check.check();
    auto room = c->received.prepare(kReadSize);
    auto n = co_await c->stream.read_some(room.first(kReadSize));
    c->strand_check.check();
    if (!n || *n == 0) break;
    c->received.commit(*n);
    ++reads;
    if (!current->is_connected() || reads % kRebindEvery == 0) {
      if (auto next = replacement(*c, current)) current = std::move(next);
    }
    go_on = drain_decoded_client_frames(*c, *current, fragments) && c->received.size() <= kReceiveBacklogMax;
  }
  c->reader_done = true;
  c->waker->poke();
}

// The sender's view of one session: its notifications and where the page stands.
struct Follow {
  std::shared_ptr<FrameWsClient> client;
  Notifier::Subscription frames, audio, disconnect;
  std::uint32_t last_seq = 0;
  std::uint64_t epoch = 0;
  std::uint32_t audio_cursor = 0;
  std::optional<proto::wire::CursorShapeSync> last_cursor;
  Clock::time_point last_keyframe_request = Clock::now() - 5s;
  // The raw picture sent and not yet acknowledged (none: 0), and when it went.
  std::uint32_t raw_unacked = 0;
  Clock::time_point raw_sent_at;

  // Whether the next raw picture may go: the page drew the one before, or it had its time.
  bool raw_turn(const Conn& c) const {
    return raw_unacked == 0 || c.drawn_seq == raw_unacked || Clock::now() - raw_sent_at >= c.ctx.raw_ack_wait;
  }

  void attach(std::shared_ptr<FrameWsClient> next, const std::shared_ptr<Waker>& waker) {
    client = std::move(next);
    auto& store = *client->media().frame_store();
    frames = store.subscribe_frames(waker);
    audio = client->media().subscribe_audio(waker);
    disconnect = client->subscribe_disconnect(waker);
    last_seq = 0;
    raw_unacked = 0;
    epoch = store.stream_epoch();
    audio_cursor = 0;
    last_cursor.reset();
    if (client->is_stream_subscribed() && store.needs_bootstrap_keyframe()) request_keyframe(0);
  }
  void request_keyframe(std::uint8_t flags) {
    (void)client->media().request_keyframe_with_flags(client->link(), flags);
    last_keyframe_request = Clock::now();
  }
};

// Writes what the reader queued. False: the connection ends (write error, close sent).
asio::awaitable<bool> flush_control(Conn& c) {
  while (!c.control.empty()) {
    const std::string msg = std::move(c.control.front());
    c.control.pop_front();
    c.control_bytes -= msg.size();
    auto w = co_await c.stream.write_all(net::as_bytes_span(msg));
    if (!w || static_cast<std::uint8_t>(msg[0]) == 0x88) co_return false;
  }
  co_return true;
}

// One pass of audio, cursor and video. False: a write failed.
asio::awaitable<bool> send_pass(Conn& c, Follow& f) {
  ClientMedia& media = f.client->media();
  auto [cursor, records] = media.drain_audio_packets(f.audio_cursor);
  f.audio_cursor = cursor;
  for (const auto& rec : records)
    if (!co_await send_binary_ws_frame(c.stream, *rec)) co_return false;

  const auto shape = media.latest_cursor_shape();
  if (!f.last_cursor || !(*f.last_cursor == shape)) {
    const auto bytes = proto::wire::CursorShapeSync::encode(shape);
    if (!co_await send_binary_ws_frame(c.stream, bytes)) co_return false;
    f.last_cursor = shape;
  }

  LatestRemoteFrameStore& store = *media.frame_store();
  if (const auto epoch = store.stream_epoch(); epoch != f.epoch) {
    f.epoch = epoch;
    f.last_seq = 0;
    f.raw_unacked = 0;
  }
  if (store.has_h264_frames()) {
    std::size_t bytes = 0;
    for (std::size_t step = 0; step < kBatchUnits; ++step) {
      NextH264Packet next = store.encode_next_h264_packet(f.last_seq);
      const auto since = Clock::now() - f.last_keyframe_request;
      if (next.keyframe_needed) {
        if (since >= kStuckKeyframeSpacing) f.request_keyframe(f.last_seq != 0 ? 2 : 0);
        break;
      }
      if (next.packet.empty()) {
        if (f.last_seq == 0 && f.client->is_stream_subscribed() && since >= kStartKeyframeSpacing) f.request_keyframe(0);
        break;
      }
      bytes += next.packet.size();
      if (!co_await send_binary_ws_frame(c.stream, next.packet)) co_return false;
      f.last_seq = next.seq;
      if (bytes >= kBatchBytes) break;
    }
  } else if (f.raw_turn(c)) {
    const auto packet = store.encode_live_packet(f.last_seq);
    if (packet.size() > 11) {
      if (!co_await send_binary_ws_frame(c.stream, packet)) co_return false;
      f.last_seq = proto::wire::le::u32(packet.data() + 8);
      f.raw_unacked = f.last_seq;
      f.raw_sent_at = Clock::now();
    }
  }
  co_return true;
}

asio::awaitable<void> sender(std::shared_ptr<Conn> c, std::shared_ptr<FrameWsClient> client) {
  Follow f;
  f.attach(std::move(client), c->waker);
  std::uint8_t passes = 0;
  for (;;) {
    c->strand_check.check();
    // What the reader queued goes out first: its last word may be the answer to a close.
    if (!co_await flush_control(*c) || c->reader_done) break;
    ++passes;
    if (!f.client->is_connected() || passes % kRebindEvery == 0) {
      if (auto next = replacement(*c, f.client)) f.attach(std::move(next), c->waker);
    }
    if (!co_await send_pass(*c, f)) break;
    if (!f.client->is_connected() && replacement(*c, f.client)) continue;
    const bool ready = f.client->media().frame_store()->has_ready_h264_after(f.last_seq);
    co_await c->waker->wait_until(Clock::now() + (ready ? kReadyWait : kIdleWait));
  }
}

}  // namespace

asio::awaitable<net::IoResult<void>> send_binary_ws_frame(net::WsStream& stream,
                                                         std::span<const std::uint8_t> payload) {
  std::array<std::uint8_t, ws::kMaxWsHeader> header{};
  const std::size_t n = ws::encode_ws_frame_header(ws::opcode::binary, payload.size(), std::nullopt, header);
  co_return co_await stream.write_all(std::span<const std::uint8_t>(header.data(), n), payload);
}

asio::awaitable<void> run_frame_ws_session(net::WsStream stream, ws::WsReadBuffer received, std::string host_id,
                                           std::shared_ptr<FrameWsClient> client, FrameWsSessionContext ctx) {
  auto strand = co_await asio::this_coro::executor;
  auto c = std::make_shared<Conn>();
  c->strand_check = StrandCheck(strand, "a frame socket connection");
  c->stream = std::move(stream);
  c->received = std::move(received);
  c->host_id = std::move(host_id);
  c->ctx = std::move(ctx);
  c->waker = Waker::create(strand);
  // A page that stops reading is cut once a write has waited this long.
  c->stream.set_timeouts({.write = c->ctx.write_timeout}, strand);
  asio::co_spawn(strand, reader(c, client), asio::detached);
  try {
    co_await sender(c, std::move(client));
  } catch (...) {
    // A cancelled wait or write: the connection ends like after a failed write.
  }
  // Dropping the connection ends the reader's pending read.
  c->stream.abort();
}

std::optional<proto::wire::VideoFrameAck> relay_page_binary(FrameWsClient& client, std::span<const std::uint8_t> bytes,
                                                            bool forward_acks, const std::function<void()>& on_input) {
  using proto::wire::VideoFrameAck;
  if (!bytes.empty() && bytes[0] == 0x11) {
    auto ack = VideoFrameAck::decode(bytes);
    if (!ack) return std::nullopt;
    // Key frame requests go to the host whatever the mode.
    if (forward_acks || (ack->flags & VideoFrameAck::kFlagKeyframeRequest) != 0)
      (void)client.media().send_video_ack(client.link(), *ack);
    return *ack;
  }
  if (auto input = proto::wire::TrpInputPacket::decode(bytes)) {
    if (on_input) on_input();
    (void)send_input_now(client.link(), *input);
  }
  return std::nullopt;
}

}  // namespace tavo::remote::frame_ws
