// The output reader of a session: reads the terminal, keeps the ring and the screen model,
// sends each viewer its output within its window, and marks the session exited at the end.

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>

#include "base/log.hpp"
#include "base/thread.hpp"
#include "base/utf8.hpp"
#include "remote/pty/pty_session.hpp"
#include "remote/ws/base64.hpp"

namespace tavo::remote::pty {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t kReadBuffer = 64 * 1024;
constexpr std::chrono::milliseconds kReadWait = 100ms;
constexpr std::chrono::milliseconds kProbeInterval = 500ms;
constexpr std::chrono::milliseconds kMetadataInterval = 250ms;
constexpr std::string_view kClipboardTarget = "host";

/// The end of what `v` may have in flight: its acknowledged offset (never past what it was
/// sent) plus its window (never above the cap).
std::uint64_t window_end(const ViewerAttachment& v) {
  return std::min(v.acked_offset, v.sent_offset) + std::min(v.window, kMaxViewerWindow);
}

bool stalled(const ViewerAttachment& v, SteadyTime now) {
  return now - v.last_ack_at >= kViewerStallLimit;
}

/// Chunks of output from the thread that reads the terminal to the pump, bounded: when
/// the pump holds output back, the reader stops reading and the terminal waits. Reading
/// and processing (screen model, ring, events) then run side by side.
class OutputHandoff {
 public:
  static constexpr std::size_t kMaxBytes = 256 * 1024;

  struct Item {
    std::vector<std::uint8_t> bytes;
    std::optional<PtyExit> ended;  // the process ended after these bytes
  };

  /// Waits for room; false once stopped.
  bool push(std::vector<std::uint8_t> bytes) {
    std::unique_lock lock(mu_);
    room_.wait(lock, [&] { return stopped_ || queued_ < kMaxBytes; });
    if (stopped_) return false;
    queued_ += bytes.size();
    items_.push_back({std::move(bytes), std::nullopt});
    data_.notify_one();
    return true;
  }
  void end(PtyExit exit) {
    std::lock_guard lock(mu_);
    items_.push_back({{}, std::move(exit)});
    data_.notify_one();
  }
  /// Everything queued (output up to and including an end), waiting at most `wait` for
  /// the first item: taking it all at once lets the pump send fewer, larger events.
  std::vector<Item> pop_all(std::chrono::milliseconds wait) {
    std::vector<Item> out;
    std::unique_lock lock(mu_);
    if (!data_.wait_for(lock, wait, [&] { return !items_.empty(); })) return out;
    while (!items_.empty()) {
      out.push_back(std::move(items_.front()));
      items_.pop_front();
      queued_ -= out.back().bytes.size();
    }
    room_.notify_one();
    return out;
  }
  void stop() {
    std::lock_guard lock(mu_);
    stopped_ = true;
    room_.notify_all();
  }
  bool stopped() {
    std::lock_guard lock(mu_);
    return stopped_;
  }

 private:
  std::mutex mu_;
  std::condition_variable data_;
  std::condition_variable room_;
  std::deque<Item> items_;
  std::size_t queued_ = 0;
  bool stopped_ = false;
};

class OutputPump {
 public:
  OutputPump(std::string term_id, std::shared_ptr<PtySharedState> shared,
             std::shared_ptr<PtyRegistry> registry, std::shared_ptr<PtyBackend> backend)
      : term_id_(std::move(term_id)),
        shared_(std::move(shared)),
        registry_(std::move(registry)),
        backend_(std::move(backend)) {
    std::lock_guard lock(shared_->mu);
    pid_ = shared_->inner.pid;
    shell_ = shared_->inner.shell;
  }

  /// Reads the terminal until its process ends or the pump stops the handoff; then, when
  /// stopped early, makes sure the process ends and is reaped.
  static void read_terminal(PtyOutput& output, OutputHandoff& handoff) {
    std::vector<std::uint8_t> buffer(kReadBuffer);
    while (!handoff.stopped()) {
      const PtyOutput::Read r = output.read(buffer, kReadWait);
      if (r.bytes > 0 && !handoff.push({buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(r.bytes)}))
        break;
      if (r.ended) {
        handoff.end(output.exit_status());
        return;
      }
    }
    output.reap();
  }

