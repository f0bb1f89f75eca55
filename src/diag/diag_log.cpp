#include "diag/diag_log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <system_error>
#include <thread>
#include <utility>

#include "base/atomic_file.hpp"
#include "base/thread.hpp"
#include "diag/bridge.hpp"
#include "diag/build_target.hpp"
#include "diag/clock.hpp"
#include "diag/log_state.hpp"
#include "diag/scrub.hpp"
#include "diag/scrub_common.hpp"
#include "base/utf8.hpp"

namespace tavo::diag {
namespace fs = std::filesystem;
using namespace detail;

namespace {

constexpr std::size_t kMaxTargetChars = 48;
constexpr std::size_t kMaxTextChars = 512;
// A message is scrubbed in prefixes of 4 KiB, then 16 KiB, then 64 KiB at most.
constexpr std::size_t kFirstScrubWindow = 4 * 1024;
constexpr std::size_t kMaxScrubBytes = 64 * 1024;
constexpr auto kFoldWindow = std::chrono::seconds(3);
constexpr std::uint64_t kGcEveryLines = 200;
constexpr auto kStaleAge = std::chrono::seconds(604'800);  // 7 days
// A valid log file is at most 384 KiB and one line; reading more on start-up only costs.
constexpr std::uintmax_t kMaxReloadBytes = 1 << 20;
// Lines wait at most this long for the writer thread, and at most this many bytes pile up.
constexpr auto kGatherTime = std::chrono::milliseconds(2);
constexpr std::size_t kMaxPendingBytes = 64 * 1024;

std::string normalise_target(std::string_view target) {
  std::string out;
  for (char c : target) {
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '.' || c == ':' || c == '_';
    if (!keep) continue;
    out.push_back(c);
    if (out.size() == kMaxTargetChars) break;
  }
  if (out.empty()) out = "app";
  return out;
}

/// The stored form of a text: at most 512 characters, the 512th an ellipsis when cut.
std::string cut_to_limit(std::string text, bool was_cut) {
  if (was_cut || count_chars(text) > kMaxTextChars) {
    text.resize(first_chars(text, kMaxTextChars - 1).size());
    text += "\u2026";
  }
  return text;
}

/// Where to cut `message` so that its first `window` bytes are kept: at the first space or
/// line break from there on, or, when there is none, at the hard limit (at a character's
/// start). A space or line break always ends a word, a user name and a credential value.
std::size_t prefix_cut(std::string_view message, std::size_t window) {
  const std::size_t limit = std::min(message.size(), kMaxScrubBytes);
  if (window < limit) {
    if (const std::size_t at = scrub_detail::find_any_of(message.substr(0, limit), window, " \n\r");
        at != std::string_view::npos) {
      return at;
    }
  }
  if (message.size() <= kMaxScrubBytes) return message.size();
  std::size_t cut = kMaxScrubBytes;
  while (cut > 0 && (static_cast<unsigned char>(message[cut]) & 0xC0) == 0x80) --cut;
  return cut;
}

/// Trims, scrubs and cuts a message. A long message costs a bounded amount of work: only
/// a prefix is scrubbed, cut where no word, user name or credential value runs across
/// it, so that its scrubbed form begins the scrubbed form of the whole message. Once that
/// prefix gives more than 512 characters, the stored text is the one the whole message
/// would give; a larger prefix is tried while it does not. Past 64 KiB the message is cut
/// where it stands: a word running across that point, or a message whose first 64 KiB
/// give no more than 512 characters (almost all of it credential values), is stored as
/// the prefix's scrubbed form with the ellipsis of a cut text.
std::string normalise_text(std::string_view message) {
  std::size_t lead = 0;
  while (const std::size_t n = white_space_at(message, lead)) lead += n;
  message.remove_prefix(lead);
  for (std::size_t window = kFirstScrubWindow;; window *= 4) {
    const std::size_t cut = prefix_cut(message, window);
    // The scrubber alone touches the text first: it hides secrets before it folds control
    // characters, and a fold before it would end a secret at its first one.
    std::string text = scrub_diagnostic_local_text(message.substr(0, cut));
    // Trimmed after the fold: a message of control characters alone records nothing.
    if (const std::string_view trimmed = trim_white_space(text); trimmed.size() != text.size()) {
      text = std::string(trimmed);
    }
    const bool whole = cut == message.size();
    if (whole || count_chars(text) > kMaxTextChars || window >= kMaxScrubBytes) {
      return cut_to_limit(std::move(text), !whole);
    }
  }
}

void write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

int open_for_append(const std::string& path, std::uint64_t& size) {
  // The owner's alone, like every file of the data directory; a file an older run left
  // wider is narrowed.
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  struct stat st {};
  const bool known = fd >= 0 && ::fstat(fd, &st) == 0;
  if (known && (st.st_mode & 0777) != 0600) (void)::fchmod(fd, 0600);
  size = known ? static_cast<std::uint64_t>(st.st_size) : 0;
  return fd;
}

/// Appends the current time stamp. The text up to the second and the zone are formatted
/// once per second; a line adds only its milliseconds.
void append_timestamp(DiagInner& inner, std::string& out) {
  using namespace std::chrono;
  const DiagClock& clock = diag_clock();
  const auto now = clock.wall();
  const auto ms_total = floor<milliseconds>(now.time_since_epoch()).count();
  const auto second = ms_total >= 0 ? ms_total / 1000 : (ms_total - 999) / 1000;
  if (second != inner.stamp_second) {
    const std::string full = format_rfc3339_millis(now, clock.utc_offset(now));
    const std::size_t dot = full.find('.');
    inner.stamp_head = full.substr(0, dot);
    inner.stamp_zone = full.substr(dot + 4);
    inner.stamp_second = second;
  }
  const auto ms = static_cast<int>(ms_total - second * 1000);
  const char digits[4] = {'.', static_cast<char>('0' + ms / 100), static_cast<char>('0' + ms / 10 % 10),
                          static_cast<char>('0' + ms % 10)};
  out.append(inner.stamp_head).append(digits, 4).append(inner.stamp_zone);
}

// Rotation renames the full file to the older generation, replacing it in one step, and
// only then starts a new current file: a failed rename leaves the current file (and every
// line in it) in place, to be rotated at a later line.
void rotate(DiagInner& inner) {
  struct stat st {};
  if (::fstat(inner.fd, &st) == 0) inner.file_size = static_cast<std::uint64_t>(st.st_size);
  if (inner.file_size < kRotateBytes) return;
  if (::rename(inner.current_path.c_str(), inner.previous_path.c_str()) != 0 && errno != ENOENT) {
    return;
  }
  const std::uint64_t old_kib = inner.file_size / 1024;
  ::close(inner.fd);
  inner.fd = open_for_append(inner.current_path, inner.file_size);
  if (inner.fd < 0) return;
  std::string marker;
  append_timestamp(inner, marker);
  marker += fmt::format(" [INFO] [diag.gc] rotated previous {} KiB segment\n", old_kib);
  write_all(inner.fd, marker);
  inner.file_size += marker.size();
}

/// Writes the pending lines to the current file, rotating before the line that finds the
/// file full, as if each line were appended on its own. Errors are ignored: the lines stay
/// in the rings.
void flush_pending(DiagInner& inner) {
  std::string_view rest = inner.pending;
  if (!rest.empty() && inner.fd < 0) inner.fd = open_for_append(inner.current_path, inner.file_size);
  while (!rest.empty() && inner.fd >= 0) {
    if (inner.file_size >= kRotateBytes) rotate(inner);
    if (inner.fd < 0) break;
    std::size_t take = rest.size();
    if (inner.file_size < kRotateBytes && inner.file_size + take > kRotateBytes) {
      // Up to the line that fills the file; the next one goes to a new file.
      const auto room = static_cast<std::size_t>(kRotateBytes - inner.file_size);
      const std::size_t lf = rest.find('\n', room - 1);
      take = lf == std::string_view::npos ? rest.size() : lf + 1;
    }
    // O_APPEND keeps each write whole even next to another writer.
    write_all(inner.fd, rest.substr(0, take));
    inner.file_size += take;
    rest.remove_prefix(take);
  }
  inner.pending.clear();
}

// ---- clean-up of stale files ----------------------------------------------------------

bool is_stale(const fs::path& path, std::string_view name, std::chrono::system_clock::time_point now) {
  if (name.ends_with(".tmp")) return true;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return false;
  const auto mtime = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  return mtime <= now && now - mtime >= kStaleAge;
}

/// Deletes the stale files of `dir`. In the diagnostics folder each deletion is decided
/// again under the log's lock, so that it cannot meet a rotation half-way and delete the
/// generation that was just renamed into place.
void gc_stale_files_in_dir(const fs::path& dir, bool keep_current) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return;
  const auto now = diag_clock().wall();
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return;
    const fs::path& path = it->path();
    const std::string name = path.filename().string();
    if (!is_valid_utf8(name)) continue;
    if (keep_current && name == kCurrentFileName) continue;
    if (!is_stale(path, name, now)) continue;
    if (keep_current) {
      std::lock_guard lock(diag_state().mutex);
      if (is_stale(path, name, now)) ::unlink(path.c_str());
    } else {
      ::unlink(path.c_str());
    }
  }
}

std::atomic<void (*)(std::string_view) noexcept> g_breadcrumb{nullptr};
std::atomic<const std::string_view*> g_guard_folder{nullptr};

void run_gc(const fs::path& data_dir, const fs::path& diag_dir) {
  gc_stale_files_in_dir(diag_dir, true);
  const std::string_view* folder = g_guard_folder.load(std::memory_order_acquire);
  if (folder == nullptr) return;
  const fs::path guard_dir = data_dir / *folder;
  std::error_code ec;
  if (fs::is_directory(guard_dir, ec)) gc_stale_files_in_dir(guard_dir, false);
}

/// The log's own thread: writes pending lines shortly after they arrive, many per write,
/// and runs the periodic clean-up, so that no caller of `record_diag` waits for either.
void writer_loop() {
  DiagState& state = diag_state();
  std::unique_lock lock(state.mutex);
  while (true) {
    state.wake_writer.wait(lock, [&] {
      return state.stop_writer || state.gc_request.has_value() ||
             (!state.poisoned && state.inner && !state.inner->pending.empty());
    });
    if (state.stop_writer) return;  // the one who stopped it writes what is pending
    if (auto job = std::exchange(state.gc_request, std::nullopt)) {
      lock.unlock();
      try {
        run_gc(job->data_dir, job->diag_dir);
      } catch (...) {
        // An allocation failure skips this clean-up only.
      }
      lock.lock();
      continue;
    }
    lock.unlock();
    std::this_thread::sleep_for(kGatherTime);
    lock.lock();
    if (state.poisoned || !state.inner) continue;
    try {
      flush_pending(*state.inner);
    } catch (...) {
      state.poisoned = true;
    }
  }
}

// A normal exit must not drop the lines the writer thread has not written yet.
void flush_at_exit() {
  DiagState& state = diag_state();
  std::lock_guard lock(state.mutex);
  if (state.poisoned || !state.inner) return;
  try {
    flush_pending(*state.inner);
  } catch (...) {
  }
}

/// Starts the writer thread once; without one, lines are written as they come.
void start_writer(DiagState& state) {
  if (state.writer_running || state.stop_writer) return;
  try {
    state.writer = start_thread("tavo-diag-log", writer_loop);
  } catch (const std::system_error&) {
    return;
  }
  state.writer_running = true;
  std::atexit(flush_at_exit);
}

// ---- writing -------------------------------------------------------------------------

void emit_formatted_line(DiagInner& inner, DiagLevel level, std::string_view target,
                         std::string_view text) {
  std::string& line = inner.scratch;
  line.clear();
  append_timestamp(inner, line);
  line.append(" [").append(level.word()).append("] [");
  line.append(target).append("] ").append(text);
  inner.recent.push(level, line);
  if (level != DiagLevel::info) inner.alerts.push(level, line);
  line.push_back('\n');
  DiagState& state = diag_state();
  if (inner.pending.size() + line.size() > kMaxPendingBytes) flush_pending(inner);
  const bool was_empty = inner.pending.empty();
  inner.pending += line;
  // Warnings and errors reach the file before the call returns, with every line before them.
  if (level != DiagLevel::info || !state.writer_running) {
    flush_pending(inner);
  } else if (was_empty) {
    state.wake_writer.notify_one();
  }
  if (inner.line_counter != UINT64_MAX) ++inner.line_counter;
  if (inner.line_counter % kGcEveryLines == 0) {
    state.gc_request = GcRequest{inner.data_dir, inner.diag_dir};
    state.wake_writer.notify_one();
  }
}

// ---- reload --------------------------------------------------------------------------

/// The tail of a log file as valid UTF-8 text, or nothing when it is missing, unreadable or
/// not UTF-8. Only the last `kMaxReloadBytes` are read, starting after a line feed.
std::optional<std::string> read_log_tail(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  std::optional<std::string> out;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    const auto size = static_cast<std::uintmax_t>(st.st_size);
    const std::uintmax_t skip = size > kMaxReloadBytes ? size - kMaxReloadBytes : 0;
    std::string data(size - skip, '\0');
    const ssize_t n = ::pread(fd, data.data(), data.size(), static_cast<off_t>(skip));
    if (n >= 0) {
      data.resize(static_cast<std::size_t>(n));
      if (skip > 0) data.erase(0, std::min(data.size(), data.find('\n') + 1));
      if (is_valid_utf8(data)) out = std::move(data);
    }
  }
  ::close(fd);
  return out;
}

