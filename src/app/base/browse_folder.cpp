#include "app/base/browse_folder.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "base/utf8.hpp"
#include "json/read_error.hpp"
#include "remote/server/fs_scope_ops.hpp"

namespace tavo::app {
namespace {

namespace fs = std::filesystem;

// Whether `path` is `root` or lies below it; both already canonical.
bool lies_within(const fs::path& path, const fs::path& root) {
  const fs::path rel = path.lexically_relative(root);
  return !rel.empty() && *rel.begin() != "..";
}

// Each missing folder of `dir` made private to this user; failures are left to whoever
// uses the folder next.
void make_private_dirs(const fs::path& dir) {
  fs::path at;
  for (const auto& piece : dir) {
    at /= piece;
    ::mkdir(at.c_str(), 0700);
  }
}

fs::path browse_base(const std::optional<fs::path>& home, const fs::path& data_dir) {
  std::error_code ec;
  if (home) {
    const fs::path docs = *home / "Documents";
    make_private_dirs(docs / "Downloads");
    if (fs::is_directory(docs, ec)) return docs;
  }
  // Not checked: the caller's own listing or writing reports a folder that is not there.
  const fs::path docs = data_dir / "Documents";
  make_private_dirs(docs / "Downloads");
  return docs;
}

fs::path folder_or_base(const fs::path& base, std::string_view name) {
  std::error_code ec;
  return fs::is_directory(base / name, ec) ? base / name : base;
}

// `text` (not blank) inside `base`: followed through every link, then checked.
Result<BrowseFolder> confine_to_base(std::string_view text, const fs::path& base) {
  // The system cuts a path at a NUL, so what would be checked is not what would be used.
  if (text.find('\0') != std::string_view::npos)
    return fail(kPathTraversalCode, json::quoted_debug(text) + " holds a NUL byte");
  std::error_code ec;
  const fs::path root = fs::weakly_canonical(base, ec);
  if (ec) return fail(kPathTraversalCode, "the browse folder of " + json::quoted_debug(text) + " cannot be resolved");
  // Links are followed before the check, so a link inside the base cannot lead out of it.
  const fs::path resolved = fs::weakly_canonical(base / fs::path(text), ec);
  if (ec) return fail(kPathTraversalCode, json::quoted_debug(text) + " cannot be resolved");
  if (!lies_within(resolved, root))
    return fail(kPathTraversalCode, json::quoted_debug(text) + " lies outside the browse folder");
  fs::path below = resolved.lexically_relative(root);
  if (below == ".") below.clear();
  return BrowseFolder{resolved, root, std::move(below)};
}

BrowseFolder named_or_base(const fs::path& base, std::string_view name) {
  const fs::path folder = folder_or_base(base, name);
  return BrowseFolder{folder, base, folder == base ? fs::path() : fs::path(name)};
}

std::optional<fs::path> home_folder() {
  if (const char* h = std::getenv("HOME"); h != nullptr && *h != '\0') return fs::path(h);
  return std::nullopt;
}

}  // namespace

std::string local_os_error(int err) {
  return std::generic_category().message(err) + " (os error " + std::to_string(err) + ")";
}

Result<BrowseFolder> locate_local_browse_dir_from(std::optional<std::string_view> dir, const std::optional<fs::path>& home,
                                                  const fs::path& data_dir) {
  const fs::path base = browse_base(home, data_dir);
  const std::string_view text = dir ? trim_white_space(*dir) : std::string_view{};
  if (text.empty() || text == "@home") return BrowseFolder{base, base, {}};
  if (text == "@downloads") return named_or_base(base, "Downloads");
  if (text == "@desktop") return named_or_base(base, "Desktop");
  return confine_to_base(text, base);
}

Result<BrowseFolder> locate_local_browse_dir(std::optional<std::string_view> dir, const fs::path& data_dir) {
  return locate_local_browse_dir_from(dir, home_folder(), data_dir);
}

Result<fs::path> resolve_local_browse_dir_from(std::optional<std::string_view> dir, const std::optional<fs::path>& home,
                                               const fs::path& data_dir) {
  TRY(BrowseFolder folder, locate_local_browse_dir_from(dir, home, data_dir));
  return std::move(folder.path);
}

Result<fs::path> resolve_local_browse_dir(std::optional<std::string_view> dir, const fs::path& data_dir) {
  return resolve_local_browse_dir_from(dir, home_folder(), data_dir);
}

Result<BrowseFolder> locate_local_path(std::string_view text, const fs::path& data_dir) {
  return confine_to_base(text, browse_base(home_folder(), data_dir));
}

Result<BrowseFolder> locate_local_entry(std::string_view text, const fs::path& data_dir) {
  const fs::path given = fs::path(text).lexically_normal();
  const fs::path name = given.has_filename() ? given.filename() : given.parent_path().filename();
  if (text.find('\0') != std::string_view::npos || name.empty() || name == "." || name == "..")
    return locate_local_path(text, data_dir);  // no name of its own: nothing a link could stand for
  const fs::path folder_text = given.has_filename() ? given.parent_path() : given.parent_path().parent_path();
  TRY(BrowseFolder folder, locate_local_path(folder_text.empty() ? "." : folder_text.native(), data_dir));
  return BrowseFolder{folder.path / name, std::move(folder.base), folder.below / name};
}

std::expected<UniqueFd, int> open_browse_folder(const BrowseFolder& folder, int flags, bool create) {
  // The base is where the user keeps documents, wherever a link of theirs puts it.
  UniqueFd base(::open(folder.base.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!base.valid()) return std::unexpected(errno);
  if (create) {
    auto made = remote::server::create_dirs_beneath(base.get(), folder.below, 0700);
    if (!made || (flags & O_PATH) != 0) return made;
    return remote::server::open_beneath(made->get(), fs::path(), flags | O_DIRECTORY);
  }
  return remote::server::open_beneath(base.get(), folder.below, flags);
}

std::string browse_open_error(int err, const fs::path& shown) {
  if (err == EXDEV || err == ELOOP) {
    return std::string(kPathTraversalCode) + ": " + json::quoted_debug(to_utf8_lossy(shown.string())) +
           " changed while it was opened (a link beneath the browse folder)";
  }
  return local_os_error(err);
}

}  // namespace tavo::app
