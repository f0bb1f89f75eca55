#include "remote/server/fs_scope_ops.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <system_error>

#include "base/atomic_file.hpp"
#include "base/utf8.hpp"
#include "remote/server/path_protect.hpp"
#include "remote/server/path_segments.hpp"

namespace tavo::remote::server {
namespace {

namespace fs = std::filesystem;
using proto::records::RemoteFileEntry;

std::expected<UniqueFd, int> sys_fail(int err) { return std::unexpected(err); }

// The openat2 form; ENOSYS (or EPERM from a filter) when the kernel lacks it.
std::expected<UniqueFd, int> openat2_beneath(int dirfd, const char* rel, int flags, mode_t mode) {
  open_how how{};
  how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
  how.mode = (flags & (O_CREAT | O_TMPFILE)) != 0 ? mode : 0;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  for (;;) {
    const long fd = ::syscall(SYS_openat2, dirfd, rel, &how, sizeof how);
    if (fd >= 0) return UniqueFd(static_cast<int>(fd));
    if (errno != EINTR && errno != EAGAIN) return sys_fail(errno);
  }
}

}  // namespace

std::expected<UniqueFd, int> open_beneath_by_walk(int dirfd, const fs::path& below, int flags,
                                                  mode_t mode) {
  std::vector<std::string> pieces;
  for (const auto& part : below) {
    const auto& s = part.native();
    if (s.empty() || s == ".") continue;
    if (s == ".." || s == "/") return sys_fail(EXDEV);
    pieces.push_back(s);
  }
  if (pieces.empty()) {
    const int fd = ::openat(dirfd, ".", (flags & ~(O_CREAT | O_EXCL)) | O_CLOEXEC);
    return fd >= 0 ? std::expected<UniqueFd, int>(UniqueFd(fd)) : sys_fail(errno);
  }
  UniqueFd cur;
  int at = dirfd;
  for (std::size_t i = 0; i + 1 < pieces.size(); ++i) {
    const int fd = ::openat(at, pieces[i].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return sys_fail(errno == ENOTDIR ? ELOOP : errno);
    cur = UniqueFd(fd);
    at = cur.get();
  }
  const int fd = ::openat(at, pieces.back().c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return sys_fail(errno);
  UniqueFd out(fd);
  struct stat st{};
  if ((flags & O_PATH) != 0 && ::fstat(out.get(), &st) == 0 && S_ISLNK(st.st_mode)) return sys_fail(ELOOP);
  return out;
}

namespace {

std::uint64_t modified_ms(const struct stat& st) {
  if (st.st_mtim.tv_sec < 0) return 0;
  return static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1000 +
         static_cast<std::uint64_t>(st.st_mtim.tv_nsec) / 1000000;
}

RemoteFileEntry entry_from_stat(const struct stat& st, std::string name, std::string path) {
  RemoteFileEntry e;
  e.name = std::move(name);
  e.path = std::move(path);
  e.is_dir = S_ISDIR(st.st_mode);
  e.size_bytes = e.is_dir ? 0 : static_cast<std::uint64_t>(st.st_size);
  e.modified_ms = modified_ms(st);
  return e;
}

std::string child_display(std::string_view parent, std::string_view name) {
  return parent == "/" ? "/" + std::string(name) : std::string(parent) + "/" + std::string(name);
}

std::string scope_error(int err) {
  if (err == EXDEV || err == ELOOP) return std::string(kScopeChanged);
  return os_error_text(err);
}

// Removes every entry of the opened folder `dirfd`, folders recursively, links as links.
// Depth is bounded so a hostile tree cannot exhaust the stack.
int remove_contents(int dirfd, int depth) {
  if (depth > 256) return ELOOP;
  const int dup_fd = ::fcntl(dirfd, F_DUPFD_CLOEXEC, 0);
  if (dup_fd < 0) return errno;
  DIR* dir = ::fdopendir(dup_fd);
  if (dir == nullptr) {
    const int err = errno;
    ::close(dup_fd);
    return err;
  }
  std::vector<std::pair<std::string, bool>> names;
  while (dirent* d = ::readdir(dir)) {
    const std::string_view n = d->d_name;
    if (n == "." || n == "..") continue;
    struct stat st{};
    if (::fstatat(dirfd, d->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    names.emplace_back(std::string(n), S_ISDIR(st.st_mode));
  }
  ::closedir(dir);
  for (const auto& [name, is_dir] : names) {
    if (is_dir) {
      const int sub = ::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub < 0) return errno;
      UniqueFd guard(sub);
      if (int err = remove_contents(sub, depth + 1); err != 0) return err;
      if (::unlinkat(dirfd, name.c_str(), AT_REMOVEDIR) != 0) return errno;
    } else if (::unlinkat(dirfd, name.c_str(), 0) != 0) {
      return errno;
    }
  }
  return 0;
}

}  // namespace

std::expected<UniqueFd, int> open_beneath(int dirfd, const fs::path& below, int flags, mode_t mode) {
  if (below.empty()) return open_beneath_by_walk(dirfd, below, flags, mode);
  static std::atomic<bool> have_openat2{true};
  if (have_openat2.load(std::memory_order_relaxed)) {
    auto r = openat2_beneath(dirfd, below.c_str(), flags, mode);
    if (r || (r.error() != ENOSYS && r.error() != EPERM)) return r;
    if (r.error() == ENOSYS) have_openat2.store(false, std::memory_order_relaxed);
  }
  return open_beneath_by_walk(dirfd, below, flags, mode);
}

std::expected<UniqueFd, int> open_scoped(const ScopedHostPath& p, int flags, bool parent) {
  // The anchor is canonical: it too is opened without following any link.
  const int root = ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (root < 0) return sys_fail(errno);
  UniqueFd root_fd(root);
  auto anchor = open_beneath(root_fd.get(), p.anchor.relative_path(), O_PATH | O_DIRECTORY);
  if (!anchor) return anchor;
  if (parent) {
    if (p.below.empty()) return sys_fail(EINVAL);
    return open_beneath(anchor->get(), p.below.parent_path(), flags | O_DIRECTORY);
  }
  return open_beneath(anchor->get(), p.below, flags);
}

void sort_file_entries(std::vector<RemoteFileEntry>& entries) {
  std::vector<std::pair<std::string, std::size_t>> keys;
  keys.reserve(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) keys.emplace_back(unicode_lower(entries[i].name), i);
  std::stable_sort(keys.begin(), keys.end(), [&](const auto& a, const auto& b) {
    const bool da = entries[a.second].is_dir, db = entries[b.second].is_dir;
    if (da != db) return da;
    return a.first < b.first;
  });
  std::vector<RemoteFileEntry> sorted;
  sorted.reserve(entries.size());
  for (const auto& k : keys) sorted.push_back(std::move(entries[k.second]));
  entries = std::move(sorted);
}

RemoteFileEntry entry_from_fd(int fd, std::string name, std::string path) {
  struct stat st{};
  if (::fstat(fd, &st) != 0) return RemoteFileEntry{std::move(name), std::move(path), false, 0, 0};
  return entry_from_stat(st, std::move(name), std::move(path));
}

std::expected<std::vector<RemoteFileEntry>, int> list_dir_entries_at(int dirfd, std::string_view prefix,
                                                                    bool hide_dot) {
  const int dup_fd = ::openat(dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dup_fd < 0) return std::unexpected(errno);
  DIR* dir = ::fdopendir(dup_fd);
  if (dir == nullptr) {
    const int err = errno;
    ::close(dup_fd);
    return std::unexpected(err);
  }
  std::vector<RemoteFileEntry> out;
  while (dirent* d = ::readdir(dir)) {
    const std::string_view raw = d->d_name;
    if (raw == "." || raw == "..") continue;
    if (hide_dot && raw.starts_with('.')) continue;
    struct stat st{};
    if (::fstatat(::dirfd(dir), d->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    std::string name = to_utf8_lossy(raw);
    std::string path = child_display(prefix, name);
    out.push_back(entry_from_stat(st, std::move(name), std::move(path)));
  }
  ::closedir(dir);
  sort_file_entries(out);
  return out;
}

Result<std::vector<RemoteFileEntry>> scoped_list_dir(const ScopedHostPath& p, bool hide_dot) {
  auto fd = open_scoped(p, O_RDONLY | O_DIRECTORY);
  auto listed = fd ? list_dir_entries_at(fd->get(), p.resolved.current_path, hide_dot)
                   : std::expected<std::vector<RemoteFileEntry>, int>(std::unexpected(fd.error()));
  if (!listed) return fail("unable to read " + p.resolved.current_path + ": " + scope_error(listed.error()));
  return std::move(*listed);
}

std::optional<RemoteFileEntry> scoped_stat(const ScopedHostPath& p) {
  auto fd = open_scoped(p, O_PATH);
  if (!fd) return std::nullopt;
  struct stat st{};
  if (::fstat(fd->get(), &st) != 0) return std::nullopt;
  std::string name = p.resolved.host_path.filename().native();
  if (name.empty() || !is_valid_utf8(name)) name = p.resolved.current_path;
  return entry_from_stat(st, std::move(name), p.resolved.current_path);
}

std::expected<UniqueFd, int> create_dirs_beneath(int anchor, const fs::path& below, mode_t mode) {
  if (auto fd = open_beneath(anchor, below, O_PATH | O_DIRECTORY)) return fd;
  auto cur = open_beneath(anchor, fs::path(), O_PATH | O_DIRECTORY);
  if (!cur) return cur;
  UniqueFd at = std::move(*cur);
  for (const auto& part : below) {
    const std::string& name = part.native();
    if (name.empty() || name == ".") continue;
    if (::mkdirat(at.get(), name.c_str(), mode) != 0 && errno != EEXIST) return sys_fail(errno);
    auto next = open_beneath(at.get(), name, O_PATH | O_DIRECTORY);
    if (!next) return next;
    at = std::move(*next);
  }
  return at;
}

namespace {

// Opens the target folder of `p`, creating the missing pieces one by one, each beneath the
// folder opened before it.
std::expected<UniqueFd, int> open_or_create_dirs(const ScopedHostPath& p) {
  auto anchor = open_scoped(ScopedHostPath{p.resolved, p.anchor, {}, p.data_dir, p.exempt_root},
                            O_PATH | O_DIRECTORY);
  if (!anchor) return anchor;
  return create_dirs_beneath(anchor->get(), p.below, 0777);
}

}  // namespace

Result<void> scoped_create_dir(const ScopedHostPath& p) {
  if (p.resolved.current_path == "/") return fail("cannot recreate root directory");
  auto fd = open_or_create_dirs(p);
  if (!fd) return fail("unable to create directory: " + scope_error(fd.error()));
  return {};
}

std::expected<void, RemoveFailure> remove_entry_at(int parent_fd, const std::string& name) {
  using Stage = RemoveFailure::Stage;
  auto failed = [](Stage stage, int err) { return std::unexpected(RemoveFailure{stage, err}); };
  struct stat st{};
  if (::fstatat(parent_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return failed(Stage::not_found, errno);
  if (S_ISDIR(st.st_mode)) {
    const int sub = ::openat(parent_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    int err = sub < 0 ? errno : 0;
    if (sub >= 0) {
      UniqueFd guard(sub);
      err = remove_contents(sub, 0);
    }
    if (err == 0 && ::unlinkat(parent_fd, name.c_str(), AT_REMOVEDIR) != 0) err = errno;
    if (err != 0) return failed(Stage::folder, err);
    return {};
  }
  if (S_ISLNK(st.st_mode)) {
    if (::unlinkat(parent_fd, name.c_str(), 0) == 0) return {};
    if (::unlinkat(parent_fd, name.c_str(), AT_REMOVEDIR) == 0) return {};
    return failed(Stage::link, errno);
  }
  if (::unlinkat(parent_fd, name.c_str(), 0) != 0) return failed(Stage::file, errno);
  return {};
}

Result<void> scoped_delete(const ScopedHostPath& p) {
  if (p.below.empty()) return fail("DELETE_PROTECTED_PATH: cannot delete root directory");
  auto parent = open_scoped(p, O_RDONLY, true);
  if (!parent) return fail("not found: " + scope_error(parent.error()));
  auto removed = remove_entry_at(parent->get(), p.below.filename().native());
  if (removed) return {};
  constexpr std::string_view kStageText[] = {"not found: ", "unable to delete folder: ", "unable to delete symlink: ",
                                             "unable to delete file: "};
  return fail(std::string(kStageText[static_cast<std::size_t>(removed.error().stage)]) +
              os_error_text(removed.error().err));
}

std::string placed_file_name(std::string_view file_name) {
  const fs::path p{std::string(file_name)};
  const std::string name = p.filename().native();
  if (name.empty() || name == "." || name == ".." || !is_valid_utf8(name)) return "shared-file.bin";
  return name;
}

int copy_file_bytes(int from, int to) {
  for (;;) {
    const ssize_t n = ::copy_file_range(from, nullptr, to, nullptr, 1 << 30, 0);
    if (n == 0) return 0;
    if (n > 0) continue;
    if (errno == EINTR) continue;
    if (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return errno;
    break;
  }
  // Plain copy where the kernel cannot copy between these files.
  std::vector<char> buf(1 << 20);
  for (;;) {
    const ssize_t r = ::read(from, buf.data(), buf.size());
    if (r == 0) return 0;
    if (r < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    for (ssize_t off = 0; off < r;) {
      const ssize_t w = ::write(to, buf.data() + off, static_cast<std::size_t>(r - off));
      if (w < 0) {
        if (errno == EINTR) continue;
        return errno;
      }
      off += w;
    }
  }
}

namespace {

// The process's umask, read without changing it (umask(2) would, for every thread).
mode_t current_umask() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with("Umask:")) return static_cast<mode_t>(std::strtoul(line.c_str() + 6, nullptr, 8) & 0777);
  return 022;
}

// A rename is durable once the folder holding the new name is synced.
int sync_folder(int dir_path_fd) {
  const UniqueFd dir(::openat(dir_path_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid() || ::fsync(dir.get()) != 0) return errno;
  return 0;
}

}  // namespace

Result<std::string> scoped_place_file(const ScopedHostPath& dest, const fs::path& staged, std::string_view file_name,
                                      PlaceBy how) {
  const std::string name = placed_file_name(file_name);
  auto dir = open_or_create_dirs(dest);
  if (!dir) return fail("unable to create destination dir: " + scope_error(dir.error()));
  const int in = ::open(staged.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return fail("unable to open staged upload: " + os_error_text(errno));
  UniqueFd in_fd(in);
  if (how == PlaceBy::move) {
    // The staged file is complete: synced and renamed, it needs no second copy.
    if (::fchmod(in_fd.get(), 0666 & ~current_umask()) != 0 || ::fsync(in_fd.get()) != 0)
      return fail("unable to sync uploaded file: " + os_error_text(errno));
    if (::renameat(AT_FDCWD, staged.c_str(), dir->get(), name.c_str()) == 0) {
      if (const int err = sync_folder(dir->get())) return fail("unable to sync destination dir: " + os_error_text(err));
      return child_display(dest.resolved.current_path, name);
    }
    if (errno != EXDEV) return fail("unable to atomically rename uploaded file: " + os_error_text(errno));
  }
  const std::string temp = ".tavo-upload-" + random_uuid_hex() + ".part";
  const int out = ::openat(dir->get(), temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (out < 0) return fail("unable to create temporary .part file in destination: " + os_error_text(errno));
  UniqueFd out_fd(out);
  auto discard = [&](std::string text, int err) {
    out_fd.reset();
    ::unlinkat(dir->get(), temp.c_str(), 0);
    return fail(std::move(text) + os_error_text(err));
  };
  if (const int err = copy_file_bytes(in_fd.get(), out_fd.get())) return discard("unable to stream uploaded bytes: ", err);
  if (::fsync(out_fd.get()) != 0) return discard("unable to sync uploaded file: ", errno);
  out_fd.reset();
  if (::renameat(dir->get(), temp.c_str(), dir->get(), name.c_str()) != 0)
    return discard("unable to atomically rename uploaded file: ", errno);
  if (const int err = sync_folder(dir->get())) return fail("unable to sync destination dir: " + os_error_text(err));
  return child_display(dest.resolved.current_path, name);
}

Result<std::size_t> read_at_into(int fd, std::uint64_t offset, std::span<std::uint8_t> out) {
  std::size_t got = 0;
  while (got < out.size()) {
    const ssize_t n = ::pread(fd, out.data() + got, out.size() - got, static_cast<off_t>(offset + got));
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os_error_text(errno));
    }
    got += static_cast<std::size_t>(n);
  }
  return got;
}

Result<OpenedFile> scoped_open_for_download(const ScopedHostPath& p) {
  constexpr std::string_view kNotFile = "target path is not a downloadable file";
  if (p.resolved.current_path == "/") return fail(std::string(kNotFile));
  // Non-blocking so that a pipe or device is never waited on; only regular files pass.
  auto fd = open_scoped(p, O_RDONLY | O_NONBLOCK);
  if (!fd) {
    if (fd.error() == EXDEV || fd.error() == ELOOP) return fail(std::string(kScopeChanged));
    return fail(std::string(kNotFile));
  }
  struct stat st{};
  if (::fstat(fd->get(), &st) != 0 || !S_ISREG(st.st_mode)) return fail(std::string(kNotFile));
  const int fl = ::fcntl(fd->get(), F_GETFL);
  if (fl >= 0) ::fcntl(fd->get(), F_SETFL, fl & ~O_NONBLOCK);
  std::string name = p.resolved.host_path.filename().native();
  if (name.empty() || !is_valid_utf8(name)) name = "download.bin";
  return OpenedFile{std::move(*fd), std::move(name), static_cast<std::uint64_t>(st.st_size)};
}

}  // namespace tavo::remote::server