void reload_rings(DiagInner& inner) {
  for (std::string_view name : {kPreviousFileName, kCurrentFileName}) {
    const auto data = read_log_tail(inner.diag_dir / name);
    if (!data) continue;
    std::string_view rest = *data;
    while (!rest.empty()) {
      const std::size_t lf = rest.find('\n');
      std::string_view line = rest.substr(0, lf);
      rest = lf == std::string_view::npos ? std::string_view{} : rest.substr(lf + 1);
      line = trim_white_space(line);
      if (line.empty()) continue;
      const DiagLevel level = line.find(" [ERROR] ") != std::string_view::npos ? DiagLevel::error
                              : line.find(" [WARN] ") != std::string_view::npos ? DiagLevel::warn
                                                                                 : DiagLevel::info;
      inner.recent.push(level, line);
      if (level != DiagLevel::info) inner.alerts.push(level, line);
    }
  }
}

}  // namespace

namespace detail {

void LineRing::push(DiagLevel level, std::string_view line) {
  Slot* slot;
  if (size_ < capacity_) {
    const std::size_t index = (head_ + size_) % capacity_;
    if (slots_.size() <= index) slots_.resize(index + 1);
    slot = &slots_[index];
    ++size_;
  } else {
    slot = &slots_[head_];
    head_ = (head_ + 1) % capacity_;
  }
  slot->level = level;
  slot->line.assign(line);
}

DiagInner::DiagInner(std::string_view product_, std::string_view version_,
                     const fs::path& data_dir_)
    : product(product_),
      version(version_),
      data_dir(data_dir_),
      diag_dir(data_dir_ / "diagnostics"),
      current_path((diag_dir / kCurrentFileName).string()),
      previous_path((diag_dir / kPreviousFileName).string()) {
  pending.reserve(kMaxPendingBytes);
}

DiagInner::~DiagInner() {
  if (fd >= 0) ::close(fd);
}

DiagState& diag_state() {
  static auto* state = new DiagState();  // used by detached threads up to process exit
  return *state;
}

void flush_dedup_streak(DiagInner& inner) {
  std::optional<RepeatStreak> streak = std::exchange(inner.streak, std::nullopt);
  if (!streak || streak->repeats == 0) return;
  const std::string text =
      fmt::format("{} (repeated {} more times)", streak->text, streak->repeats);
  emit_formatted_line(inner, streak->level, streak->target, text);
}

void flush_diagnostic_log_for_testing() {
  DiagState& state = diag_state();
  std::lock_guard lock(state.mutex);
  if (!state.poisoned && state.inner) flush_pending(*state.inner);
}

void reset_diag_state_for_testing() {
  DiagState& state = diag_state();
  std::lock_guard lock(state.mutex);
  state.inner.reset();
  state.gc_request.reset();
  state.poisoned = false;
  state.initialised.store(false, std::memory_order_release);
}

}  // namespace detail

