/*
 * Writes small files by filling a temporary file beside the target and renaming it into place,
 * reads files back under a size cap, and moves damaged ones out of the way. The writing forms all
 * end in write_file_atomic_steps and differ in the options they pass, in whether they make the
 * parent folder first and in how they word a failure. The capped whole-file readers open the file
 * their own way and hand the descriptor to read_fd_limited, which closes it on every path; the
 * tail reader has a loop of its own. State kept between calls is a mutex-guarded list of files
 * kept aside and an atomic counter for temporary names.
 */
#include "base/atomic_file.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>
#include <system_error>

#include "base/crypto.hpp"
#include "base/log.hpp"
#include "base/uuid.hpp"

namespace tavo {
namespace {

std::string errno_text(int err) { return std::strerror(err); }

// "64 KiB", "1 MiB", "100 bytes".
std::string size_text(std::size_t bytes) {
  // The largest unit that divides evenly wins, so nothing is rounded: 65536 gives "64 KiB", 1536
  // stays "1536 bytes". Zero divides by everything, so it is excluded here to read "0 bytes" and
  // not "0 MiB".
  if (bytes != 0 && bytes % (1024 * 1024) == 0) return std::to_string(bytes >> 20) + " MiB";
  if (bytes != 0 && bytes % 1024 == 0) return std::to_string(bytes >> 10) + " KiB";
  return std::to_string(bytes) + " bytes";
}

// Only uniqueness matters for temporary names; the secure source is there already.
std::uint64_t random_u64() {
  std::array<std::uint8_t, 8> b{};
  if (!random_bytes(b)) {
    // Without random bytes, the process id in the upper half and a counter in the lower keep names
    // apart between running processes and between threads: for pid 5 the second call gives
    // 0x0000000500000001.
    static std::atomic<std::uint64_t> fallback{0};
    return fallback.fetch_add(1) ^ static_cast<std::uint64_t>(::getpid()) << 32;
  }
  std::uint64_t v = 0;
  for (auto x : b) v = (v << 8) | x;
  return v;
}

// Builds the temporary name in the target's own folder, because rename cannot cross file systems.
// With pid_random, "/d/cfg" becomes "/d/.cfg.tmp." followed by the pid, a dot and a number; the
// leading dot hides it from plain listings.
std::filesystem::path temp_path_for(const std::filesystem::path& path,
                                    const AtomicWriteSteps& steps) {
  // A bare file name has an empty parent, which stands for the current folder.
  const auto dir = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  std::string name(".");
  // A path that ends in a slash has no file name, so the fallback name fills in.
  name.append(path.has_filename() ? path.filename().string() : std::string(steps.fallback_name))
      .append(".tmp.");
  if (steps.naming == TempNaming::uuid) {
    name.append(random_uuid_hex());
  } else if (steps.naming == TempNaming::pid_uuid) {
    name.append(std::to_string(::getpid())).append(".").append(random_uuid_hex());
  } else {
    name.append(std::to_string(::getpid())).append(".").append(std::to_string(random_u64()));
  }
  return dir / name;
}

}  // namespace

int write_all(int fd, std::span<const std::uint8_t> data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      // A signal arrived before any byte was taken, so the same span is tried again.
      if (errno == EINTR) continue;
      return errno;
    }
    // Moves past what the kernel accepted: when 4 of 10 bytes are taken, the next call offers the
    // remaining 6. Empty data never enters the loop and counts as success.
    data = data.subspan(static_cast<std::size_t>(n));
  }
  return 0;
}

namespace {

// 0, or the errno of the first folder that could not be made (ENOTDIR when the path ends in
// something that is not a folder).
int make_private_directories(const std::filesystem::path& dir) {
  if (dir.empty()) return 0;
  std::filesystem::path partial;
  int err = 0;
  for (const auto& piece : dir) {
    partial /= piece;
    // A piece that exists already is passed over here whatever it is; if it is a plain file, the
    // stat after the loop finds that out.
    if (::mkdir(partial.c_str(), 0700) == 0 || errno == EEXIST) continue;
    err = errno;
  }
  struct stat st{};
  // The end result decides, not the mkdir calls: when the whole path is a folder after all, an
  // error met on the way does not matter. This also covers another process making the same folders
  // at the same time.
  if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return 0;
  return err != 0 ? err : ENOTDIR;
}

}  // namespace