  void run(OutputHandoff& handoff) {
    for (;;) {
      if (!wait_for_room()) return;  // closed through the manager: no exit notice, the entry is gone
      std::vector<OutputHandoff::Item> items = handoff.pop_all(kReadWait);
      take_output(items);
      refresh_foreground();
      flush_metadata(false);
      if (!items.empty() && items.back().ended) {
        finish(std::move(*items.back().ended));
        return;
      }
    }
  }

 private:
  /// Waits while a live viewer's window holds output back; false once the session is closed.
  bool wait_for_room() {
    std::unique_lock lock(shared_->mu);
    PtyInnerState& s = shared_->inner;
    deliver_output(s);  // acknowledgements may have opened windows since the last read
    while (!s.close_requested && output_held_back(s, std::chrono::steady_clock::now())) {
      shared_->cv.wait_for(lock, kReadWait);
      deliver_output(s);
    }
    return !s.close_requested;
  }

  void take_output(const std::vector<OutputHandoff::Item>& items) {
    if (items.empty()) return;
    std::lock_guard lock(shared_->mu);
    PtyInnerState& s = shared_->inner;
    for (const auto& item : items) {
      if (item.bytes.empty()) continue;
      VtFeedEvents events = s.vt.feed(item.bytes);
      if (events.title || events.cwd) metadata_dirty_ = true;
      if (events.bell && !s.bell_pending) {
        s.bell_pending = true;
        metadata_dirty_ = true;
      }
      if (events.clipboard && registry_->clipboard_from_terminals.load()) {
        // A clipboard text goes out after the output before it and ahead of the output
        // that carried it.
        deliver_output(s);
        send_clipboard(s, *events.clipboard);
      }
      s.ring.append(item.bytes);
    }
    deliver_output(s);
  }

  static void send_clipboard(PtyInnerState& s, const std::vector<std::uint8_t>& osc_data) {
    const std::string_view data(reinterpret_cast<const char*>(osc_data.data()), osc_data.size());
    auto decoded = ws::base64_decode(data);
    if (!decoded) return;
    const std::string text =
        to_utf8_lossy(std::string_view(reinterpret_cast<const char*>(decoded->data()), decoded->size()));
    for (const auto& [key, v] : s.viewers)
      v.sender->push(PtyOutboundEvent{PtyOutboundEvent::Clipboard{std::string(kClipboardTarget), text}});
  }

  void refresh_foreground() {
    const auto now = std::chrono::steady_clock::now();
    if (now - last_probe_ < kProbeInterval) return;
    last_probe_ = now;
    std::string cmd = backend_->probe_foreground_cmd(pid_, shell_);
    std::lock_guard lock(shared_->mu);
    if (shared_->inner.foreground_cmd != cmd) {
      shared_->inner.foreground_cmd = std::move(cmd);
      metadata_dirty_ = true;
    }
  }

  void flush_metadata(bool now_anyway) {
    const auto now = std::chrono::steady_clock::now();
    if (!metadata_dirty_ || (!now_anyway && now - last_metadata_ < kMetadataInterval)) return;
    metadata_dirty_ = false;
    last_metadata_ = now;
    registry_->broadcast_metadata();
  }

