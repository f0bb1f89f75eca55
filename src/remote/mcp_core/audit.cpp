#include "remote/mcp_core/audit.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <limits>
#include <chrono>
#include <mutex>
#include <string>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "base/atomic_file.hpp"
#include "base/crypto.hpp"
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

std::mutex& audit_file_write_lock() {
  static std::mutex lock;
  return lock;
}

void report_failure() {
  static std::atomic<std::int64_t> last{std::numeric_limits<std::int64_t>::min() / 2};
  const std::int64_t now = monotonic_ms();
  std::int64_t prev = last.load();
  if (now - prev < kFailureReportIntervalMs || !last.compare_exchange_strong(prev, now)) return;
  diag::record_diag(diag::DiagLevel::warn, "mcp.audit", "an MCP audit record could not be written");
}

bool lock_file(int fd) {
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno != EINTR) return false;
  }
  return true;
}

// Whether the open file is still the one the path names (no rotation came between).
bool still_current(int fd, const fs::path& path, struct stat& opened) {
  struct stat named{};
  if (::fstat(fd, &opened) != 0 || ::stat(path.c_str(), &named) != 0) return false;
  return opened.st_dev == named.st_dev && opened.st_ino == named.st_ino;
}

// The current file, opened for appending; the data directory is made only when missing,
// since a walk of its path per line costs more than the line's write.
UniqueFd open_current(const fs::path& dir, const fs::path& current) {
  constexpr int kFlags = O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC;
  UniqueFd fd(::open(current.c_str(), kFlags, 0600));
  if (!fd.valid() && errno == ENOENT && create_private_directories(dir)) fd.reset(::open(current.c_str(), kFlags, 0600));
  return fd;
}

bool append_locked(const fs::path& dir, std::string_view line, std::uint64_t max_file_bytes) {
  const fs::path current = dir / vault::kMcpAuditFile;
  const fs::path older = dir / (std::string(vault::kMcpAuditFile) + ".1");
  bool rotated = false;
  for (int attempt = 0; attempt < kOpenAttempts; ++attempt) {
    UniqueFd fd = open_current(dir, current);
    if (!fd.valid() || !lock_file(fd.get())) return false;
    struct stat opened{};
    if (!still_current(fd.get(), current, opened)) continue;
    const auto size = static_cast<std::uint64_t>(opened.st_size);
    if (!rotated && size > 0 && size + line.size() > max_file_bytes) {
      // Renaming replaces the older generation in one step; the line then starts a new file.
      if (::rename(current.c_str(), older.c_str()) == 0) (void)::chmod(older.c_str(), 0600);
      rotated = true;
      continue;
    }
    const bool written = write_all(fd.get(), byte_view(line)) == 0;
    // A mode change stamps the inode (a journal write) even when the mode stays, so it is
    // made only when the mode differs.
    if ((opened.st_mode & 07777) != 0600) (void)::fchmod(fd.get(), 0600);
    return written;
  }
  return false;
}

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
  bool ok = false;
  {
    std::lock_guard lock(audit_file_write_lock());
    ok = append_locked(data_dir, line, max_file_bytes);
  }
  if (!ok) report_failure();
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
