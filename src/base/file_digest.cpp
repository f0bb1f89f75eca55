/*
 * Streams a descriptor through SHA-256 in pieces of at most 1 MiB and returns the digest as hex;
 * the path variant opens and owns its descriptor, while the other borrows the caller's.
 */
#include "base/file_digest.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <system_error>
#include <vector>

#include "base/crypto.hpp"
#include "base/hex.hpp"
#include "base/unique_fd.hpp"

namespace tavo {
namespace {

constexpr std::size_t kPiece = 1 << 20;

// `positional`: read from offset 0 with pread; otherwise read on from the position.
Result<std::string> hash_descriptor(int fd, bool positional) {
  Sha256 digest;
  std::vector<std::uint8_t> buf(kPiece);
  std::uint64_t offset = 0;
  for (;;) {
    const ssize_t n = positional ? ::pread(fd, buf.data(), buf.size(), static_cast<off_t>(offset))
                                 : ::read(fd, buf.data(), buf.size());
    if (n == 0) break;
    if (n < 0) {
      // A signal interrupted the call before it read a byte, so the same piece is asked for again.
      if (errno == EINTR) continue;
      return fail(std::system_category().message(errno));
    }
    digest.update(std::span<const std::uint8_t>(buf.data(), static_cast<std::size_t>(n)));
    // Advances by the bytes actually read, so a short read leaves no gap before the next pread.
    offset += static_cast<std::uint64_t>(n);
  }
  return hex_encode(digest.finish());
}

}  // namespace

Result<std::string> sha256_file_hex(const std::filesystem::path& path) {
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return fail(std::system_category().message(errno));
  return hash_descriptor(fd.get(), false);
}

Result<std::string> sha256_fd_hex(int fd) { return hash_descriptor(fd, true); }

}  // namespace tavo