Result<void> create_private_directories(const std::filesystem::path& dir) {
  if (const int err = make_private_directories(dir); err != 0) return fail(errno_text(err));
  return {};
}

void make_private_folder(const std::filesystem::path& dir) {
  if (make_private_directories(dir) != 0) return;
  struct stat st{};
  // Only a folder of this user is changed, and only when its mode differs, so a correct one is not
  // touched. Modes such as 0755 and 0500 both become 0700.
  if (::stat(dir.c_str(), &st) == 0 && st.st_uid == ::geteuid() && (st.st_mode & 0777) != 0700)
    (void)::chmod(dir.c_str(), 0700);
}

std::string random_uuid_hex() { return uuid_simple(random_uuid_v4()); }

std::expected<void, AtomicWriteFailure> write_file_atomic_steps(const std::filesystem::path& path,
                                                                std::span<const std::uint8_t> data,
                                                                const AtomicWriteSteps& steps) {
  const auto temp = temp_path_for(path, steps);
  // Captures the temporary path so that each failure names it. The errno is passed in as an
  // argument since a cleanup call such as unlink may overwrite the global one before the failure
  // is built.
  const auto failure = [&](AtomicWriteStep step, int err, std::string retry = {}) {
    return std::unexpected(
        AtomicWriteFailure{step, temp, errno_text(err), std::move(retry), err});
  };
  // O_EXCL makes the open fail with EEXIST when the name is taken, even by a symbolic link, so an
  // existing file is never written through this name.
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, steps.mode);
  if (fd < 0) return failure(AtomicWriteStep::create_temp, errno);
  // The umask may have narrowed the creation mode; the file gets exactly the one asked for.
  int err = ::fchmod(fd, steps.mode) != 0 ? errno : 0;
  // From here each step runs only while err is still 0, so the first failure is the one reported.
  if (err == 0) err = write_all(fd, data);
  // The flush comes before the rename; otherwise a crash could leave the new name pointing at
  // content that never reached the disk.
  if (err == 0 && steps.sync == TempSync::full && ::fsync(fd) != 0) err = errno;
  if (err == 0 && steps.sync == TempSync::data_best_effort) (void)::fdatasync(fd);
  // The descriptor is closed even after an error, and close's own error counts only when nothing
  // failed before it, since some file systems report a failed write only at close.
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err != 0) {
    ::unlink(temp.c_str());
    return failure(AtomicWriteStep::write_temp, err);
  }
  // The kernel checks for the target and renames in one step, so of two processes creating the
  // same file one wins and the other gets EEXIST. This branch returns either way, so retry_replace
  // has no effect together with no_replace.
  if (steps.no_replace) {
    if (::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) == 0)
      return {};
    const int err_no_replace = errno;
    ::unlink(temp.c_str());
    return failure(AtomicWriteStep::replace, err_no_replace);
  }
  if (::rename(temp.c_str(), path.c_str()) == 0) return {};
  // Kept now because the unlink and the second rename set errno again.
  const int first = errno;
  if (steps.retry_replace) {
    ::unlink(path.c_str());
    if (::rename(temp.c_str(), path.c_str()) == 0) return {};
    const int second = errno;
    ::unlink(temp.c_str());
    // The errno in the result is the first rename's, so callers that explain the cause by number
    // explain the original failure; the second one survives only as text.
    return failure(AtomicWriteStep::replace, first, errno_text(second));
  }
  ::unlink(temp.c_str());
  return failure(AtomicWriteStep::replace, first);
}

std::string describe_atomic_write_failure(const std::filesystem::path& path,
                                          const AtomicWriteFailure& f) {
  switch (f.step) {
    case AtomicWriteStep::create_temp:
      return "failed to create temp file " + f.temp.string() + ": " + f.error;
    case AtomicWriteStep::write_temp:
      return "failed to write temp file " + f.temp.string() + ": " + f.error;
    case AtomicWriteStep::replace:
      break;
  }
  std::string s = "failed to replace " + path.string() + ": " + f.error;
  if (!f.retry_error.empty()) s.append(" / ").append(f.retry_error);
  return s;
}

