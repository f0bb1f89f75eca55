#pragma once
// Test doubles of the terminal manager's surroundings: a connection's event queue that a
// test can wait on, and a terminal back end whose terminals the test drives by hand.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <string>
#include <vector>

#include "remote/pty/native_pty.hpp"
#include "remote/pty/pty_events.hpp"
#include "remote/pty/session_manager.hpp"

namespace tavo::remote::pty::pty_test {

using namespace std::chrono_literals;

/// A connection's queue: keeps every event; a test waits (bounded) for what it expects.
class EventLog final : public PtyEventSink {
 public:
  bool push(PtyOutboundEvent event) override {
    std::lock_guard lock(mu_);
    if (closed_) return false;
    events_.push_back(std::move(event));
    cv_.notify_all();
    return true;
  }

  void close() {
    std::lock_guard lock(mu_);
    closed_ = true;
  }

  /// Waits up to `limit` until `pred(events)` holds; whether it did.
  bool wait_until(const std::function<bool(const std::vector<PtyOutboundEvent>&)>& pred,
                  std::chrono::milliseconds limit = 10s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return pred(events_); });
  }

  std::vector<PtyOutboundEvent> events() {
    std::lock_guard lock(mu_);
    return events_;
  }

  /// Copies of the events of one variant so far.
  template <class T>
  std::vector<T> all() {
    std::lock_guard lock(mu_);
    std::vector<T> out;
    for (const auto* v : of<T>(events_)) out.push_back(*v);
    return out;
  }

  /// The events of one variant, pointing into `events`.
  template <class T>
  static std::vector<const T*> of(const std::vector<PtyOutboundEvent>& events) {
    std::vector<const T*> out;
    for (const auto& e : events)
      if (const T* v = std::get_if<T>(&e.value)) out.push_back(v);
    return out;
  }

  /// All Output bytes of terminal `term_num` concatenated from `from` on (offsets checked
  /// contiguous); nothing when they are not.
  std::optional<std::string> output(std::uint16_t term_num, std::uint64_t from = 0) {
    std::lock_guard lock(mu_);
    return output_locked(term_num, from);
  }

  /// Waits until the output of `term_num` contains `text`.
  bool wait_for_output(std::uint16_t term_num, std::string_view text,
                       std::chrono::milliseconds limit = 10s, std::uint64_t from = 0) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] {
      auto out = output_locked(term_num, from);
      return out && out->find(text) != std::string::npos;
    });
  }

  std::size_t count() {
    std::lock_guard lock(mu_);
    return events_.size();
  }

 private:
  std::optional<std::string> output_locked(std::uint16_t term_num, std::uint64_t from) {
    std::string text;
    std::uint64_t next = from;
    for (const auto& e : events_) {
      const auto* o = std::get_if<PtyOutboundEvent::Output>(&e.value);
      if (o == nullptr || o->term_num != term_num) continue;
      if (o->offset != next) return std::nullopt;
      text.append(o->bytes.begin(), o->bytes.end());
      next += o->bytes.size();
    }
    return text;
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<PtyOutboundEvent> events_;
  bool closed_ = false;
};

/// One hand-driven terminal: the test writes its output and ends it.
class FakeTerminal {
 public:
  struct Call {
    std::string op;    // "write", "resize", "signal", "title", "close"
    std::string arg;
    friend bool operator==(const Call&, const Call&) = default;
  };

  void emit(std::string_view bytes) {
    std::lock_guard lock(mu_);
    pending_.append(bytes);
    cv_.notify_all();
  }
  void end(std::int32_t code) {
    std::lock_guard lock(mu_);
    exit_code_ = code;
    cv_.notify_all();
  }
  std::vector<Call> calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  void record(Call c) {
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(c));
    if (calls_.back().op == "close") closed_ = true;
    cv_.notify_all();
  }
  /// The output side: hands out what `emit` queued, at most a buffer at a time.
  PtyOutput::Read read(std::span<std::uint8_t> buffer, std::chrono::milliseconds wait) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, wait, [&] { return !pending_.empty() || exit_code_ || closed_; });
    const std::size_t n = std::min(buffer.size(), pending_.size());
    std::copy_n(pending_.begin(), n, buffer.begin());
    pending_.erase(0, n);
    return {n, pending_.empty() && exit_code_.has_value()};
  }
  std::optional<std::int32_t> exit_code() {
    std::lock_guard lock(mu_);
    return exit_code_;
  }
  bool reaped() {
    std::lock_guard lock(mu_);
    return reaped_;
  }
  void mark_reaped() {
    std::lock_guard lock(mu_);
    reaped_ = true;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::string pending_;
  std::optional<std::int32_t> exit_code_;
  std::vector<Call> calls_;
  bool closed_ = false;
  bool reaped_ = false;
};

