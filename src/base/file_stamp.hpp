#pragma once
// A file's identity and last change as its metadata tells them, so that a reader can keep
// what it read from a small file and read it again only once the file has changed: every
// writer of ours replaces a file by renaming a new one over it (another inode), and an edit
// in place moves its size or its modification and change times.

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <utility>

namespace tavo {

struct FileStamp {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t size = 0;
  std::int64_t modified_ns = 0;
  std::int64_t changed_ns = 0;
  bool operator==(const FileStamp&) const = default;
};

/// The stamp of the file at `path` (links followed); none when there is no file there or
/// it cannot be looked at.
std::optional<FileStamp> file_stamp(const std::filesystem::path& path);

/// What was last read from one file, kept with the file's stamp from just before that read:
/// `get` reads again only when the path or the stamp differs (a file that appeared, went or
/// changed; a missing file is remembered as missing too). A read that failed (a Result
/// with an error) is handed back but not kept. Any thread; reads run under the cache's
/// lock, one at a time.
template <class T>
class StampedFileCache {
 public:
  template <class Read>
  T get(const std::filesystem::path& path, Read&& read) {
    const auto stamp = file_stamp(path);
    std::lock_guard lock(mu_);
    if (value_ && stamp_ == stamp && path_ == path) return *value_;
    T fresh = std::forward<Read>(read)();
    if constexpr (requires { fresh.error(); }) {
      if (!fresh.has_value()) {
        value_.reset();
        return fresh;
      }
    }
    path_ = path;
    stamp_ = stamp;
    value_ = fresh;
    return fresh;
  }

  /// The next `get` reads again (after a write of our own, say).
  void forget() {
    std::lock_guard lock(mu_);
    value_.reset();
  }

 private:
  std::mutex mu_;
  std::filesystem::path path_;
  std::optional<FileStamp> stamp_;
  std::optional<T> value_;
};

}  // namespace tavo