Result<void> write_file_atomic(const std::filesystem::path& path, std::string_view data,
                               AtomicWriteOptions options) {
  // Apart from the mode, the defaults apply: a pid and random name, a full fsync and no second try
  // at the rename.
  auto r = write_file_atomic_steps(path, byte_view(data),
                                   {.mode = options.owner_only ? mode_t{0600} : mode_t{0644}});
  if (r) return {};
  const auto& f = r.error();
  switch (f.step) {
    case AtomicWriteStep::create_temp:
      return fail("IO_ERROR", "cannot create " + f.temp.string() + ": " + f.error);
    case AtomicWriteStep::write_temp:
      return fail("IO_ERROR", "cannot write " + f.temp.string() + ": " + f.error);
    case AtomicWriteStep::replace:
      break;
  }
  return fail("IO_ERROR", "cannot replace " + path.string() + ": " + f.error);
}

Result<void> atomic_write_bytes(const std::filesystem::path& path,
                                std::span<const std::uint8_t> bytes) {
  if (path.has_parent_path()) {
    // A missing parent ends the call here with its own message, before any temporary file is
    // attempted.
    if (auto made = create_private_directories(path.parent_path()); !made)
      return fail("failed to create parent directory " + path.parent_path().string() + ": " +
                  made.error());
  }
  auto r = write_file_atomic_steps(
      path, bytes, {.mode = 0600, .fallback_name = "tavo_vault", .retry_replace = true});
  if (!r) return fail(describe_atomic_write_failure(path, r.error()));
  return {};  // the renamed temporary file carries its mode 0600 to `path`
}

Result<void> atomic_write_string(const std::filesystem::path& path, std::string_view text) {
  return atomic_write_bytes(path, byte_view(text));
}

Result<void> write_atomic_private_text(const std::filesystem::path& path, std::string_view text) {
  // The result is dropped on purpose: if the folder is still missing, creating the temporary file
  // fails next and that error is returned.
  if (path.has_parent_path()) (void)create_private_directories(path.parent_path());
  auto r = write_file_atomic_steps(path, byte_view(text),
                                   {.mode = 0600,
                                    .naming = TempNaming::uuid,
                                    .fallback_name = "vault",
                                    .retry_replace = true});
  if (r) return {};
  const auto& f = r.error();
  // With retry_replace set, a replace failure means both renames failed, and the text given is the
  // second one's.
  return fail(f.step == AtomicWriteStep::replace ? f.retry_error : f.error);
}

void set_owner_only_perms(const std::filesystem::path& path) noexcept {
  // Only a change: a chmod moves the file's change time, which readers that keep what they
  // read (base/file_stamp.hpp) take for a new content.
  struct stat st{};
  // The mask takes in the set-id and sticky bits, so a file that has one of them besides 0600 is
  // still changed.
  if (::stat(path.c_str(), &st) == 0 && (st.st_mode & 07777) == 0600) return;
  ::chmod(path.c_str(), 0600);
}

std::string write_failure_cause(const std::filesystem::path& folder, int errno_value) {
  // An empty folder means the current one, and is shown as "." so that the sentence keeps its
  // subject.
  const std::string dir = folder.empty() ? std::string(".") : folder.string();
  switch (errno_value) {
    case ENOSPC:
      return "no space left on the disk of " + dir;
    case EDQUOT:
      return "the disk quota of " + dir + " is used up";
    case EROFS:
      return dir + " is on a read-only disk";
    case EACCES:
    case EPERM:
      return "this user may not write in " + dir;
    case ENOENT:
      return dir + " does not exist";
    case ENOTDIR:
      return dir + " is not a folder";
    default:
      return errno_text(errno_value) + " (" + dir + ")";
  }
}

std::string save_failure_text(const std::filesystem::path& path, int errno_value) {
  const auto folder = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  return "SAVE_FAILED: " + path.string() + " was not saved: " + write_failure_cause(folder, errno_value);
}

