#pragma once
// The small files that hold one 32-byte key (identity seeds, the master key of secrets
// at rest): reading them without ever mistaking "unreadable" for "missing", and creating
// them so that an existing key is never replaced.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>

#include "base/atomic_file.hpp"
#include "base/crypto.hpp"
#include "base/result.hpp"

namespace tavo::remote::e2ee {

enum class KeyFileForms : std::uint8_t {
  raw_only,    // exactly 32 bytes
  raw_or_hex,  // exactly 32 bytes, or UTF-8 text that is 64 hex digits once trimmed
};

struct KeyFileContent {
  enum class Kind : std::uint8_t { missing, key, damaged } kind = Kind::missing;
  SecretBytes<32> key;  // when kind == key
  std::string problem;  // when kind == damaged: why the content is not a key
};

/// The key held by the file at `path`: missing (ENOENT), a key, or damaged content (in
/// neither accepted form; larger than 4 KiB included). Any other failure to read is an
/// error ("IO_ERROR: ..."): such a file must be neither used nor replaced. Every buffer
/// that held file content is wiped before returning.
Result<KeyFileContent> read_key_file(const std::filesystem::path& path, KeyFileForms forms);

/// Writes `key` as a new file at `path` (mode 0600, through a UUID-named temporary file,
/// flushed to disk) only if no file exists there; a file that appeared meanwhile is kept
/// and the failure's step is `replace` with errno EEXIST.
std::expected<void, AtomicWriteFailure> create_key_file(const std::filesystem::path& path,
                                                        std::span<const std::uint8_t, 32> key);

}  // namespace tavo::remote::e2ee
