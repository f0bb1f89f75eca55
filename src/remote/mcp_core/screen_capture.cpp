// The capture that issues snapshot tokens: the host's own PNG first (checked before it is
// trusted), the live stream after a failure that is not a refusal, then the monitor-size
// memory, the epoch and the record.

#include "remote/mcp_core/screen_capture.hpp"

#include <algorithm>
#include <array>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "base/blocking.hpp"
#include "base/use_nothrow.hpp"
#include "remote/client/stream_requests.hpp"
#include "remote/client/trp_remote_client.hpp"
#include "remote/frame_ws/frame_store.hpp"
#include "remote/mcp_core/png_encode.hpp"
#include "remote/video/frame_image.hpp"
#include "remote/ws/base64.hpp"

namespace tavo::remote::mcp_core {
namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

// At 15 fps a picture is due about every 67 ms, so 600 ms leaves room for roughly nine of them
// (600 * 15 / 1000).
constexpr auto kLiveFrameWait = std::chrono::milliseconds(600);
constexpr auto kLiveFramePoll = std::chrono::milliseconds(25);
constexpr std::uint32_t kLiveFps = 15;
// The smallest edge whose 3/4 is still above kMinCaptureEdge: 428 * 3 / 4 is 321, while 427 * 3 /
// 4 is 320 in whole numbers. A step from below 428 therefore lands on 320 and ends the ladder.
// Work it out anew when the minimum edge or the 3/4 changes.
constexpr std::uint32_t kLastLadderStep = 428;

// The capture view of a connected session. It holds its own McpClient for as long as a capture
// runs through it; the frames and the subscription it reads belong to the session and can change
// between two awaits.
class SessionCapture final : public McpCaptureClient {
 public:
  explicit SessionCapture(McpClient client) : client_(std::move(client)) {}
  const std::string& host_id() const override { return client_->host_id(); }
  asio::awaitable<Result<client::PngSnapshot>> host_snapshot(std::string target_id, std::uint32_t max_width,
                                                             std::optional<CropRect> crop) override {
    return client::capture_snapshot_png_ex(*client_, std::move(target_id), max_width, crop, true);
  }
  std::optional<std::string> subscribed_target() const override {
    const auto& r = client_->stream_requests();
    // The lock covers only the read. The id leaves as a copy, so the caller can await afterwards
    // without holding `mu`, but the answer may be outdated by then.
    std::lock_guard lock(r.mu);
    if (!r.subscription) return std::nullopt;
    return r.subscription->target_id;
  }
  asio::awaitable<void> subscribe(std::string target_id) override {
    co_await client::subscribe_stream_with_codecs(*client_, std::move(target_id), kLiveFps, {});
  }
  asio::awaitable<void> unsubscribe() override { co_await client::unsubscribe_stream(*client_); }
  frame_ws::LatestRemoteFrameStore& frames() override { return *client_->media().frame_store(); }
  std::optional<LiveFrameStats> live_frame_stats() const override {
    return client::live_stream_frame_age_and_p95_ms(*client_);
  }