Result<void> save_private_file(const std::filesystem::path& path, std::string_view text, TempNaming naming) {
  if (path.has_parent_path()) {
    if (const int err = make_private_directories(path.parent_path()); err != 0)
      return fail(save_failure_text(path, err));
  }
  auto r = write_file_atomic_steps(path, byte_view(text),
                                   {.mode = 0600, .naming = naming, .retry_replace = true});
  // A full disk, for example, gives "SAVE_FAILED: /d/a was not saved: no space left on the disk of
  // /d".
  if (!r) return fail(save_failure_text(path, r.error().errno_value));
  return {};
}

// Takes ownership of fd: it is closed on success and on each error, so the caller must not close
// it again.
Result<std::string> read_fd_limited(int fd, const std::filesystem::path& path,
                                    std::size_t max_bytes) {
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
    // Checked before appending, so the text never grows past the limit. A file of exactly
    // max_bytes passes; one byte more is refused, and what was gathered so far is wiped first.
    if (out.size() + static_cast<std::size_t>(n) > max_bytes) {
      ::close(fd);
      secure_zero({reinterpret_cast<std::uint8_t*>(out.data()), out.size()});
      return fail("TOO_LARGE", path.string() + " is larger than " + std::to_string(max_bytes) +
                                   " bytes");
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  // The stack buffer may have held key material.
  secure_zero({reinterpret_cast<std::uint8_t*>(buf), sizeof buf});
  return out;
}


Result<std::string> read_file_limited(const std::filesystem::path& path, std::size_t max_bytes) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail("IO_ERROR", "cannot open " + path.string() + ": " + errno_text(errno));
  return read_fd_limited(fd, path, max_bytes);
}

Result<std::string> read_owner_written_file(const std::filesystem::path& path, std::size_t max_bytes) {
  // The checks look at the file that was opened, not at whatever the name points to a
  // moment later.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    const int err = errno;
    // O_NOFOLLOW turns a link at the last part of the path into ELOOP, whose system text would
    // speak of too many levels of links.
    return fail(err == ELOOP ? std::string("is a symbolic link") : errno_text(err));
  }
  struct stat st{};
  std::string broken;
  // The first broken rule is the one reported. The type is checked before the size because st_size
  // says nothing useful for a FIFO or a device.
  if (::fstat(fd, &st) != 0) {
    broken = errno_text(errno);
  } else if (!S_ISREG(st.st_mode)) {
    broken = "is not a regular file";
  } else if (static_cast<std::uintmax_t>(st.st_size) > max_bytes) {
    broken = "is larger than " + size_text(max_bytes);
  } else if (st.st_uid != ::geteuid() && st.st_uid != 0) {
    broken = "is owned by another user";
  } else if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    broken = "is writable by group or others";
  }
  if (!broken.empty()) {
    ::close(fd);
    return fail(std::move(broken));
  }
  // A regular file does not block; the flag is no longer needed for reading it.
  (void)::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return read_fd_limited(fd, path, max_bytes);  // closes fd; a file that grew is refused
}

Result<std::optional<std::string>> read_file_if_exists(const std::filesystem::path& path,
                                                       std::size_t max_bytes) {
  // Links are followed here, so a link whose target is gone also counts as missing.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // ENOTDIR: a folder on the way is a file, so this file cannot exist either.
    if (errno == ENOENT || errno == ENOTDIR) return std::optional<std::string>();
    return fail("IO_ERROR", "cannot open " + path.string() + ": " + errno_text(errno));
  }
  TRY(auto text, read_fd_limited(fd, path, max_bytes));
  return std::optional<std::string>(std::move(text));
}

