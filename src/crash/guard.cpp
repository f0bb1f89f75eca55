#include "crash/guard.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include <atomic>
#include <cerrno>
#include <ctime>

#include "base/atomic_file.hpp"
#include "base/signal_stack.hpp"
#include "crash/guard_state.hpp"
#include "crash/scrub.hpp"
#include "diag/clock.hpp"
#include "diag/diag_log.hpp"
#include "base/utf8.hpp"

namespace tavo::crash {
namespace fs = std::filesystem;
using detail::GuardState;

namespace {

constexpr std::size_t kRingBreadcrumbs = 20;
constexpr std::size_t kMaxBreadcrumbChars = 200;
constexpr std::size_t kMaxSmallFileBytes = 1 << 20;

std::atomic<GuardState*> g_state{nullptr};

std::int64_t monotonic_ns_now() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

void write_marker(const fs::path& guard_dir, const ActiveSessionMarker& marker) noexcept {
  try {
    detail::replace_file(guard_dir / active_marker_file_name(marker.pid),
                         detail::compact_json(marker));
  } catch (...) {
  }
}

}  // namespace

namespace detail {

GuardState* guard_state() noexcept { return g_state.load(std::memory_order_acquire); }

void reset_guard_state_for_testing() noexcept {
  // Kept reachable rather than freed: a hook on another thread may still read it.
  static auto* retired = new std::vector<GuardState*>();
  if (GuardState* old = g_state.exchange(nullptr, std::memory_order_acq_rel)) retired->push_back(old);
}

bool write_fully(int fd, std::string_view data) noexcept {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

void replace_file(const fs::path& path, std::string_view data) noexcept {
  static std::atomic<unsigned> counter{0};
  try {
    const fs::path temp = path.parent_path() /
                          fmt::format(".{}.{}.{}.part", path.filename().string(), ::getpid(),
                                      counter.fetch_add(1, std::memory_order_relaxed));
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return;
    const bool written = write_fully(fd, data);
    const bool ok = (::close(fd) == 0) && written;
    if (!ok || ::rename(temp.c_str(), path.c_str()) != 0) ::unlink(temp.c_str());
  } catch (...) {
  }
}

std::optional<std::string> read_small_file(const fs::path& path) {
  auto data = read_file_limited(path, kMaxSmallFileBytes);
  if (!data) return std::nullopt;
  return std::move(*data);
}

void write_panic_record(const GuardState& state, const CapturedPanicRecord& record) noexcept {
  try {
    replace_file(state.guard_dir / panic_record_file_name(state.pid),
                 compact_json(record));
  } catch (...) {
  }
}

}  // namespace detail

std::string active_marker_file_name(std::uint32_t pid) { return fmt::format("active_{}.json", pid); }
std::string panic_record_file_name(std::uint32_t pid) { return fmt::format("crash_{}.json", pid); }
std::string signal_note_file_name(std::uint32_t pid) { return fmt::format("signal_{}.txt", pid); }

fs::path init_in_process_crash_hooks(std::string_view product, std::string_view app_version,
                                     const fs::path& data_dir) {
  const fs::path guard_dir = data_dir / kGuardDirName;
  try {
    make_private_folder(guard_dir);
    const auto& clock = diag::diag_clock();
    const auto pid = static_cast<std::uint32_t>(::getpid());
    const std::uint64_t started_at_ms = diag::epoch_ms_or_zero(clock.wall());
    write_marker(guard_dir,
                 ActiveSessionMarker{pid, std::string(product), std::string(app_version),
                                     started_at_ms, {}});

    auto fresh = std::make_unique<GuardState>();
    fresh->product = product;
    fresh->app_version = app_version;
    fresh->guard_dir = guard_dir;
    fresh->start = clock.monotonic();
    fresh->start_monotonic_ns = monotonic_ns_now();
    fresh->started_at_ms = started_at_ms;
    fresh->pid = pid;
    fresh->record_path = (guard_dir / panic_record_file_name(pid)).string();
    fresh->record_temp_path = (guard_dir / fmt::format(".{}.part", panic_record_file_name(pid))).string();
    GuardState* expected = nullptr;
    // The first state stays for the process: the hooks read it without a lock.
    if (g_state.compare_exchange_strong(expected, fresh.get(), std::memory_order_acq_rel)) {
      fresh.release();
    }
    detail::install_crash_hooks();
    diag::link_crash_guard({&record_crash_breadcrumb, kGuardDirName});
  } catch (...) {
    // Nothing is reported; without a state the hooks only pass crashes on.
  }
  install_signal_stack_for_current_thread();
  return guard_dir;
}

void record_crash_breadcrumb(std::string_view text) noexcept {
  GuardState* state = detail::guard_state();
  if (state == nullptr) return;
  try {
    const std::string valid = tavo::to_valid_utf8(text);
    const std::string crumb =
        truncate_chars(scrub_crash_text(tavo::trim_white_space(valid)), kMaxBreadcrumbChars);
    if (crumb.empty()) return;
    const std::string entry = fmt::format("[+{}s] {}", crash_guard_uptime_secs(), crumb);
    {
      std::lock_guard lock(state->ring_mutex);
      if (state->ring_poisoned) return;
      try {
        if (state->ring.size() == kRingBreadcrumbs) state->ring.pop_front();
        state->ring.push_back(entry);
      } catch (...) {
        state->ring_poisoned = true;
        return;
      }
    }
    std::lock_guard turn(state->marker_mutex);
    write_marker(state->guard_dir,
                 ActiveSessionMarker{state->pid, state->product, state->app_version,
                                     state->started_at_ms, crash_breadcrumbs_copy()});
  } catch (...) {
  }
}

void mark_clean_process_exit(const fs::path& data_dir) noexcept {
  try {
    const fs::path dir = data_dir / kGuardDirName;
    const auto pid = static_cast<std::uint32_t>(::getpid());
    for (const std::string& name :
         {active_marker_file_name(pid), panic_record_file_name(pid), signal_note_file_name(pid)}) {
      ::unlink((dir / name).c_str());
    }
  } catch (...) {
  }
}

std::vector<std::string> crash_breadcrumbs_copy() noexcept {
  GuardState* state = detail::guard_state();
  if (state == nullptr) return {};
  try {
    std::lock_guard lock(state->ring_mutex);
    if (state->ring_poisoned) return {};
    return {state->ring.begin(), state->ring.end()};
  } catch (...) {
    return {};
  }
}

std::uint64_t crash_guard_uptime_secs() noexcept {
  GuardState* state = detail::guard_state();
  if (state == nullptr) return 0;
  const auto elapsed = diag::diag_clock().monotonic() - state->start;
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(elapsed).count();
  return secs > 0 ? static_cast<std::uint64_t>(secs) : 0;
}

}  // namespace tavo::crash