 private:
  McpClient client_;
};

// `retryable` tells whether the same call may succeed later: true for a missing picture or a
// stream busy with another target, false for a frame whose buffer does not fit its sizes.
McpStructuredError unavailable(std::string message, bool retryable) {
  return McpStructuredError::make("CAPTURE_UNAVAILABLE", std::move(message), retryable, false);
}

constexpr std::string_view kNoFrame = "no frame currently available from remote display";

// What a capture produced before the engine's bookkeeping.
struct Frame {
  std::string image_base64;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  // Pixels of the screen, not of the image above: clamp_crop uses them as its bounds, and they are
  // remembered for the host and target.
  std::uint32_t monitor_width = 0;
  std::uint32_t monitor_height = 0;
  std::uint32_t frame_seq = 0;
  // Without a hash a token cannot be renewed: the re-verification has nothing to compare and
  // refuses it.
  std::optional<std::uint64_t> dhash64;
};

// A host failure that is a refusal ends the capture; any other falls back to the stream.
bool is_refusal(std::string_view text) {
  // The codes are searched anywhere in the text, so one inside a longer message counts too.
  // Falling back after one of them would hand out, from the stream, a picture the host has just
  // denied.
  return text.find("MCP_SCOPE_DENIED") != std::string_view::npos ||
         text.find("COORD_OUT_OF_BOUNDS") != std::string_view::npos ||
         text.find("INVALID_ARGUMENT") != std::string_view::npos;
}

// The host says its screen as it is now cannot be shown: the stream would show the same
// picture of before, so the capture ends here.
std::optional<McpStructuredError> screen_not_current(std::string_view text) {
  // is_refusal does not know these two codes, so host_frame has to ask here as well before it
  // gives up on the host and turns to the stream.
  if (text.find("SCREEN_NOT_SHARED") != std::string_view::npos) return screen_not_shared_error();
  if (text.find("SCREEN_PICTURE_PENDING") != std::string_view::npos) {
    return unavailable(
        "no picture of the host's screen at its size now has come yet (it changed size a moment ago, or sharing has "
        "just begun); capture again",
        true);
  }
  return std::nullopt;
}

// The edges tried after `max_edge` while the PNG stays above 2 MiB: 3/4 each time, never
// below 320, the last at 320.
std::vector<std::uint32_t> smaller_edges(std::uint32_t max_edge) {
  std::vector<std::uint32_t> out;
  // At 320 or below there is nothing smaller to try. That includes 0, the edge without a limit, so
  // such a capture gets a single attempt.
  if (max_edge <= kMinCaptureEdge) return out;
  // From 1,280 this gives 960, 720, 540, 405 and 320: 405 is below 428, so its step (303, raised
  // to 320) is the last. The 64-bit `edge` keeps the multiplication by 3 from wrapping.
  for (std::uint64_t edge = max_edge;;) {
    const auto next = static_cast<std::uint32_t>(std::max<std::uint64_t>(kMinCaptureEdge, edge * 3 / 4));
    out.push_back(next);
    if (edge < kLastLadderStep) break;
    edge = next;
  }
  return out;
}

// PNG stores its numbers with the high byte first: 00 00 07 80 is 1,920. Each byte is widened
// before its shift so that none reaches a sign bit. The caller must have checked that four bytes
// are there.
std::uint32_t be32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

// The decoded length of a standard base64 text (padding counted off).
std::size_t base64_decoded_length(std::string_view text) {
  std::size_t pad = 0;
  while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
  // Eight characters ending in "==" give 6 - 2 = 4 bytes; the same text without its padding has
  // six characters and gives 3 + 1 = 4.
  return text.size() / 4 * 3 + (text.size() % 4 == 0 ? 0 : text.size() % 4 - 1) - pad;
}

// Why the host's PNG cannot be trusted, or nothing: its signature, an IHDR of the reply's
// sizes, sides within 16,384. The weight is checked by the caller.
std::optional<std::string> host_png_fault(const client::PngSnapshot& reply) {
  constexpr std::uint8_t kHead[] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A, 0, 0, 0, 13, 'I', 'H', 'D', 'R'};
  // 32 base64 characters hold the signature, the IHDR's length, type and both sizes.
  const auto head = ws::base64_decode(std::string_view(reply.png_base64).substr(0, 32));
  // The length is tested before the comparison and before the reads at offsets 16 and 20, which
  // need all 24 bytes. A short or undecodable text ends here.
  if (!head || head->size() < 24 || !std::equal(std::begin(kHead), std::end(kHead), head->begin())) {
    return "host capture is not a PNG image";
  }
  if (be32(head->data() + 16) != reply.width || be32(head->data() + 20) != reply.height) {
    return "host capture PNG size differs from its reply";
  }
  // A source size of 0 passes, because host_frame reads it as not given; a 0 in the image's own
  // size does not.
  if (reply.width == 0 || reply.height == 0 || reply.width > kMaxCaptureSide || reply.height > kMaxCaptureSide ||
      reply.source_width > kMaxCaptureSide || reply.source_height > kMaxCaptureSide) {
    return "host capture size out of range";
  }
  return std::nullopt;
}