DiagLevel DiagLevel::parse_str(std::string_view text) {
  const std::string_view t = trim_white_space(text);
  if (ascii_iequals(t, "error") || ascii_iequals(t, "err") || ascii_iequals(t, "fatal")) {
    return error;
  }
  if (ascii_iequals(t, "warn") || ascii_iequals(t, "warning")) return warn;
  return info;
}

void init_diagnostic_logger(std::string_view product, std::string_view version,
                            const fs::path& data_dir) {
  try {
    auto fresh = std::make_unique<DiagInner>(product, version, data_dir);
    make_private_folder(fresh->diag_dir);
    run_gc(fresh->data_dir, fresh->diag_dir);
    reload_rings(*fresh);

    DiagState& state = diag_state();
    {
      std::lock_guard lock(state.mutex);
      if (state.poisoned) return;
      if (state.inner) flush_pending(*state.inner);
      std::unique_ptr<DiagInner> old = std::exchange(state.inner, std::move(fresh));
      state.initialised.store(true, std::memory_order_release);
      start_writer(state);
      fresh = std::move(old);  // the old state is closed after the lock is released
    }
    fresh.reset();

    install_diag_subscriber();
    record_diag(DiagLevel::info, "app.boot",
                fmt::format("product={} version={} os={}/{} pid={}", product, version,
                            kBuildOsName, kBuildCpuArch, ::getpid()));
  } catch (...) {
    // Start-up of the log never fails towards the caller; without it entries are dropped.
  }
}