  void finish(PtyExit exit) {
    std::vector<std::pair<std::uint16_t, PtyEventSender>> viewers;
    {
      std::unique_lock lock(shared_->mu);
      PtyInnerState& s = shared_->inner;
      // Let viewers that keep acknowledging take the last output first.
      while (!s.close_requested && output_held_back(s, std::chrono::steady_clock::now())) {
        shared_->cv.wait_for(lock, kReadWait);
        deliver_output(s);
      }
      if (s.close_requested) return;
      s.exited = true;
      s.exit_code = exit.code;
      for (const auto& [key, v] : s.viewers) viewers.emplace_back(v.term_num, v.sender);
      shared_->cv.notify_all();
    }
    TAVO_LOG(log::Level::info, "tavo::remote::pty", "terminal process ended",
             {log::field("term_id", term_id_), log::field("reason", exit.reason)});
    registry_->clear_control(term_id_, shared_.get());
    for (auto& [num, sender] : viewers)
      sender->push(PtyOutboundEvent{PtyOutboundEvent::Exited{term_id_, num, exit.code, exit.reason}});
    metadata_dirty_ = true;
    flush_metadata(true);
  }

  std::string term_id_;
  std::shared_ptr<PtySharedState> shared_;
  std::shared_ptr<PtyRegistry> registry_;
  std::shared_ptr<PtyBackend> backend_;
  std::uint32_t pid_ = 0;
  std::string shell_;
  SteadyTime last_probe_{};
  SteadyTime last_metadata_{};
  bool metadata_dirty_ = false;
};

}  // namespace

void deliver_output(PtyInnerState& s) {
  const std::uint64_t end = s.current_offset();
  for (auto it = s.viewers.begin(); it != s.viewers.end();) {
    ViewerAttachment& v = it->second;
    // A viewer that fell behind what the ring holds continues from its oldest byte.
    v.sent_offset = std::max(v.sent_offset, s.ring_base_offset());
    const std::uint64_t limit = std::min(end, window_end(v));
    bool open = true;
    while (open && v.sent_offset < limit) {
      const auto n = static_cast<std::size_t>(
          std::min<std::uint64_t>(limit - v.sent_offset, PtyOutboundEvent::kMaxOutputChunk));
      PtyOutboundEvent::Output out{v.term_num, v.sent_offset, std::vector<std::uint8_t>(n)};
      s.ring.copy_from(v.sent_offset, out.bytes);
      open = v.sender->push(PtyOutboundEvent{std::move(out)});
      v.sent_offset += n;
    }
    it = open ? std::next(it) : s.viewers.erase(it);
  }
}

void apply_viewer_ack(ViewerAttachment& v, std::uint64_t offset, std::uint32_t window, SteadyTime now) {
  v.acked_offset = std::max(v.acked_offset, std::min(offset, v.sent_offset));
  if (window >= kMinAdoptedWindow) v.window = window;
  v.last_ack_at = now;
}

bool output_held_back(const PtyInnerState& s, SteadyTime now) {
  const std::uint64_t end = s.current_offset();
  return std::any_of(s.viewers.begin(), s.viewers.end(), [&](const auto& kv) {
    const ViewerAttachment& v = kv.second;
    return v.sent_offset < end && v.sent_offset >= window_end(v) && !stalled(v, now);
  });
}

void spawn_pty_reader_loop(std::string term_id, std::shared_ptr<PtySharedState> shared,
                           std::shared_ptr<PtyRegistry> registry,
                           std::shared_ptr<PtyBackend> backend, std::unique_ptr<PtyOutput> output) {
  auto done = std::make_shared<std::atomic<bool>>(false);
  auto pump = std::make_shared<OutputPump>(term_id, std::move(shared), registry, std::move(backend));
  auto source = std::shared_ptr<PtyOutput>(std::move(output));
  const std::string tag = term_id.substr(5, 8);
  std::thread t = start_thread("pty-" + tag, [pump, source, done, tag]() mutable {
    OutputHandoff handoff;
    std::thread reader;
    try {
      reader = start_thread("pty-read-" + tag, [&] { OutputPump::read_terminal(*source, handoff); });
    } catch (const std::system_error&) {
      // Without a thread to read it the terminal cannot be served: end it.
      source->reap();
      handoff.end(source->exit_status());
    }
    pump->run(handoff);
    handoff.stop();
    if (reader.joinable()) reader.join();
    pump.reset();
    done->store(true);
  });
  registry->add_reader(std::move(t), std::move(done));
}

}  // namespace tavo::remote::pty
