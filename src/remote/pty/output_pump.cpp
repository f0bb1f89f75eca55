// The output reader of a session: reads the terminal, keeps the ring and the screen model,
// sends each viewer its output within its window, and marks the session exited at the end.

#include <algorithm>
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

class OutputPump {
 public:
  OutputPump(std::string term_id, std::shared_ptr<PtySharedState> shared,
             std::shared_ptr<PtyRegistry> registry, std::shared_ptr<PtyBackend> backend,
             std::unique_ptr<PtyOutput> output)
      : term_id_(std::move(term_id)),
        shared_(std::move(shared)),
        registry_(std::move(registry)),
        backend_(std::move(backend)),
        output_(std::move(output)),
        buffer_(kReadBuffer) {
    std::lock_guard lock(shared_->mu);
    pid_ = shared_->inner.pid;
    shell_ = shared_->inner.shell;
  }

  void run() {
    bool ended = false;
    while (!ended) {
      if (!wait_for_room()) {
        output_->reap();
        return;  // closed through the manager: no exit notice, the entry is gone
      }
      const PtyOutput::Read r = output_->read(buffer_, kReadWait);
      if (r.bytes > 0) take_output(std::span<const std::uint8_t>(buffer_.data(), r.bytes));
      ended = r.ended;
      refresh_foreground();
      flush_metadata(false);
    }
    finish(output_->exit_status());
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

  void take_output(std::span<const std::uint8_t> bytes) {
    std::lock_guard lock(shared_->mu);
    PtyInnerState& s = shared_->inner;
    s.ring.append(bytes);
    VtFeedEvents events = s.vt.feed(bytes);
    if (events.title || events.cwd) metadata_dirty_ = true;
    if (events.bell && !s.bell_pending) {
      s.bell_pending = true;
      metadata_dirty_ = true;
    }
    // A clipboard text goes out ahead of the output that carried it.
    if (events.clipboard && registry_->clipboard_from_terminals.load()) {
      const std::string_view data(reinterpret_cast<const char*>(events.clipboard->data()),
                                  events.clipboard->size());
      if (auto decoded = ws::base64_decode(data)) {
        const std::string text = to_utf8_lossy(
            std::string_view(reinterpret_cast<const char*>(decoded->data()), decoded->size()));
        for (const auto& [key, v] : s.viewers)
          v.sender->push(PtyOutboundEvent{PtyOutboundEvent::Clipboard{std::string(kClipboardTarget), text}});
      }
    }
    deliver_output(s);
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
  std::unique_ptr<PtyOutput> output_;
  std::vector<std::uint8_t> buffer_;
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
  auto pump = std::make_shared<OutputPump>(term_id, std::move(shared), registry, std::move(backend),
                                           std::move(output));
  std::thread t = start_thread("pty-" + term_id.substr(5), [pump, done]() mutable {
    pump->run();
    pump.reset();
    done->store(true);
  });
  registry->add_reader(std::move(t), std::move(done));
}

}  // namespace tavo::remote::pty
