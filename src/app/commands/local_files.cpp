#include "app/commands/local_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json/array.hpp>
#include <boost/json/value.hpp>

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "app/commands/answers.hpp"
#include "app/state/pending_hand_over.hpp"
#include "base/atomic_file.hpp"
#include "base/unique_fd.hpp"
#include "base/utf8.hpp"

namespace tavo::app::commands {
namespace {

namespace fs = std::filesystem;

bool ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

std::string sanitised_upload_id(std::string_view id) {
  std::string out;
  for (const char c : id)
    if (ascii_alnum(c) || c == '-' || c == '_') out += c;
  return out;
}

// The last component only, so no name can leave the upload's folder; each character that
// is not plainly safe in a file name (a non-ASCII one counted once) becomes "_".
std::string sanitised_file_name(std::string_view given) {
  const std::string last = fs::path(given).filename().string();
  if (last.empty() || last == "." || last == ".." || !is_valid_utf8(last)) return std::string(kDefaultPackageFileName);
  std::string out;
  for (const char c : last) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x80)
      out += ascii_alnum(c) || c == '.' || c == '-' || c == '_' ? c : '_';
    else if ((b & 0xC0) != 0x80)
      out += '_';  // the lead byte stands for the whole character
  }
  return out;
}

// One folder level, private to this user; an existing folder is taken as it is, a link
// in its place is not followed.
Result<void> make_private_dir(const fs::path& dir) {
  if (::mkdir(dir.c_str(), 0700) == 0) return {};
  const int err = errno;
  std::error_code ec;
  if (err == EEXIST && fs::is_directory(fs::symlink_status(dir, ec))) return {};
  return fail(local_os_error(err));
}

CommandResult stage_local_package_chunk_body(const CommandCall& call) {
  TRY(const fs::path staged,
      stage_local_package_chunk(call.owners.data_dir(), call.args.text(0), call.args.text(1),
                                call.args.get<std::vector<std::uint8_t>>(2), call.args.boolean(3)));
  return boost::json::value(to_valid_utf8(staged.string()));
}

CommandResult take_pending_package_paths(const CommandCall& call) {
  const auto paths = call.owners.pending_hand_over().take_package_paths();
  return boost::json::value(boost::json::array(paths.begin(), paths.end()));
}

CommandResult take_pending_launch_uri(const CommandCall& call) {
  const auto link = call.owners.pending_hand_over().take_launch_uri();
  if (!link) return boost::json::value(nullptr);
  return record_value(*link);
}

// The link text as it came; the page shows it and reads it only when the user asks.
CommandResult take_pending_qr_login_uri(const CommandCall& call) {
  const auto link = call.owners.pending_hand_over().take_qr_login_uri();
  if (!link) return boost::json::value(nullptr);
  return boost::json::value(*link);
}

constexpr SyncBodyEntry kLocalFileBodies[] = {
    {"stage_local_package_chunk", &stage_local_package_chunk_body},
    {"take_pending_package_paths", &take_pending_package_paths},
    {"take_pending_launch_uri", &take_pending_launch_uri},
    {"take_pending_qr_login_uri", &take_pending_qr_login_uri},
};

}  // namespace

Result<fs::path> stage_local_package_chunk(const fs::path& data_dir, std::string_view upload_id,
                                           std::string_view file_name, std::span<const std::uint8_t> chunk,
                                           bool reset) {
  const std::string id = sanitised_upload_id(upload_id);
  if (id.empty()) return fail("invalid upload_id");
  const fs::path uploads = data_dir / kUploadsDir;
  const fs::path folder = uploads / id;
  std::error_code ec;
  fs::create_directories(data_dir, ec);
  if (ec) return fail(local_os_error(ec.value()));
  TRY_VOID(make_private_dir(uploads));
  TRY_VOID(make_private_dir(folder));

  const fs::path file = folder / sanitised_file_name(file_name);
  const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | (reset ? O_TRUNC : O_APPEND);
  const UniqueFd fd(::open(file.c_str(), flags, 0600));
  if (!fd.valid()) return fail(local_os_error(errno));
  if (const int err = write_all(fd.get(), chunk)) return fail(local_os_error(err));
  return file;
}

bool remove_staged_upload(const fs::path& data_dir, const fs::path& staged) {
  std::error_code ec;
  const fs::path root = fs::canonical(data_dir / kUploadsDir, ec);
  if (ec) return false;
  const fs::path target = fs::weakly_canonical(staged, ec);
  if (ec) return false;
  const fs::path rel = target.lexically_relative(root);
  if (rel.empty() || *rel.begin() == ".." || *rel.begin() == ".") return false;
  return fs::remove_all(root / *rel.begin(), ec) > 0 && !ec;
}

void clear_staged_uploads(const fs::path& data_dir) {
  std::error_code ec;
  fs::remove_all(data_dir / kUploadsDir, ec);
}

std::span<const SyncBodyEntry> local_file_bodies() { return kLocalFileBodies; }

}  // namespace tavo::app::commands