// The host's own snapshot, down the ladder while it weighs more than 2 MiB. A refusal is
// the error; any other failure, a PNG that cannot be trusted or one still too heavy at the
// smallest edge is none (the caller falls back to the stream).
asio::awaitable<std::optional<McpResult<Frame>>> host_frame(McpCaptureClient& client, const std::string& target_id,
                                                            std::uint32_t max_edge, std::optional<CropRect> crop) {
  auto edges = smaller_edges(max_edge);
  edges.insert(edges.begin(), max_edge);
  for (const auto edge : edges) {
    auto reply = co_await client.host_snapshot(target_id, edge, crop);
    // Three outcomes leave this function: an error ends the capture, nothing sends the caller to
    // the live stream, and a Frame is used as it is. For a failed request only the host's text
    // decides between the first two.
    if (!reply) {
      if (is_refusal(reply.error())) co_return std::unexpected(McpStructuredError::from_backend_err(reply.error(), false));
      if (auto why = screen_not_current(reply.error())) co_return std::unexpected(std::move(*why));
      co_return std::nullopt;
    }
    if (host_png_fault(*reply)) co_return std::nullopt;
    // The weight is computed from the text's length, without decoding the image. Each further edge
    // is a new request, so the image kept may show a later moment than the first one did.
    if (base64_decoded_length(reply->png_base64) > kMaxCapturePngBytes) continue;
    Frame f;
    f.width = reply->width;
    f.height = reply->height;
    // A reply without a source size is taken to show the screen at its own size.
    f.monitor_width = std::max<std::uint32_t>(reply->source_width ? reply->source_width : reply->width, 1);
    f.monitor_height = std::max<std::uint32_t>(reply->source_height ? reply->source_height : reply->height, 1);
    f.frame_seq = reply->frame_seq;
    // A reply without a number borrows the newest one of the live store. An empty store, or a
    // stored 0, gives 1, so a host frame leaves here with a number above 0.
    if (f.frame_seq == 0) f.frame_seq = client.frames().latest_seq().value_or(1);
    if (f.frame_seq == 0) f.frame_seq = 1;
    f.dhash64 = reply->dhash64;
    f.image_base64 = std::move(reply->png_base64);
    co_return f;
  }
  co_return std::nullopt;
}

// Crop, hash and encode one live frame (blocking work).
McpResult<Frame> encode_live_frame(const frame_ws::RemoteRgbaFrame& frame, std::uint32_t max_edge,
                                   std::optional<CropRect> crop) {
  const auto& bytes = *frame.rgba;
  // Dividing the buffer avoids a product of the sizes. For 1920x1080, 8,294,400 bytes give 1,080
  // rows and pass; one byte less gives 1,079 and is refused. The zero test has to come first,
  // since the width is a divisor.
  if (frame.width == 0 || frame.height == 0 || frame.width > kMaxCaptureSide || frame.height > kMaxCaptureSide ||
      bytes.size() / 4 / frame.width < frame.height) {
    return std::unexpected(unavailable("invalid RGBA buffer dimensions", false));
  }
  std::span<const std::uint8_t> pixels = bytes;
  std::uint32_t w = frame.width;
  std::uint32_t h = frame.height;
  // Declared outside the branch because `pixels` points into it until the last encoding below.
  video::RgbaImage cut;
  if (crop) {
    auto cropped = video::crop_rgba_subrect(bytes, w, h, {crop->x, crop->y, crop->width, crop->height});
    if (!cropped) return std::unexpected(McpStructuredError::from_backend_err(cropped.error(), false));
    cut = std::move(*cropped);
    pixels = cut.rgba;
    w = cut.width;
    h = cut.height;
  }
  Frame f;
  // Hashed after the crop but before the downscaling, so `max_edge` has no influence: a token
  // issued at one edge can be compared with a verification at another.
  f.dhash64 = video::compute_rgba_dhash64(pixels, w, h);
  auto png = encode_downscaled_rgba_png(pixels, w, h, max_edge);
  if (!png) return std::unexpected(std::move(png.error()));
  // Each round encodes the full pixels again, not the previous PNG. The weight is tested first, so
  // an image that is light enough leaves without a second encoding.
  for (const auto edge : smaller_edges(max_edge)) {
    if (png->png.size() <= kMaxCapturePngBytes) break;
    png = encode_downscaled_rgba_png(pixels, w, h, edge);
    if (!png) return std::unexpected(std::move(png.error()));
  }
  f.image_base64 = ws::base64_encode(std::span<const std::uint8_t>(png->png));
  f.width = png->width;
  f.height = png->height;
  f.monitor_width = frame.width;
  f.monitor_height = frame.height;
  f.frame_seq = frame.seq;
  return f;
}

