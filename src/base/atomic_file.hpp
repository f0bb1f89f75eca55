#pragma once
// Small files replaced atomically: the new content goes to a temporary file in the same
// folder, is flushed to disk, and is renamed over the old file, so readers see the old or
// the new content, never a mix. Temporary names are unique and created exclusively, so a
// file left behind by a crash is never reused. Plain blocking calls.

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace tavo {

/// Creates `dir` and its missing parents, each new folder with mode 0700 (folders that
/// hold keys and secrets are the owner's alone); existing folders are left as they are.
/// Error: the system's description of the failure ("Not a directory", ...).
Result<void> create_private_directories(const std::filesystem::path& dir);

/// A folder of the data directory: created as above, and narrowed to 0700 when it exists
/// with a wider mode (whatever made it). Failures are ignored: the first write into it says
/// them.
void make_private_folder(const std::filesystem::path& dir);

/// Writes all of `data` to `fd` (a short write goes on, an interrupted one is retried):
/// 0, or the errno of the failure.
int write_all(int fd, std::span<const std::uint8_t> data);

/// 32 lower-case hex digits of a new random version-4 UUID: unique temporary file names.
std::string random_uuid_hex();

// ---- The steps, with the failure of each ------------------------------------------------

/// How the temporary file is named, in the target's folder ("name" = the target's file name).
enum class TempNaming : std::uint8_t {
  pid_random,  // "." name ".tmp." pid "." random 64-bit number
  uuid,        // "." name ".tmp." 32 hex digits of a random version-4 UUID
  pid_uuid,    // "." name ".tmp." pid "." 32 hex digits of a random version-4 UUID
};

/// How the temporary file reaches the disk before the rename.
enum class TempSync : std::uint8_t {
  full,             // fsync; a failure fails the write
  data_best_effort, // fdatasync (the contents and what reads them back); a failure is ignored
};

struct AtomicWriteSteps {
  mode_t mode = 0644;  // of the temporary file, hence of the new file
  TempNaming naming = TempNaming::pid_random;
  TempSync sync = TempSync::full;
  /// The name part when the target has no usable file name (none, or not UTF-8).
  std::string_view fallback_name = "file";
  /// When the rename fails: delete the target and rename once more.
  bool retry_replace = false;
  /// Never replace an existing file: the rename fails with EEXIST instead (creating a
  /// file that must be made only once, such as a key, without a lock).
  bool no_replace = false;
};

enum class AtomicWriteStep : std::uint8_t { create_temp, write_temp, replace };

/// Which step failed, the temporary file's path and the system's description of the
/// failure (and its errno); for a retried replace, `retry_error` holds the second
/// rename's description. The temporary file is always removed before the failure is
/// returned.
struct AtomicWriteFailure {
  AtomicWriteStep step;
  std::filesystem::path temp;
  std::string error;
  std::string retry_error;
  int errno_value = 0;
};

/// Writes `data` through a temporary file created exclusively with `steps.mode`, flushed
/// to stable storage and renamed over `path`. The parent folder must exist.
std::expected<void, AtomicWriteFailure> write_file_atomic_steps(const std::filesystem::path& path,
                                                                std::span<const std::uint8_t> data,
                                                                const AtomicWriteSteps& steps);

/// The failure in the words of `atomic_write_bytes`: "failed to create temp file {temp}: ",
/// "failed to write temp file {temp}: " or "failed to replace {path}: " and the system's
/// text (both renames' texts, joined by " / ", after a retried replace).
std::string describe_atomic_write_failure(const std::filesystem::path& path,
                                          const AtomicWriteFailure& failure);

// ---- Ready-made forms ----------------------------------------------------------------

struct AtomicWriteOptions {
  /// Owner-only permissions (0600) for files that hold secrets; else 0644.
  bool owner_only = false;
};

/// Replaces `path` with `data`; the parent folder must exist. Errors: "IO_ERROR: ...".
Result<void> write_file_atomic(const std::filesystem::path& path, std::string_view data,
                               AtomicWriteOptions options = {});

/// Replaces `path` with `bytes` and leaves it with mode 0600, creating the parent folder
/// (and its parents) first. Temporary name: pid and random number; a failed rename is
/// retried once after deleting the target. Errors, each ending in the system's text:
/// "failed to create parent directory {parent}: ", "failed to create temp file {temp}: ",
/// "failed to write temp file {temp}: ", "failed to replace {path}: {first} / {second}".
Result<void> atomic_write_bytes(const std::filesystem::path& path,
                                std::span<const std::uint8_t> bytes);
Result<void> atomic_write_string(const std::filesystem::path& path, std::string_view text);

/// Replaces `path` with `text`, mode 0600, through a UUID-named temporary file; creates
/// the parent folder when it can. The error is the bare system text of the failed step.
Result<void> write_atomic_private_text(const std::filesystem::path& path, std::string_view text);

/// Sets the file's permission bits to 0600; failures are ignored.
void set_owner_only_perms(const std::filesystem::path& path) noexcept;

// ---- Saving what a user asked to keep --------------------------------------------------

/// Why a write into `folder` failed, in a user's words: "no space left on the disk of
/// {folder}" (ENOSPC), "the disk quota of {folder} is used up" (EDQUOT), "{folder} is on a
/// read-only disk" (EROFS), "this user may not write in {folder}" (EACCES, EPERM), "{folder}
/// does not exist" (ENOENT), "{folder} is not a folder" (ENOTDIR), else the system's text
/// and the folder in parentheses.
std::string write_failure_cause(const std::filesystem::path& folder, int errno_value);

/// "SAVE_FAILED: {path} was not saved: " and the cause in the folder of `path`.
std::string save_failure_text(const std::filesystem::path& path, int errno_value);

/// Replaces `path` with `text` as the vault forms do (parent folders created 0700, mode
/// 0600, flushed to disk, a failed rename retried once after deleting the target), with
/// the temporary name `naming`. The error is save_failure_text's sentence, for a command
/// to answer the user with; nothing of the old file is lost on failure.
Result<void> save_private_file(const std::filesystem::path& path, std::string_view text,
                               TempNaming naming = TempNaming::pid_random);

// ---- Reading ---------------------------------------------------------------------------

/// Reads all of the open `fd` (and closes it), at most `max_bytes` bytes; more is an error.
/// `path` names the file in the error texts. Errors as for `read_file_limited`.
Result<std::string> read_fd_limited(int fd, const std::filesystem::path& path, std::size_t max_bytes);

/// Reads a whole file of at most `max_bytes` bytes; a larger file is an error.
/// Errors: "IO_ERROR: ..." (cannot open or read), "TOO_LARGE: ...".
Result<std::string> read_file_limited(const std::filesystem::path& path, std::size_t max_bytes);

/// Reads a file whose content decides whom this program trusts, as only its owner could
/// have written it: opened without following a symbolic link and without blocking (a FIFO
/// never holds the caller), then the opened file checked: a regular file of at most
/// `max_bytes` bytes, owned by this user or root, not writable by group or others. Errors:
/// the rule broken as a bare phrase ("is a symbolic link", "is not a regular file", "is
/// larger than 64 KiB", "is owned by another user", "is writable by group or others"), the
/// system's text of a failed open, or `read_fd_limited`'s.
Result<std::string> read_owner_written_file(const std::filesystem::path& path, std::size_t max_bytes);

/// As `read_file_limited`, but a file that does not exist (ENOENT, ENOTDIR) is no value rather than
/// an error: callers that create a file when it is missing must tell "missing" from
/// "present but unreadable", which they must never overwrite.
Result<std::optional<std::string>> read_file_if_exists(const std::filesystem::path& path,
                                                       std::size_t max_bytes);

/// The last bytes of a file that only grows at its end (a log): at most `max_bytes`, read
/// from that far before the end. When the file is longer, the bytes up to and including
/// the first line feed are dropped (a partial line), all of them when there is none.
/// Errors: "IO_ERROR: ..." (cannot open, size or read).
Result<std::string> read_file_tail_lines(const std::filesystem::path& path,
                                         std::size_t max_bytes);

/// Moves a damaged file out of the way, to `path` + ".damaged-" + `epoch_ms` (its mode
/// kept; "-1", "-2", ... appended if that name is taken), so that the next write of `path`
/// cannot destroy it, reports it in the diagnostic log with `reason` and remembers it for
/// kept_aside_files. Returns the new path, or an error text when the rename fails or `path`
/// is not a regular file (which is never moved).
Result<std::filesystem::path> keep_damaged_file_aside(const std::filesystem::path& path,
                                                      std::int64_t epoch_ms,
                                                      std::string_view reason);

/// A file that keep_damaged_file_aside moved out of the way in this process.
struct KeptAsideFile {
  std::filesystem::path path;     // where it was, and what now starts over
  std::filesystem::path kept_as;  // where it is now
  std::string reason;             // why it did not read
};

/// The files kept aside so far in this process whose folder is `folder`, oldest first (the
/// first 64 of the process are remembered).
std::vector<KeptAsideFile> kept_aside_files(const std::filesystem::path& folder);

}  // namespace tavo
