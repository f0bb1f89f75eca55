#include "core/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <span>

#include <fmt/format.h>

#include "base/atomic_file.hpp"
#include "base/utf8.hpp"

namespace tavo::core {

CoreResult<std::string> read_text_file(const std::filesystem::path& path, std::size_t max_bytes,
                                       bool follow_links) {
  // Non-blocking: a FIFO named like a profile must not hang the reader.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | (follow_links ? 0 : O_NOFOLLOW));
  if (fd < 0) return fail(TavoError::io(errno));
  std::string text;
  int error = 0;
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    error = errno;
  } else if (S_ISDIR(st.st_mode)) {
    error = EISDIR;
  } else if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return fail(TavoError::io_text("not a regular file"));
  } else {
    // Read up to one byte past the bound, whatever the size says (a file may grow).
    char buf[64 * 1024];
    while (text.size() <= max_bytes) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        error = errno;
        break;
      }
      if (n == 0) break;
      text.append(buf, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  if (error != 0) return fail(TavoError::io(error));
  if (text.size() > max_bytes) {
    return fail(TavoError::io_text(fmt::format("file is larger than {} bytes", max_bytes)));
  }
  if (!is_valid_utf8(text)) return fail(TavoError::io_text("stream did not contain valid UTF-8"));
  return text;
}

CoreResult<void> write_text_file(const std::filesystem::path& path, std::string_view text) {
  std::error_code ec;
  if (path.has_parent_path()) {
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) return fail(TavoError::io(ec.value()));
  }
  const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  auto written = write_file_atomic_steps(path, bytes, AtomicWriteSteps{});
  if (!written) {
    const int error = written.error().errno_value;
    return fail(error != 0 ? TavoError::io(error) : TavoError::io_text(written.error().error));
  }
  return {};
}

}  // namespace tavo::core
