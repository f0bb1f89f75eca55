#pragma once
// The package library's own streaming SHA-256, so that package inspection needs no
// cryptographic library. Whole blocks are compressed straight from the caller's bytes;
// on x86 CPUs with the SHA extensions the compression runs on them (chosen once, at
// first use).

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

namespace tavo::apk {

namespace sha256_detail {
/// Compresses `blocks` consecutive 64-byte blocks of `data` into `state`.
using BlockFunction = void (*)(std::uint32_t state[8], const std::uint8_t* data,
                               std::size_t blocks);
void compress_portable(std::uint32_t state[8], const std::uint8_t* data, std::size_t blocks);
/// The SHA-extensions path; call only when `x86_sha_available()`.
void compress_x86_sha(std::uint32_t state[8], const std::uint8_t* data, std::size_t blocks);
/// Whether this CPU has the SHA extensions (and the SSE levels they are used with).
bool x86_sha_available();
/// The fastest path this CPU offers.
BlockFunction best_block_function();
}  // namespace sha256_detail

class Sha256 {
 public:
  using Digest = std::array<std::uint8_t, 32>;

  Sha256() : Sha256(sha256_detail::best_block_function()) {}
  /// A hasher on a chosen compression path (tests compare the paths).
  explicit Sha256(sha256_detail::BlockFunction compress);

  /// Feeds any number of bytes.
  void update(std::span<const std::uint8_t> bytes);
  void update(std::string_view bytes);
  /// One compression step over a 64-byte block.
  void compress_block(std::span<const std::uint8_t, 64> block);
  /// Pads and returns the digest; the hasher is not to be fed afterwards.
  Digest finalize();
  /// `finalize` as 64 lower-case hexadecimal digits.
  std::string finalize_hex();

 private:
  sha256_detail::BlockFunction compress_;
  std::uint32_t state_[8];
  std::uint8_t block_[64];
  std::size_t buffered_ = 0;
  std::uint64_t total_ = 0;
};

/// The hex digest of `bytes`.
std::string sha256_hex(std::span<const std::uint8_t> bytes);

/// The hex digest of a file's contents, read once with a fixed 256 KiB buffer; the
/// operating system's error when opening or reading fails.
std::expected<std::string, std::error_code> sha256_file_hex(const std::filesystem::path& path);

}  // namespace tavo::apk