class FakeBackend final : public PtyBackend {
 public:
  Result<SpawnedPty> spawn_native_pty(const PtySpawnRequest& request) override {
    auto term = std::make_shared<FakeTerminal>();
    {
      std::lock_guard lock(mu_);
      terminals_.push_back(term);
      requests_.push_back(request);
    }
    SpawnedPty out;
    out.control = std::make_shared<Control>(term);
    out.output = std::make_unique<Output>(term);
    out.pid = 4000 + static_cast<std::uint32_t>(count());
    out.shell = request.shell.value_or("/bin/fake-sh");
    out.cwd = request.cwd.value_or("/home/fake");
    return out;
  }
  std::string probe_foreground_cmd(std::uint32_t, std::string_view fallback) override {
    std::lock_guard lock(mu_);
    return foreground_.empty() ? std::string(fallback) : foreground_;
  }
  Result<std::string> open_local_co_view(std::string_view term_id, const std::filesystem::path&) override {
    return "co-view " + std::string(term_id);
  }
  TerminalMuxInfo probe_mux_info(const std::filesystem::path& dir) override {
    TerminalMuxInfo info;
    info.backend = "fake";
    info.socket_path = dir / kMuxSocketName;
    return info;
  }

  std::shared_ptr<FakeTerminal> terminal(std::size_t i) {
    std::lock_guard lock(mu_);
    return terminals_.at(i);
  }
  PtySpawnRequest request(std::size_t i) {
    std::lock_guard lock(mu_);
    return requests_.at(i);
  }
  std::size_t count() {
    std::lock_guard lock(mu_);
    return terminals_.size();
  }
  void set_foreground(std::string cmd) {
    std::lock_guard lock(mu_);
    foreground_ = std::move(cmd);
  }

 private:
  class Control final : public NativePtyControl {
   public:
    explicit Control(std::shared_ptr<FakeTerminal> t) : t_(std::move(t)) {}
    Result<void> write(std::span<const std::uint8_t> bytes) override {
      t_->record({"write", std::string(bytes.begin(), bytes.end())});
      return {};
    }
    Result<void> resize(std::uint16_t c, std::uint16_t r, std::uint16_t pw, std::uint16_t ph) override {
      t_->record({"resize", std::to_string(c) + "x" + std::to_string(r) + " " + std::to_string(pw) +
                                "x" + std::to_string(ph)});
      return {};
    }
    Result<void> signal(std::uint8_t code) override {
      t_->record({"signal", std::to_string(code)});
      return {};
    }
    void set_title(std::string_view title) override { t_->record({"title", std::string(title)}); }
    void close(bool force) override { t_->record({"close", force ? "force" : "gentle"}); }

   private:
    std::shared_ptr<FakeTerminal> t_;
  };
  class Output final : public PtyOutput {
   public:
    explicit Output(std::shared_ptr<FakeTerminal> t) : t_(std::move(t)) {}
    Read read(std::span<std::uint8_t> buffer, std::chrono::milliseconds wait) override {
      return t_->read(buffer, wait);
    }
    PtyExit exit_status() override { return {t_->exit_code(), "process exited"}; }
    void reap() override { t_->mark_reaped(); }

   private:
    std::shared_ptr<FakeTerminal> t_;
  };

  std::mutex mu_;
  std::vector<std::shared_ptr<FakeTerminal>> terminals_;
  std::vector<PtySpawnRequest> requests_;
  std::string foreground_;
};

using Summary = proto::records::RemoteTerminalSummary;

/// The listed summary of session `term_id`, if it is listed.
inline std::optional<Summary> find_summary(PtySessionManager& manager, std::string_view term_id) {
  for (auto& s : manager.list_terminals())
    if (s.term_id == term_id) return s;
  return std::nullopt;
}

/// Waits (bounded, about 10 s) until the session's summary satisfies `pred`.
inline bool wait_summary(PtySessionManager& manager, std::string_view term_id,
                         const std::function<bool(const Summary&)>& pred) {
  for (int i = 0; i < 2000; ++i) {
    if (auto s = find_summary(manager, term_id); s && pred(*s)) return true;
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

}  // namespace tavo::remote::pty::pty_test
