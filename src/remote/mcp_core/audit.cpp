#include "remote/mcp_core/audit.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <limits>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "base/atomic_file.hpp"
#include "base/time.hpp"
#include "base/unique_fd.hpp"
#include "base/utf8.hpp"
#include "diag/diag_log.hpp"
#include "remote/vault/mcp_policy.hpp"

namespace tavo::remote::mcp_core {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kRedacted = "[REDACTED]";
constexpr std::int64_t kFailureReportIntervalMs = 60'000;
// Another process may rotate between our open and our lock; a few tries always settle.
constexpr int kOpenAttempts = 8;
constexpr std::size_t kMaxLinesPerWrite = 64;

void report_failure() {
  static std::atomic<std::int64_t> last{std::numeric_limits<std::int64_t>::min() / 2};
  const std::int64_t now = monotonic_ms();
  std::int64_t prev = last.load();
  if (now - prev < kFailureReportIntervalMs || !last.compare_exchange_strong(prev, now)) return;
  diag::record_diag(diag::DiagLevel::warn, "mcp.audit", "an MCP audit record could not be written");
}

bool lock_file(int fd, int how) {
  while (::flock(fd, how) != 0) {
    if (errno != EINTR) return false;
  }
  return true;
}

// Writes `lines` with one call where the kernel takes them whole, so on an O_APPEND
// descriptor no other writer's bytes land between them.
bool write_lines(int fd, std::span<const std::string_view> lines) {
  std::array<iovec, kMaxLinesPerWrite> iov{};
  std::size_t count = 0;
  for (const auto line : lines) {
    if (!line.empty()) iov[count++] = {const_cast<char*>(line.data()), line.size()};
  }
  std::span<iovec> rest(iov.data(), count);
  while (!rest.empty()) {
    const ssize_t n = ::writev(fd, rest.data(), static_cast<int>(rest.size()));
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    auto left = static_cast<std::size_t>(n);
    while (!rest.empty() && left >= rest.front().iov_len) {
      left -= rest.front().iov_len;
      rest = rest.subspan(1);
    }
    if (left > 0) {
      rest.front().iov_base = static_cast<char*>(rest.front().iov_base) + left;
      rest.front().iov_len -= left;
    }
  }
  return true;
}

// Bumped in a child of fork: the descriptor it inherits shares its lock with the parent's.
std::atomic<unsigned> fork_generation{0};

// The audit file of one data directory, kept open between appends. Only the writer of a
// batch touches it, and batches run one after another.
class AuditFile {
 public:
  // Appends `lines` in order to the file of `dir`, rotating before a line that would pass
  // `max_file_bytes`. Lines up to the first failure are written; returns how many.
  std::size_t append(const fs::path& dir, std::span<const std::string_view> lines, std::uint64_t max_file_bytes) {
    if (dir.native() != dir_.native() || generation_ != fork_generation.load()) {
      fd_.reset();
      dir_ = dir;
      current_ = dir / vault::kMcpAuditFile;
      older_ = dir / (std::string(vault::kMcpAuditFile) + ".1");
      generation_ = fork_generation.load();
    }
    std::uint64_t size = 0;
    if (!lock_current(size)) return 0;
    std::size_t done = 0;
    bool rotated = false;  // at most once a line: a line longer than the cap still goes in
    while (done < lines.size()) {
      std::size_t end = done;
      std::uint64_t chunk = 0;
      while (end < lines.size() && end - done < kMaxLinesPerWrite) {
        const std::uint64_t grown = size + chunk + lines[end].size();
        if (size + chunk > 0 && grown > max_file_bytes && (end > done || !rotated)) break;
        chunk += lines[end].size();
        ++end;
      }
      if (end == done) {
        // Renaming replaces the older generation in one step; the line then starts a new file.
        if (::rename(current_.c_str(), older_.c_str()) == 0) (void)::chmod(older_.c_str(), 0600);
        rotated = true;
        fd_.reset();
        if (!lock_current(size)) return done;
        continue;
      }
      if (!write_lines(fd_.get(), lines.subspan(done, end - done))) {
        fd_.reset();
        return done;
      }
      size += chunk;
      done = end;
      rotated = false;
    }
    (void)lock_file(fd_.get(), LOCK_UN);
    return done;
  }

 private:
  // Opens the current file when none is held and takes its lock, reopening while another
  // process rotated it or the path names another file; `size` gets the file's size.
  bool lock_current(std::uint64_t& size) {
    for (int attempt = 0; attempt < kOpenAttempts; ++attempt) {
      if (!fd_.valid() && !open_current()) return false;
      if (!lock_file(fd_.get(), LOCK_EX)) break;
      struct stat opened{};
      struct stat named{};
      if (::fstat(fd_.get(), &opened) == 0 && ::stat(current_.c_str(), &named) == 0 &&
          opened.st_dev == named.st_dev && opened.st_ino == named.st_ino) {
        // A mode change stamps the inode (a journal write) even when the mode stays, so it
        // is made only when the mode differs.
        if ((opened.st_mode & 07777) != 0600) (void)::fchmod(fd_.get(), 0600);
        size = static_cast<std::uint64_t>(opened.st_size);
        return true;
      }
      fd_.reset();
    }
    fd_.reset();
    return false;
  }

  // The data directory is made only when missing, since a walk of its path costs more than
  // a line's write.
  bool open_current() {
    constexpr int kFlags = O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC;
    fd_.reset(::open(current_.c_str(), kFlags, 0600));
    if (!fd_.valid() && errno == ENOENT && create_private_directories(dir_)) {
      fd_.reset(::open(current_.c_str(), kFlags, 0600));
    }
    return fd_.valid();
  }

