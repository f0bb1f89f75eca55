#pragma once
// Sending a local file to a target of the host: its size and SHA-256 go first (the host
// may already hold it: an instant deduplication hit, and nothing more moves), then chunks
// in base64 in file order, then a commit whose status the host reports. A chunk holds about
// kUploadChunkTime of what the host answered lately (the first ones, before any answer,
// and those on a slow link kUploadLeastChunkBytes; on a fast link up to kUploadChunkBytes,
// where many small chunks would cost their fixed costs many times over), and as many are
// unanswered as hold what the host answered in the last kUploadWindowTime (at least
// kUploadLeastWindow, at most kUploadWindow). So the chunks waiting on the controller's side
// are about what the link carries in that time, and the controller's acknowledgements,
// key-frame requests and input, which leave on the same connection, never wait long behind
// one. A file push stores the file in a folder of the host; a package upload has the host
// install it. Nothing is retried, and an upload that fails part-way leaves the host to drop
// what it staged.
//
// Errors: "unable to stat {path}: {error}", "hashing task failed: {}", "unable to read
// {path}: {error}", "unexpected UploadPackageInit reply: {}", "unable to open {path}:
// {error}", "chunk read failed: {}", "unexpected commit reply: {}", those of `call_rpc`
// unchanged, and the host's "detail" text when the commit's status is neither
// "succeeded" nor "user_confirm_required".

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "base/result.hpp"
#include "base/unique_fd.hpp"
#include "remote/client/install_outcome.hpp"
#include "remote/client/trp_remote_client.hpp"

namespace tavo::remote::client {

/// A chunk's length: its least (and the first ones'), its most, and how long of what the
/// host answered lately it holds between them.
inline constexpr std::size_t kUploadLeastChunkBytes = 32'768;
inline constexpr std::size_t kUploadChunkBytes = 1'048'576;
inline constexpr std::chrono::milliseconds kUploadChunkTime{125};
/// Chunks sent ahead of the host's answers, the least and the most: the link stays busy
/// while the host writes.
inline constexpr std::size_t kUploadLeastWindow = 2;
inline constexpr std::size_t kUploadWindow = 64;
/// The window holds what the host answered in this long lately.
inline constexpr std::chrono::milliseconds kUploadWindowTime{750};

/// The length of the next chunk, the host having answered `answered` bytes over the last
/// `span`.
std::size_t upload_chunk_length(std::uint64_t answered, std::chrono::steady_clock::duration span);
/// Whether a chunk of `length` may leave now, with `unanswered` bytes in `chunks` chunks
/// sent and not yet answered, the host having answered `answered` bytes over the last `span`.
bool upload_may_send(std::uint64_t unanswered, std::size_t chunks, std::size_t length, std::uint64_t answered,
                     std::chrono::steady_clock::duration span);

struct UploadRequest {
  std::optional<std::string> transfer_kind;  // "file" for a push; none for a package
  std::optional<std::string> dest_dir;       // passed to the host unchanged
  std::optional<std::string> file_name;      // trimmed; blank: the local file's name
  std::filesystem::path local_path;
  std::string target_id;
  bool auto_launch = false;
  bool mcp_origin = false;
};

struct UploadOutcome {
  std::string detail;                       // the host's commit detail
  std::optional<std::string> package_name;  // what the host installed
  bool instant_dedup_hit = false;
};

/// The common procedure.
asio::awaitable<Result<UploadOutcome>> upload_chunked_internal(TrpRemoteClient& client, UploadRequest request);

/// The same for a file the caller has opened: read at offsets from 0 to its end (its own
/// position is left alone), so what is sent is that file whatever its path names
/// meanwhile. `request.local_path` only names it, in texts and for the host.
asio::awaitable<Result<UploadOutcome>> upload_chunked_from_fd(TrpRemoteClient& client, UploadRequest request,
                                                              UniqueFd file);

/// A file push: the host's detail (where it put the file) and the deduplication flag.
asio::awaitable<Result<std::pair<std::string, bool>>> upload_and_push_file_as_with_origin(
    TrpRemoteClient& client, std::string target_id, std::filesystem::path local_path,
    std::optional<std::string> dest_dir, std::optional<std::string> file_name, bool mcp_origin);
asio::awaitable<Result<std::pair<std::string, bool>>> upload_and_push_file_as(
    TrpRemoteClient& client, std::string target_id, std::filesystem::path local_path,
    std::optional<std::string> dest_dir, std::optional<std::string> file_name);
asio::awaitable<Result<std::pair<std::string, bool>>> upload_and_push_file_to(TrpRemoteClient& client,
                                                                            std::string target_id,
                                                                            std::filesystem::path local_path,
                                                                            std::optional<std::string> dest_dir);

/// A file push of a file the caller has opened; `local_path` names it.
asio::awaitable<Result<std::pair<std::string, bool>>> upload_and_push_opened_file_to(
    TrpRemoteClient& client, std::string target_id, std::filesystem::path local_path, UniqueFd file,
    std::optional<std::string> dest_dir);

/// A package upload, installed (and launched when asked) by the host.
asio::awaitable<Result<UploadOutcome>> upload_and_install_package(TrpRemoteClient& client, std::string target_id,
                                                                 std::filesystem::path package_path,
                                                                 bool auto_launch);

/// The body of the front-end's "install a local package on the host" command (the
/// caller has looked the session up).
asio::awaitable<Result<RemoteInstallOutcome>> install_local_package_to_remote_inner(
    TrpRemoteClient& client, std::string target_id, std::filesystem::path package_path, bool auto_launch);

}  // namespace tavo::remote::client
