/*
 * Hashes a file piece by piece through one buffer, so memory use does not grow with its size.
 */
#include "remote/client/file_digest.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <vector>

#include "base/crypto.hpp"
#include "base/hex.hpp"

namespace tavo::remote::client {

Result<std::string> sha256_file_hex(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(std::system_category().message(errno));
  Sha256 digest;
  std::vector<std::uint8_t> buf(262'144);
  for (;;) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n == 0) break;
    if (n < 0) {
      // A signal came before any byte was read: retry.
      if (errno == EINTR) continue;
      // Kept first, since close may overwrite errno.
      const int err = errno;
      ::close(fd);
      return fail(std::system_category().message(err));
    }
    // Only the bytes just read count: 300,000 may come as 262,144, then 37,856.
    digest.update(std::span<const std::uint8_t>(buf.data(), static_cast<std::size_t>(n)));
  }
  ::close(fd);
  return hex_encode(digest.finish());
}

}  // namespace tavo::remote::client
