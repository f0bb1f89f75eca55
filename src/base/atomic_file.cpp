#include "base/atomic_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>

namespace tavo {
namespace {

std::string errno_text(int err) { return std::strerror(err); }

std::string unique_temp_name(const std::filesystem::path& path) {
  static std::atomic<unsigned> counter{0};
  std::string name(".");
  name.append(path.filename().string())
      .append(".tmp.")
      .append(std::to_string(::getpid()))
      .append(".")
      .append(std::to_string(counter.fetch_add(1)));
  return name;
}

Result<void> write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("IO_ERROR", "write failed: " + errno_text(errno));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace

Result<void> write_file_atomic(const std::filesystem::path& path, std::string_view data,
                               AtomicWriteOptions options) {
  const auto dir = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  const auto temp = dir / (options.temp_name.empty() ? unique_temp_name(path)
                                                     : std::string(options.temp_name));
  const mode_t mode = options.owner_only ? 0600 : 0644;
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return fail("IO_ERROR", "cannot create " + temp.string() + ": " + errno_text(errno));
  // An existing temp file keeps its old mode through O_CREAT; force the wanted one.
  auto result = [&]() -> Result<void> {
    if (::fchmod(fd, mode) != 0) return fail("IO_ERROR", "chmod failed: " + errno_text(errno));
    TRY_VOID(write_all(fd, data));
    if (::fsync(fd) != 0) return fail("IO_ERROR", "fsync failed: " + errno_text(errno));
    return {};
  }();
  if (::close(fd) != 0 && result) result = fail("IO_ERROR", "close failed: " + errno_text(errno));
  if (result && ::rename(temp.c_str(), path.c_str()) != 0)
    result = fail("IO_ERROR", "rename failed: " + errno_text(errno));
  if (!result) ::unlink(temp.c_str());
  return result;
}

Result<std::string> read_file_limited(const std::filesystem::path& path, std::size_t max_bytes) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail("IO_ERROR", "cannot open " + path.string() + ": " + errno_text(errno));
  std::string out;
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return fail("IO_ERROR", "read failed: " + errno_text(err));
    }
    if (n == 0) break;
    if (out.size() + static_cast<std::size_t>(n) > max_bytes) {
      ::close(fd);
      return fail("TOO_LARGE", path.string() + " is larger than " + std::to_string(max_bytes) +
                                   " bytes");
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace tavo