Result<std::string> read_file_tail_lines(const std::filesystem::path& path,
                                         std::size_t max_bytes) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail("IO_ERROR", "cannot open " + path.string() + ": " + errno_text(errno));
  struct stat st{};
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    return fail("IO_ERROR", "cannot size " + path.string() + ": " + errno_text(err));
  }
  // The size is taken once and fixes both the starting offset and the number of bytes to read.
  const auto size = static_cast<std::size_t>(st.st_size);
  const bool cut = size > max_bytes;
  if (cut && ::lseek(fd, static_cast<off_t>(size - max_bytes), SEEK_SET) < 0) {
    const int err = errno;
    ::close(fd);
    return fail("IO_ERROR", "cannot seek in " + path.string() + ": " + errno_text(err));
  }
  // Up to `max_bytes` from there: lines the file gains meanwhile are left for next time.
  std::string text(std::min(max_bytes, size), '\0');
  std::size_t got = 0;
  while (got < text.size()) {
    const ssize_t n = ::read(fd, text.data() + got, text.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      return fail("IO_ERROR", "read failed: " + errno_text(err));
    }
    // The file became shorter since it was sized; the resize below then drops the unused zero
    // bytes.
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  text.resize(got);
  if (cut) {
    // With "ab\ncd\nef\n" (9 bytes) and a limit of 5, reading starts at offset 4 and gets
    // "d\nef\n", which becomes "ef\n". A limit of 6 starts exactly at "cd" and drops that whole
    // line too, as nothing shows that a line began there.
    const std::size_t lf = text.find('\n');
    text.erase(0, lf == std::string::npos ? text.size() : lf + 1);
  }
  return text;
}

namespace {

constexpr std::size_t kMaxKeptAsideRemembered = 64;

// Guarded by mu, and only ever appended to, which keeps the entries oldest first.
struct KeptAsideList {
  std::mutex mu;
  std::vector<KeptAsideFile> files;
};

KeptAsideList& kept_aside_list() {
  static KeptAsideList list;
  return list;
}

void remember_kept_aside(const std::filesystem::path& path, const std::filesystem::path& kept_as,
                         std::string_view reason) {
  KeptAsideList& list = kept_aside_list();
  std::lock_guard lock(list.mu);
  // Once the list is full, later files are still moved and logged but not listed.
  if (list.files.size() < kMaxKeptAsideRemembered) list.files.push_back({path, kept_as, std::string(reason)});
}

}  // namespace

std::vector<KeptAsideFile> kept_aside_files(const std::filesystem::path& folder) {
  KeptAsideList& list = kept_aside_list();
  std::lock_guard lock(list.mu);
  std::vector<KeptAsideFile> out;
  for (const auto& f : list.files) {
    // The paths are compared as written, without asking the disk: a file recorded as "/d/x"
    // matches the folder "/d" but not "/d/".
    if (f.path.parent_path() == folder) out.push_back(f);
  }
  return out;
}

Result<std::filesystem::path> keep_damaged_file_aside(const std::filesystem::path& path,
                                                      std::int64_t epoch_ms,
                                                      std::string_view reason) {
  // Only a file: a folder or a device by that name is no damaged content of ours.
  struct stat st{};
  // lstat looks at the name itself, so a symbolic link is refused and not moved.
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    return fail("IO_ERROR", "cannot keep " + path.string() + " aside: it is not a regular file");
  const std::string base = path.string() + ".damaged-" + std::to_string(epoch_ms);
  int err = 0;
  // Tries the plain name, then "-1" to "-99". Only a taken name leads to the next try; any other
  // error would repeat, so it ends the loop.
  for (int n = 0; n < 100; ++n) {
    const std::string target = n == 0 ? base : base + "-" + std::to_string(n);
    // Never over an earlier kept copy.
    if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) {
      log::emit(log::Level::warn, "tavo::base::atomic_file", "damaged file kept aside",
                {log::field("path", path.string()), log::field("kept_as", target),
                 log::field("reason", reason)});
      remember_kept_aside(path, target, reason);
      return std::filesystem::path(target);
    }
    // Saved at once because the logging below may change errno before the error text is built.
    err = errno;
    if (err != EEXIST) break;
  }
  log::emit(log::Level::warn, "tavo::base::atomic_file", "damaged file could not be kept aside",
            {log::field("path", path.string()), log::field("reason", reason),
             log::field("error", errno_text(err))});
  return fail("IO_ERROR", "cannot keep " + path.string() + " aside: " + errno_text(err));
}

}  // namespace tavo
