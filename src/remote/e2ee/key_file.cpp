/*
 * Sorts what is found at a path into a missing, usable or damaged key, and creates new key files
 * through the atomic writer. Read failures other than oversize leave as errors, so a caller can't
 * take them for an absent file.
 */
#include "remote/e2ee/key_file.hpp"

#include <algorithm>

#include "base/hex.hpp"
#include "base/utf8.hpp"
#include "remote/e2ee/zeroize.hpp"

namespace tavo::remote::e2ee {
namespace {

constexpr std::size_t kMaxKeyFileBytes = 4096;

}  // namespace

Result<KeyFileContent> read_key_file(const std::filesystem::path& path, KeyFileForms forms) {
  auto read = read_file_if_exists(path, kMaxKeyFileBytes);
  KeyFileContent out;
  if (!read) {
    if (error_code(read.error()) != "TOO_LARGE") return std::unexpected(std::move(read.error()));
    out.kind = KeyFileContent::Kind::damaged;
    out.problem = "larger than " + std::to_string(kMaxKeyFileBytes) + " bytes";
    return out;
  }
  // `kind` starts as missing, so an absent file needs no assignment.
  if (!read->has_value()) return out;
  std::string& text = **read;
  // Length decides first: 32 bytes count as a raw key even if they happen to be hex digits. With
  // hex allowed, 64 digits plus a newline (65 bytes) trim to 64 and decode to 32.
  if (text.size() == 32) {
    std::copy(text.begin(), text.end(), out.key.bytes.begin());
    out.kind = KeyFileContent::Kind::key;
  } else if (forms == KeyFileForms::raw_or_hex && is_valid_utf8(text)) {
    auto bytes = hex_decode(trim_white_space(text));
    if (bytes && bytes->size() == 32) {
      std::copy(bytes->begin(), bytes->end(), out.key.bytes.begin());
      out.kind = KeyFileContent::Kind::key;
    }
    // Wiped at a wrong length too, since it may still be key material.
    if (bytes) zeroize_bytes(*bytes);
  }
  if (out.kind != KeyFileContent::Kind::key) {
    out.kind = KeyFileContent::Kind::damaged;
    out.problem = std::to_string(text.size()) + " bytes in neither key form";
  }
  zeroize_string(text);
  return out;
}

std::expected<void, AtomicWriteFailure> create_key_file(const std::filesystem::path& path,
                                                        std::span<const std::uint8_t, 32> key) {
  return write_file_atomic_steps(path, key,
                                 {.mode = 0600, .naming = TempNaming::uuid, .no_replace = true});
}

}  // namespace tavo::remote::e2ee