// A missing picture equals nothing, not even another missing one. With no `before`, the first
// picture to arrive therefore counts as new.
bool same_picture(const std::optional<frame_ws::RemoteRgbaFrame>& a, const std::optional<frame_ws::RemoteRgbaFrame>& b) {
  return a && b && a->rgba == b->rgba;
}

// A picture stored after `before` was taken, or none by `deadline`.
asio::awaitable<std::optional<frame_ws::RemoteRgbaFrame>> await_new_picture(
    McpCaptureClient& client, const std::optional<frame_ws::RemoteRgbaFrame>& before, Clock::time_point deadline) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    // The store is read before the clock, so a picture already there is found even when the
    // deadline has passed. The sleep is cut at the deadline, which leaves one last look at about
    // that time.
    auto now = client.frames().latest();
    if (now && !same_picture(now, before)) co_return now;
    if (Clock::now() >= deadline) co_return std::nullopt;
    timer.expires_at(std::min(Clock::now() + kLiveFramePoll, deadline));
    co_await timer.async_wait(use_nothrow);
  }
}

// A live frame of `target_id`: a subscription the session holds is only read.
asio::awaitable<McpResult<frame_ws::RemoteRgbaFrame>> live_picture(
    McpCaptureClient& client, const std::string& target_id, const std::optional<frame_ws::RemoteRgbaFrame>& before) {
  const auto subscribed = client.subscribed_target();
  if (subscribed && *subscribed != target_id) {
    co_return std::unexpected(unavailable(std::string(kNoFrame) + " (the live stream shows another target)", true));
  }
  std::optional<frame_ws::RemoteRgbaFrame> picture;
  if (subscribed) {
    // The held picture counts while it is the newest thing the stream delivered and fresh.
    auto held = client.frames().latest();
    const auto stats = client.live_frame_stats();
    if (held && stats && client.frames().latest_seq() == held->seq &&
        stats->first <= frame_freshness_threshold_ms(stats->second)) {
      picture = std::move(held);
    } else {
      // A held picture that is no longer fresh is not handed out as the present view: only one
      // that differs from `before` ends this wait.
      picture = co_await await_new_picture(client, before, Clock::now() + kLiveFrameWait);
    }
  } else {
    co_await client.subscribe(target_id);
    picture = co_await await_new_picture(client, before, Clock::now() + kLiveFrameWait);
    // Done before the result is looked at, so the subscription made here also ends when no picture
    // came.
    co_await client.unsubscribe();
  }
  if (!picture) co_return std::unexpected(unavailable(std::string(kNoFrame), true));
  co_return std::move(*picture);
}

CropRect clamp_crop(std::optional<CropRect> crop, std::uint32_t mw, std::uint32_t mh) {
  if (!crop) return {0, 0, mw, mh};
  // On a monitor 1,920 wide, x 1,900 with width 100 becomes x 1,900 with width 20, and x 5,000
  // becomes x 1,919 with width 1. Limiting x first keeps `mw - x` from wrapping.
  const std::uint32_t x = std::min(crop->x, mw > 0 ? mw - 1 : 0);
  const std::uint32_t y = std::min(crop->y, mh > 0 ? mh - 1 : 0);
  return {x, y, std::max<std::uint32_t>(1, std::min(crop->width, mw - x)),
          std::max<std::uint32_t>(1, std::min(crop->height, mh - y))};
}

}  // namespace

std::unique_ptr<McpCaptureClient> capture_client_of(McpClient client) {
  return std::make_unique<SessionCapture>(std::move(client));
}

