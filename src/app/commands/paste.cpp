#include "app/commands/paste.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "app/commands/local_files.hpp"
#include "app/state/remote_app_state.hpp"
#include "base/atomic_file.hpp"
#include "base/time.hpp"
#include "base/unique_fd.hpp"
#include "base/utf8.hpp"
#include "json/read_error.hpp"
#include "remote/client/file_upload.hpp"
#include "remote/server/fs_scope_ops.hpp"
#include "remote/ws/base64.hpp"

namespace tavo::app::commands {

namespace fs = std::filesystem;
using remote::client::RemoteInstallOutcome;

namespace {

std::string stage_error(int err) {
  return "unable to stage pasted image: " + std::generic_category().message(err) + " (os error " +
         std::to_string(err) + ")";
}

// The staging folder, private to this user (made so when it was not).
Result<UniqueFd> open_staging_dir(const fs::path& dir) {
  std::error_code ignored;
  fs::create_directories(dir.parent_path(), ignored);
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return fail(stage_error(errno));
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) return fail(stage_error(errno));
  if (::fchmod(fd.get(), 0700) != 0) return fail(stage_error(errno));
  return fd;
}

// Decodes `image_base64` into `fd` a piece at a time, so the image never exists in memory
// as a whole next to its text. A bad character anywhere outranks the size bound, as when
// the whole text is decoded first.
Result<void> write_decoded_image(int fd, std::string_view image_base64) {
  constexpr std::size_t kPieceChars = 1 << 20;
  remote::ws::Base64Decoder decoder;
  std::vector<std::uint8_t> piece;
  piece.reserve(kPieceChars / 4 * 3 + 3);
  std::size_t total = 0;
  int write_error = 0;
  for (std::size_t at = 0; at < image_base64.size(); at += kPieceChars) {
    piece.clear();
    if (!decoder.feed(image_base64.substr(at, kPieceChars), piece)) return fail("invalid base64 image data");
    total += piece.size();
    if (total <= kMaxPastedImageBytes && write_error == 0) write_error = write_all(fd, piece);
  }
  if (total == 0 || total > kMaxPastedImageBytes) return fail("pasted image must be between 1 B and 24 MiB");
  if (write_error != 0) return fail(stage_error(write_error));
  return {};
}

std::string os_error(int err) { return std::system_category().message(err); }

// `path` relative to `folder` when it lies strictly inside it (both made normal).
std::optional<fs::path> inside(const fs::path& path, const fs::path& folder) {
  const fs::path rel = path.lexically_relative(folder.lexically_normal());
  if (rel.empty() || rel == "." || *rel.begin() == "..") return std::nullopt;
  return rel;
}

std::string staged_name(std::uint64_t now_ms, unsigned n, std::string_view extension) {
  std::string name = "tavo-paste-" + std::to_string(now_ms);
  if (n > 0) name += "-" + std::to_string(n);
  name += '.';
  name += extension;
  return name;
}

}  // namespace

std::string pasted_image_extension(std::optional<std::string_view> file_name) {
  if (!file_name) return "png";
  std::string_view name = *file_name;
  if (const auto slash = name.find_last_of('/'); slash != std::string_view::npos) name.remove_prefix(slash + 1);
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return "png";
  const std::string_view ext = name.substr(dot + 1);
  for (std::string_view known : {"png", "jpg", "jpeg", "gif", "webp"}) {
    if (ascii_iequals(ext, known)) return std::string(ext);
  }
  return "png";
}

fs::path paste_staging_dir(const fs::path& data_dir) { return data_dir / "staging" / "paste_tmp"; }