void record_diag(DiagLevel level, std::string_view target, std::string_view message) noexcept {
  try {
    std::string text = normalise_text(message);
    if (text.empty()) return;
    std::string tgt = normalise_target(target);
    if (auto breadcrumb = g_breadcrumb.load(std::memory_order_acquire); breadcrumb && level != DiagLevel::info) {
      breadcrumb(fmt::format("[{}] [{}] {}", level.word(), tgt, text));
    }
    with_locked_log([&](DiagInner& inner) {
      const auto now = diag_clock().monotonic();
      if (auto& s = inner.streak; s && s->level == level && s->target == tgt && s->text == text &&
                                  now - s->start <= kFoldWindow) {
        if (s->repeats != UINT32_MAX) ++s->repeats;
        return;
      }
      flush_dedup_streak(inner);
      emit_formatted_line(inner, level, tgt, text);
      inner.streak = RepeatStreak{std::move(tgt), std::move(text), now, 0, level};
    });
  } catch (...) {
    // Out of memory before the lock: the entry is dropped.
  }
}

void clear_diagnostic_logs() noexcept {
  with_locked_log([](DiagInner& inner) {
    inner.recent.clear();
    inner.alerts.clear();
    inner.streak.reset();
    inner.pending.clear();  // lines of the cleared log that were not written yet
    if (inner.fd >= 0) {
      ::close(inner.fd);
      inner.fd = -1;
    }
    ::unlink(inner.current_path.c_str());
    ::unlink(inner.previous_path.c_str());
    emit_formatted_line(inner, DiagLevel::info, "diag.gc", "diagnostic logs cleared by user");
  });
}

void shutdown_diagnostic_logger() noexcept {
  DiagState& state = diag_state();
  {
    std::lock_guard lock(state.mutex);
    state.stop_writer = true;
    state.writer_running = false;  // from here on each line is written as it comes
  }
  state.wake_writer.notify_all();
  if (state.writer.joinable() && state.writer.get_id() != std::this_thread::get_id()) state.writer.join();
  flush_at_exit();
}

void link_crash_guard(const CrashGuardLink& link) noexcept {
  g_breadcrumb.store(link.breadcrumb, std::memory_order_release);
  if (link.folder.empty()) return;
  // Kept for the process: the clean-up may read it at any time.
  static const std::string_view* const kept = new std::string_view(link.folder);
  g_guard_folder.store(kept, std::memory_order_release);
}

}  // namespace tavo::diag