asio::awaitable<McpResult<McpCapture>> capture_and_issue_snapshot_inner(
    McpControlSessions& sessions, McpSnapshots& snapshots, McpCaptureClient& client, const RemoteTargetSummary& target,
    std::uint32_t max_edge, std::optional<CropRect> crop, bool store) {
  const std::string host = client.host_id();
  const std::string target_id = target.id;
  // Taken before the host is asked, so a picture that arrives while the host is still failing
  // already counts as new for live_picture.
  const auto before = client.frames().latest();
  auto hosted = co_await host_frame(client, target_id, max_edge, crop);
  Frame frame;
  if (hosted && !*hosted) co_return std::unexpected(std::move(hosted->error()));
  if (hosted) {
    frame = std::move(**hosted);
  } else {
    auto picture = co_await live_picture(client, target_id, before);
    if (!picture) co_return std::unexpected(std::move(picture.error()));
    // The picture moves into the closure, so the encoding owns its input wherever run_encoding
    // executes it.
    auto encoded = co_await run_encoding(
        [p = std::move(*picture), max_edge, crop] { return encode_live_frame(p, max_edge, crop); });
    if (!encoded) co_return std::unexpected(std::move(encoded.error()));
    frame = std::move(*encoded);
  }

  // From here on nothing fails. The size is remembered first because a new one raises the host's
  // epoch through the callback; reading the epoch earlier would issue a token that is outdated at
  // birth.
  snapshots.remember_monitor_size(host, target_id, {frame.monitor_width, frame.monitor_height},
                                  [&] { sessions.ui_bump_epoch(host); });
  const auto epoch = sessions.triad_for(host).epoch;
  SnapshotMeta meta;
  meta.token = snapshots.next_token();
  meta.host_id = host;
  meta.target_id = target_id;
  meta.epoch = epoch;
  meta.issued_at = meta.refreshed_at = snapshots.store.now();
  meta.refreshed_epoch_ms = snapshots.store.now_ms();
  meta.snapshot_width = frame.width;
  meta.snapshot_height = frame.height;
  meta.crop_rect = clamp_crop(crop, frame.monitor_width, frame.monitor_height);
  meta.monitor_width = frame.monitor_width;
  meta.monitor_height = frame.monitor_height;
  meta.frame_seq = frame.frame_seq;
  meta.refresh_rate = std::max<std::uint32_t>(target.refresh_rate, 30);
  // The two hashes start equal but serve different checks: the re-verification prefers the one at
  // issue, the observation after an action compares with `dhash64`.
  meta.dhash64 = meta.issued_dhash64 = frame.dhash64;
  // Without `store` the token stays unknown to lookups until the caller inserts the record, as the
  // re-verification does. The monitor size and the epoch have been updated either way.
  if (store) snapshots.store.insert(meta);
  co_return McpCapture{std::move(meta), std::move(frame.image_base64)};
}

asio::awaitable<McpResult<McpCapture>> capture_and_issue_snapshot(McpControlSessions& sessions, McpSnapshots& snapshots,
                                                                  McpCaptureClient& client,
                                                                  const RemoteTargetSummary& target,
                                                                  std::uint32_t max_edge,
                                                                  std::optional<CropRect> crop) {
  // Not a coroutine itself: it passes on the inner awaitable, and the references go through to the
  // caller's own objects.
  return capture_and_issue_snapshot_inner(sessions, snapshots, client, target, max_edge, crop, true);
}

asio::awaitable<McpResult<McpCapture>> capture_and_issue_snapshot(McpControlSessions& sessions, McpSnapshots& snapshots,
                                                                  const McpClient& client,
                                                                  const RemoteTargetSummary& target,
                                                                  std::uint32_t max_edge,
                                                                  std::optional<CropRect> crop) {
  // The view lives in this coroutine's frame and the inner call only refers to it. The co_await
  // keeps it alive until the capture is done; returning the inner awaitable directly would destroy
  // it first.
  const auto view = capture_client_of(client);
  co_return co_await capture_and_issue_snapshot_inner(sessions, snapshots, *view, target, max_edge, crop, true);
}

boost::json::value crop_rect_json(const CropRect& rect) {
  return boost::json::object{{"x", rect.x}, {"y", rect.y}, {"width", rect.width}, {"height", rect.height}};
}

}  // namespace tavo::remote::mcp_core
