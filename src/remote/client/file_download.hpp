#pragma once
// Fetching a file from a target of the host: the host announces its name, size and
// SHA-256, then hands it out in chunks of at most 256 KiB, a few of which we ask for
// ahead of the one being written (a failure asks for nothing more). They go, in file
// order, into a hidden partial file beside the destination (".{name}.{transfer}.part"),
// and only a file whose digest matches is moved to its final name, so a failed download
// never touches an existing file of that name.
//
// The host's name is hostile: only its last component is used, with control characters,
// separators and colons made "_" and leading and trailing dots removed, so the file lands
// in the chosen folder and nowhere else. Files above 16 GiB are refused. A download that
// ends in any way after the host accepted it tells the host with "download_file_close";
// one whose caller stops waiting removes its partial file and tells the host too.
//
// The folder is written through its handle: the partial file is made there with
// O_CREAT|O_EXCL|O_NOFOLLOW and renamed within it, so a folder the caller opened safely
// (beneath a base, no links) stays the one written to. A folder may keep a same-named
// file: the download then takes the first free "name (1).ext", "name (2).ext", ... (the
// number goes before the last extension; a name without one gets " (n)" at its end).
//
// Errors: those of `call_rpc` unchanged; "unexpected DownloadFileInit reply: {}",
// "remote file exceeds 16 GiB safety limit", "cannot create local directory: {}",
// "unable to create local file {part}: {}", "unexpected DownloadFileChunk reply: {}",
// "invalid base64 in download chunk", "download stalled: empty chunk at offset {} of {}
// bytes", "local write failed: {}", "hashing failed: {}", "unable to read downloaded
// file: {}", "SHA-256 mismatch (expected {}, got {})", "unable to save {path}: {}".
// Errors of a folder's own opening follow "cannot create local directory: ".

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/result.hpp"
#include "base/unique_fd.hpp"
#include "remote/client/install_outcome.hpp"
#include "remote/client/trp_remote_client.hpp"

namespace tavo::remote::client {

inline constexpr std::uint64_t kDownloadSizeLimit = 17'179'869'184;  // 16 GiB
inline constexpr std::uint32_t kDownloadChunkBytes = 262'144;
/// Chunks asked for and not yet taken, at most: the link and the host stay busy while one is
/// written.
inline constexpr std::size_t kDownloadWindow = 8;
/// While a stream is watched, a chunk asks for about this long of what the download has
/// carried so far, within the least and kDownloadChunkBytes: on a slow link each reply then
/// stays short beside the live picture the host sends between them, on a fast one it is
/// the largest. While none is, the largest. The first chunks, before anything came, are
/// short either way: the person may be back on the stage at once.
inline constexpr std::chrono::milliseconds kDownloadChunkTime{125};
inline constexpr std::uint32_t kDownloadLeastChunkBytes = 16'384;
inline constexpr std::uint32_t kDownloadFirstChunkBytes = 65'536;
/// The chunks asked for ahead hold no more than this long of what the download has carried,
/// unless they are fewer than two: a picture watched again in the middle of a download (the
/// person back on the stage) waits behind no more than that of chunks asked for while none
/// was watched.
inline constexpr std::chrono::milliseconds kDownloadAheadTime{1000};
inline constexpr std::size_t kDownloadLeastAhead = 2;

/// The length of the next chunk to ask for, `received` bytes having come in `elapsed`, while
/// a stream is `watched` or not.
std::uint32_t download_chunk_length(std::uint64_t received, std::chrono::steady_clock::duration elapsed,
                                    bool watched = true);
/// Whether a chunk of `length` may be asked for now, with `ahead` bytes in `chunks` chunks
/// asked for and not yet taken, `received` bytes having come in `elapsed`.
bool download_may_ask(std::uint64_t ahead, std::size_t chunks, std::uint32_t length, std::uint64_t received,
                      std::chrono::steady_clock::duration elapsed);

struct DownloadResult {
  std::string path;  // the saved file, as UTF-8 text
  std::uint64_t size = 0;
};

/// The local name of a download: `given` (trimmed) when not blank, else the host's
/// `announced` name; its last "/" component, cleaned as above; "download.bin" when
/// nothing usable is left.
std::string download_local_file_name(std::optional<std::string_view> given, std::string_view announced);

/// The folder a download is saved into, opened by the download once the host accepted it.
struct DownloadFolder {
  std::filesystem::path shown;  // the folder as the saved file's path shows it
  /// The folder's handle (O_PATH will do), made when missing; failure: the reason.
  std::function<Result<UniqueFd>()> open;
  bool keep_existing = false;  // a same-named file stays; the download takes a numbered name
  mode_t mode = 0666;          // of the saved file, before the process's umask
};

/// `dir`, made with its parents when missing; a same-named file is replaced.
DownloadFolder download_folder_at(std::filesystem::path dir);

/// The numbered name of copy `n` (1, 2, ...) of `name`: "report (2).pdf", "notes (1)".
std::string numbered_copy_name(std::string_view name, unsigned n);

/// Saves into `folder` under `file_name` (none: the host's name), cleaned.
asio::awaitable<Result<DownloadResult>> download_remote_file_into(TrpRemoteClient& client, std::string target_id,
                                                                 std::string remote_path, DownloadFolder folder,
                                                                 bool mcp_origin,
                                                                 std::optional<std::string> file_name = std::nullopt);

/// Saves into `local_dir` (created when missing) under the host's name, cleaned.
asio::awaitable<Result<DownloadResult>> download_remote_file_to_dir_with_origin(TrpRemoteClient& client,
                                                                               std::string target_id,
                                                                               std::string remote_path,
                                                                               std::filesystem::path local_dir,
                                                                               bool mcp_origin);
/// Saves to `local_path`: its folder ("." when it has none) and its name, cleaned.
asio::awaitable<Result<DownloadResult>> download_remote_file_to_path_with_origin(TrpRemoteClient& client,
                                                                                std::string target_id,
                                                                                std::string remote_path,
                                                                                std::filesystem::path local_path,
                                                                                bool mcp_origin);
asio::awaitable<Result<DownloadResult>> download_remote_file_to_dir(TrpRemoteClient& client, std::string target_id,
                                                                   std::string remote_path,
                                                                   std::filesystem::path local_dir);

/// The start of a host file, read into memory.
struct RemoteFileHead {
  std::string bytes;             // the first min(max_bytes, total_bytes) bytes
  std::uint64_t total_bytes = 0;  // the size the host announced
};

/// Reads the first `max_bytes` bytes of a host file: chunks are asked for no further than
/// that, and the transfer is closed (nothing is checked against the digest, which covers
/// the whole file). Errors: those of `call_rpc`, "unexpected DownloadFileInit reply: {}",
/// "unexpected DownloadFileChunk reply: {}", "invalid base64 in download chunk", "download
/// stalled: ...".
asio::awaitable<Result<RemoteFileHead>> read_remote_file_head(TrpRemoteClient& client, std::string target_id,
                                                             std::string remote_path, std::uint64_t max_bytes,
                                                             bool mcp_origin);

/// The body of the front-end's "pull a host file" command (the caller has looked the
/// session up and chosen the folder): "detail" is the saved file's path.
asio::awaitable<Result<RemoteInstallOutcome>> pull_remote_file_to_local_inner(TrpRemoteClient& client,
                                                                             std::string target_id,
                                                                             std::string remote_path,
                                                                             DownloadFolder folder);

}  // namespace tavo::remote::client
