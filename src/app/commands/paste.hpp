#pragma once
// Files sent to a connected host from this device: a local file pushed into a folder of
// the host, and an image the page holds (base64 text) staged as a file and pushed into a
// hidden folder of the host's Downloads, answered as the path a program there can open.
//
// A push reads only files of the folders this app gives the page: the browse folder
// (local_files.hpp) and the app's own staging folders (packages the page staged, pasted
// images). The file is opened once, beneath its folder and without following any link,
// and the upload reads that open file: a link swapped in after the check cannot lead the
// read anywhere else.
//
// Pasted images are staged in "staging/paste_tmp" of the data directory, a folder only
// this user can enter, each under a name no other paste holds at the same time (the file
// is created exclusively), and removed once its upload has ended.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/result.hpp"
#include "base/unique_fd.hpp"
#include "remote/client/install_outcome.hpp"

namespace tavo::remote::client {
class TrpRemoteClient;
}

namespace tavo::app {
class RemoteAppState;
}

namespace tavo::app::commands {

inline constexpr std::size_t kMaxPastedImageBytes = 25'165'824;
inline constexpr std::string_view kPasteHostDir = "/Downloads/TaVoShare/.tavo-paste";

/// The extension of `file_name`'s last component when it is png, jpg, jpeg, gif or webp in
/// any letter case (kept as written), else "png".
std::string pasted_image_extension(std::optional<std::string_view> file_name);

/// The folder pasted images are staged in.
std::filesystem::path paste_staging_dir(const std::filesystem::path& data_dir);

/// Decodes the image of `image_base64` into a new file "tavo-paste-{now_ms}.{extension}"
/// in the staging folder ("tavo-paste-{now_ms}-{n}.{extension}" while another paste holds
/// that name); its path. Errors: "invalid base64 image data", "pasted image must be
/// between 1 B and 24 MiB", "unable to stage pasted image: {system text}"; no file is
/// left after one.
Result<std::filesystem::path> stage_pasted_image(const std::filesystem::path& data_dir, std::string_view extension,
                                                 std::uint64_t now_ms, std::string_view image_base64);

/// Removes a staged image, and the staging folder once no other paste uses it.
void remove_staged_paste(const std::filesystem::path& staged);

/// The host's path of a pasted image in the host's own form: a path in "/Downloads/" as
/// "%USERPROFILE%\Downloads\..." on a Windows host, else "~/Downloads/..."; any other
/// path unchanged.
std::string host_paste_path(std::string_view remote_path, std::string_view host_platform);

/// `image_base64` is read, not copied (it may be tens of MiB): it must outlive the call.
boost::asio::awaitable<Result<std::string>> paste_image_to_remote_terminal_inner(
    std::shared_ptr<remote::client::TrpRemoteClient> client, std::filesystem::path data_dir, std::string target_id,
    std::optional<std::string> file_name, std::string_view image_base64);

/// The folders a push may read from: the browse folder, the staged uploads and the paste
/// staging folder of `data_dir`.
std::vector<std::filesystem::path> push_source_folders(const std::optional<std::filesystem::path>& browse_base,
                                                       const std::filesystem::path& data_dir);

/// The moments of a push at which another process may change what the file's name stands
/// for, for tests to act in: after the path was checked, right before the file is opened
/// beneath its folder; after the open, before any of its bytes is read. Empty: nothing.
struct PushSeams {
  std::function<void()> before_open;
  std::function<void()> after_open;
};

/// Opens the regular file `file` for reading when its path (made normal, not resolved)
/// lies inside one of `folders` (as given or in canonical form): beneath that folder, no
/// link followed. Errors: "PATH_TRAVERSAL_FORBIDDEN: ..." for a path outside the folders
/// or passing through a link, "unable to stat {path}: {error}" when it is missing,
/// "unable to open {path}: {error}", "unable to read {path}: not a regular file".
Result<UniqueFd> open_push_source(std::string_view file, std::span<const std::filesystem::path> folders,
                                  const PushSeams& seams = {});

/// Uploads `file_path` (confined as open_push_source says) into `dest_dir` on the host: the
/// bytes of the file it opened, whatever its name stands for afterwards.
boost::asio::awaitable<Result<remote::client::RemoteInstallOutcome>> push_local_file_to_remote_inner(
    std::shared_ptr<RemoteAppState> state, std::string host_id, std::string target_id, std::string file_path,
    std::optional<std::string> dest_dir, PushSeams seams = {});

}  // namespace tavo::app::commands