Result<fs::path> stage_pasted_image(const fs::path& data_dir, std::string_view extension, std::uint64_t now_ms,
                                    std::string_view image_base64) {
  const fs::path dir = paste_staging_dir(data_dir);
  // Another paste may remove the emptied folder between our opening and our creating.
  for (int attempt = 0; attempt < 3; ++attempt) {
    TRY(UniqueFd dir_fd, open_staging_dir(dir));
    for (unsigned n = 0; n < 1000; ++n) {
      const std::string name = staged_name(now_ms, n, extension);
      UniqueFd fd(::openat(dir_fd.get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
      if (fd.get() < 0) {
        if (errno == EEXIST) continue;
        if (errno == ENOENT) break;
        return fail(stage_error(errno));
      }
      if (auto written = write_decoded_image(fd.get(), image_base64); !written) {
        ::unlinkat(dir_fd.get(), name.c_str(), 0);
        return fail(std::move(written.error()));
      }
      return dir / name;
    }
  }
  return fail(stage_error(EEXIST));
}

void remove_staged_paste(const fs::path& staged) {
  ::unlink(staged.c_str());
  // Fails while another paste is staged there, which then removes it.
  ::rmdir(staged.parent_path().c_str());
}

std::string host_paste_path(std::string_view remote_path, std::string_view host_platform) {
  if (!remote_path.starts_with("/Downloads/")) return std::string(remote_path);
  if (ascii_lower(host_platform).find("win") != std::string::npos) {
    std::string out = "%USERPROFILE%";
    for (char c : remote_path) out += c == '/' ? '\\' : c;
    return out;
  }
  return "~" + std::string(remote_path);
}

std::vector<fs::path> push_source_folders(const std::optional<fs::path>& browse_base, const fs::path& data_dir) {
  std::vector<fs::path> out;
  if (browse_base) out.push_back(*browse_base);
  out.push_back(data_dir / kUploadsDir);
  out.push_back(paste_staging_dir(data_dir));
  return out;
}

Result<UniqueFd> open_push_source(std::string_view file, std::span<const fs::path> folders, const PushSeams& seams) {
  const std::string shown(file);
  if (file.find('\0') != std::string_view::npos)
    return fail(kPathTraversalCode, json::quoted_debug(file) + " holds a NUL byte");
  const fs::path wanted = fs::path(shown).lexically_normal();
  for (const fs::path& folder : folders) {
    std::error_code ec;
    const fs::path canonical = fs::canonical(folder, ec);
    std::optional<fs::path> rel = inside(wanted, folder);
    if (!rel && !ec) rel = inside(wanted, canonical);
    if (!rel) continue;
    // The folder itself is the app's own choice; only what lies below it is confined.
    const UniqueFd dir(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!dir.valid()) return fail("unable to stat " + shown + ": " + os_error(errno));
    if (seams.before_open) seams.before_open();
    auto opened = remote::server::open_beneath(dir.get(), *rel, O_RDONLY | O_NONBLOCK | O_NOCTTY);
    if (!opened) {
      const int err = opened.error();
      if (err == ELOOP || err == EXDEV)
        return fail(kPathTraversalCode,
                    json::quoted_debug(file) + " passes through a link, which a push does not follow");
      if (err == ENOENT || err == ENOTDIR) return fail("unable to stat " + shown + ": " + os_error(err));
      return fail("unable to open " + shown + ": " + os_error(err));
    }
    struct stat st {};
    if (::fstat(opened->get(), &st) != 0) return fail("unable to stat " + shown + ": " + os_error(errno));
    if (!S_ISREG(st.st_mode)) return fail("unable to read " + shown + ": not a regular file");
    return std::move(*opened);
  }
  return fail(kPathTraversalCode,
              json::quoted_debug(file) + " lies outside the browse folder and the app's staging folders");
}

boost::asio::awaitable<Result<std::string>> paste_image_to_remote_terminal_inner(
    std::shared_ptr<remote::client::TrpRemoteClient> client, fs::path data_dir, std::string target_id,
    std::optional<std::string> file_name, std::string_view image_base64) {
  const std::string extension =
      pasted_image_extension(file_name ? std::optional<std::string_view>(*file_name) : std::nullopt);
  TRY_CO(auto staged, stage_pasted_image(data_dir, extension, static_cast<std::uint64_t>(now_epoch_ms()),
                                         image_base64));
  auto pushed = co_await remote::client::upload_and_push_file_to(*client, std::move(target_id), staged,
                                                                 std::string(kPasteHostDir));
  remove_staged_paste(staged);
  if (!pushed) co_return fail(std::move(pushed.error()));
  co_return host_paste_path(pushed->first, client->host_platform());
}

boost::asio::awaitable<Result<RemoteInstallOutcome>> push_local_file_to_remote_inner(
    std::shared_ptr<RemoteAppState> state, std::string host_id, std::string target_id, std::string file_path,
    std::optional<std::string> dest_dir, PushSeams seams) {
  TRY_CO(auto client, get_client(*state, host_id));
  auto base = resolve_local_browse_dir(std::nullopt, state->data_dir);
  const auto folders = push_source_folders(base ? std::optional<fs::path>(std::move(*base)) : std::nullopt,
                                           state->data_dir);
  TRY_CO(UniqueFd file, open_push_source(file_path, folders, seams));
  if (seams.after_open) seams.after_open();
  TRY_CO(auto pushed, co_await remote::client::upload_and_push_opened_file_to(*client, std::move(target_id),
                                                                              fs::path(std::move(file_path)),
                                                                              std::move(file), std::move(dest_dir)));
  co_return RemoteInstallOutcome{std::nullopt, std::move(pushed.first), pushed.second};
}

}  // namespace tavo::app::commands