  fs::path dir_;
  fs::path current_;
  fs::path older_;
  UniqueFd fd_;
  unsigned generation_ = 0;
};

// One caller's line, waiting in the open batch.
struct PendingLine {
  const fs::path* dir;
  std::string_view line;
  std::uint64_t max_file_bytes;
  bool written = false;
};

// Appends from many threads go out in batches: the first caller to join a batch writes it
// once the batch before is written, with one file lock and as few writes as the lines
// allow, while the others wait for their batch's number. The open batch holds at most
// one line per waiting thread.
class AuditBatches {
 public:
  AuditBatches() {
    ::pthread_atfork(nullptr, nullptr, [] { fork_generation.fetch_add(1); });
  }

  bool append(const fs::path& dir, std::string_view line, std::uint64_t max_file_bytes) {
    PendingLine me{&dir, line, max_file_bytes};
    std::uint32_t batch = 0;
    bool leads = false;
    {
      std::lock_guard lock(lock_);
      batch = open_batch_;
      leads = open_.empty();
      open_.push_back(&me);
    }
    if (!leads) {
      wait_for(done_[batch % 2].value, batch);
      return me.written;
    }
    wait_for(written_.value, batch - 1);
    {
      std::lock_guard lock(lock_);
      writing_.swap(open_);
      ++open_batch_;
    }
    write_batch();
    writing_.clear();
    // The next batch's writer first, so that its write overlaps the waking of this batch.
    written_.value.store(batch, std::memory_order_release);
    written_.value.notify_all();
    done_[batch % 2].value.store(batch, std::memory_order_release);
    done_[batch % 2].value.notify_all();
    return me.written;
  }

 private:
  // Batch numbers wrap; two batches in flight at most, so a signed difference orders them.
  static void wait_for(const std::atomic<std::uint32_t>& done, std::uint32_t batch) {
    for (std::uint32_t seen = done.load(std::memory_order_acquire);
         static_cast<std::int32_t>(seen - batch) < 0; seen = done.load(std::memory_order_acquire)) {
      done.wait(seen, std::memory_order_acquire);
    }
  }

  // Lines of one data directory and cap go out together, in the order they came.
  void write_batch() {
    std::size_t start = 0;
    while (start < writing_.size()) {
      const PendingLine& first = *writing_[start];
      lines_.clear();
      std::size_t end = start;
      while (end < writing_.size() && writing_[end]->dir->native() == first.dir->native() &&
             writing_[end]->max_file_bytes == first.max_file_bytes) {
        lines_.push_back(writing_[end++]->line);
      }
      const std::size_t written = file_.append(*first.dir, lines_, first.max_file_bytes);
      for (std::size_t i = 0; i < written; ++i) writing_[start + i]->written = true;
      start = end;
    }
  }

  std::mutex lock_;
  std::vector<PendingLine*> open_;   // under lock_
  std::uint32_t open_batch_ = 1;     // under lock_
  struct alignas(64) Batch {
    std::atomic<std::uint32_t> value{0};
  };
  Batch written_;               // the last batch written, for the next batch's writer
  std::array<Batch, 2> done_;   // the same, by parity, for the lines waiting in each
  // The writer's own, one batch at a time.
  std::vector<PendingLine*> writing_;
  std::vector<std::string_view> lines_;
  AuditFile file_;
};

// The words of a key: maximal runs of ASCII letters and digits, lower-cased.
bool key_names_a_secret(std::string_view key) {
  static constexpr std::string_view kSecretWords[] = {"pin", "pins", "pwd", "passwd", "password", "secret", "secrets", "token"};
  std::size_t i = 0;
  while (i < key.size()) {
    const auto alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
    while (i < key.size() && !alnum(key[i])) ++i;
    const std::size_t start = i;
    while (i < key.size() && alnum(key[i])) ++i;
    const std::string_view word = key.substr(start, i - start);
    if (!word.empty() && std::ranges::find(kSecretWords, word) != std::end(kSecretWords)) return true;
  }
  return false;
}

bool secret_string(std::string_view s) {
  return s.find("enc:v1:") != std::string_view::npos || s.starts_with("Bearer ") || s.starts_with("bearer ");
}

}  // namespace

void append_audit_line(const fs::path& data_dir, std::string_view line, std::uint64_t max_file_bytes) {
  if (data_dir.empty()) return;
  static auto* const batches = new AuditBatches();  // never destroyed: appends may come during exit
  if (!batches->append(data_dir, line, max_file_bytes)) report_failure();
}

boost::json::value redact_sensitive_audit_value(const boost::json::value& value) {
  if (const auto* s = value.if_string()) {
    return secret_string(*s) ? boost::json::value(kRedacted) : value;
  }
  if (const auto* a = value.if_array()) {
    boost::json::array out;
    out.reserve(a->size());
    for (const auto& item : *a) out.push_back(redact_sensitive_audit_value(item));
    return out;
  }
  if (const auto* o = value.if_object()) {
    boost::json::object out;
    out.reserve(o->size());
    for (const auto& m : *o) {
      const std::string key = ascii_lower(trim_white_space(m.key()));
      const bool credential = key == "bearer" || key == "credential" || key == "credentials" || key == "authorization";
      const bool handle = key == "snapshot_token" || key == "next_snapshot_token" || key == "parent_snapshot_token" ||
                          key == "baseline_snapshot_token" || key == "previous_snapshot_token";
      if (credential || (!handle && key_names_a_secret(key))) {
        out.emplace(m.key(), kRedacted);
      } else {
        out.emplace(m.key(), redact_sensitive_audit_value(m.value()));
      }
    }
    return out;
  }
  return value;
}

}  // namespace tavo::remote::mcp_core
