#include "remote/client/file_download.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <deque>
#include <system_error>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "base/crypto.hpp"
#include "base/hex.hpp"
#include "base/unique_fd.hpp"
#include "base/utf8.hpp"
#include "base/uuid.hpp"
#include "remote/client/call_window.hpp"
#include "remote/client/reply_match.hpp"
#include "remote/client/transfer_pace.hpp"
#include "remote/ws/base64.hpp"

namespace tavo::remote::client {

namespace fs = std::filesystem;
namespace pm = proto::messages;
using detail::call_expecting;
using detail::CallWindow;
using detail::expect_reply;

namespace {

constexpr std::string_view kFallbackName = "download.bin";
constexpr std::uint64_t kInitSecs = 60;
constexpr std::uint64_t kChunkSecs = 30;
constexpr std::uint64_t kCloseSecs = 5;

std::string os_error(int err) { return std::system_category().message(err); }

// The last "/" component of `candidate`, ignoring empty and "." components; none when
// there is none or it is "..".
std::optional<std::string_view> last_component(std::string_view candidate) {
  std::optional<std::string_view> last;
  std::size_t i = 0;
  while (i <= candidate.size()) {
    std::size_t end = candidate.find('/', i);
    if (end == std::string_view::npos) end = candidate.size();
    const std::string_view piece = candidate.substr(i, end - i);
    if (!piece.empty() && piece != ".") last = piece;
    i = end + 1;
  }
  if (last && *last == "..") return std::nullopt;
  return last;
}

asio::awaitable<void> send_close_request(std::shared_ptr<TrpRemoteClient> session, std::string transfer_id) {
  pm::TrpRpcRequest close = pm::req::DownloadFileClose{std::move(transfer_id)};
  (void)co_await session->call_rpc(std::move(close), kCloseSecs);
}

// What a download leaves behind: the partial file, and the host's open transfer. The
// normal path cleans up and sends the close request itself; a download abandoned by its
// caller (its frame destroyed, or unwound by a cancellation) is cleaned up here, the close
// request then going out as a task of its own.
struct DownloadCleanup {
  std::shared_ptr<TrpRemoteClient> session;
  asio::any_io_executor executor;
  std::string transfer_id;
  UniqueFd folder;
  UniqueFd file;
  std::optional<std::string> part;  // its name in `folder`
  bool close_pending = true;

  DownloadCleanup(std::shared_ptr<TrpRemoteClient> s, asio::any_io_executor ex, std::string id)
      : session(std::move(s)), executor(std::move(ex)), transfer_id(std::move(id)) {}
  DownloadCleanup(const DownloadCleanup&) = delete;
  DownloadCleanup& operator=(const DownloadCleanup&) = delete;

  void remove_part() {
    file.reset();
    if (!part) return;
    ::unlinkat(folder.get(), part->c_str(), 0);
    part.reset();
  }
  ~DownloadCleanup() {
    remove_part();
    if (!close_pending || !session->is_connected()) return;
    try {
      asio::co_spawn(executor, send_close_request(session, transfer_id), asio::detached);
    } catch (...) {
      // Nothing more can be done for a transfer whose runtime is going away.
    }
  }
};

Result<void> write_all(int fd, std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("local write failed: " + os_error(errno));
    }
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

// Enough numbered copies for any folder a person keeps; past it the folder is not theirs.
constexpr unsigned kMaxCopies = 10'000;

// Renames `part` to `name` in `dir` only when no file has that name: renameat2 where the
// file system offers it, else a link under the new name (which never replaces either)
// and the partial name removed. 0, or the errno.
int rename_no_replace(int dir, const std::string& part, const std::string& name) {
  if (::renameat2(dir, part.c_str(), dir, name.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return errno;
  if (::linkat(dir, part.c_str(), dir, name.c_str(), 0) != 0) return errno;
  ::unlinkat(dir, part.c_str(), 0);
  return 0;
}

// Moves the partial file to its final name (or the first free numbered copy of it when
// the folder keeps existing files); the name taken.
Result<std::string> place_part(const DownloadFolder& folder, int dir, const std::string& part, const std::string& name) {
  if (!folder.keep_existing) {
    if (::renameat(dir, part.c_str(), dir, name.c_str()) == 0) return name;
    return fail("unable to save " + (folder.shown / name).string() + ": " + os_error(errno));
  }
  for (unsigned n = 0; n <= kMaxCopies; ++n) {
    std::string candidate = n == 0 ? name : numbered_copy_name(name, n);
    const int err = rename_no_replace(dir, part, candidate);
    if (err == 0) return candidate;
    if (err != EEXIST) return fail("unable to save " + (folder.shown / candidate).string() + ": " + os_error(err));
  }
  return fail("unable to save " + (folder.shown / name).string() + ": " + os_error(EEXIST));
}

asio::awaitable<Result<pm::evt::DownloadReady>> announce_download(TrpRemoteClient& client, const std::string& transfer_id,
                                                                 std::string target_id, std::string remote_path,
                                                                 bool mcp_origin) {
  pm::TrpRpcRequest init = pm::req::DownloadFileInit{transfer_id, std::move(target_id), std::move(remote_path), mcp_origin};
  co_return co_await call_expecting<pm::evt::DownloadReady>(client, std::move(init), kInitSecs,
                                                            "unexpected DownloadFileInit reply: ");
}

asio::awaitable<void> close_download(TrpRemoteClient& client, DownloadCleanup& cleanup) {
  pm::TrpRpcRequest close = pm::req::DownloadFileClose{cleanup.transfer_id};
  (void)co_await client.call_rpc(std::move(close), kCloseSecs);
  cleanup.close_pending = false;
}

// Steps from the size check to the rename; leaves `cleanup.part` set on failure.
asio::awaitable<Result<DownloadResult>> fetch_into(TrpRemoteClient& client, const pm::evt::DownloadReady& ready,
                                                   const DownloadFolder& folder, std::optional<std::string> given_name,
                                                   DownloadCleanup& cleanup) {
  if (ready.total_bytes > kDownloadSizeLimit) co_return fail("remote file exceeds 16 GiB safety limit");
  std::optional<std::string_view> given;
  if (given_name) given = *given_name;
  const std::string name = download_local_file_name(given, ready.file_name);

  auto opened = folder.open ? folder.open() : Result<UniqueFd>(fail("no folder to save into"));
  if (!opened) co_return fail("cannot create local directory: " + opened.error());
  cleanup.folder = std::move(*opened);
  const std::string part = "." + name + "." + cleanup.transfer_id + ".part";
  cleanup.file.reset(::openat(cleanup.folder.get(), part.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW,
                              folder.mode));
  if (!cleanup.file.valid())
    co_return fail("unable to create local file " + (folder.shown / part).string() + ": " + os_error(errno));
  cleanup.part = part;

  std::uint64_t received = 0;
  // Up to kDownloadWindow chunks are asked for ahead, so the link and the host stay busy
  // while a chunk is written; the answers come in the order asked and are written in turn,
  // so the hash of what was written is taken as it is written. The decoded chunk's storage
  // is reused. A failure asks for nothing more; the answers still under way are dropped.
  Sha256 written;
  ByteBuffer bytes;
  CallWindow window(client, co_await asio::this_coro::executor, kChunkSecs);
  std::deque<std::uint32_t> lengths;  // of the chunks asked for and not yet taken
  std::uint64_t asked = 0;            // where the next chunk to ask for starts
  const auto started = std::chrono::steady_clock::now();
  while (received < ready.total_bytes) {
    for (;;) {
      // Beside a watched stream the host sends the picture between chunks: each stays short.
      const auto elapsed = std::chrono::steady_clock::now() - started;
      const std::uint32_t most = download_chunk_length(received, elapsed, client.is_stream_subscribed());
      const std::uint64_t ahead = asked > received ? asked - received : 0;
      if (asked >= ready.total_bytes || !download_may_ask(ahead, window.size(), most, received, elapsed)) break;
      const auto length = static_cast<std::uint32_t>(std::min<std::uint64_t>(ready.total_bytes - asked, most));
      window.send(pm::req::DownloadFileChunk{cleanup.transfer_id, asked, length});
      lengths.push_back(length);
      asked += length;
    }
    const std::uint32_t length = lengths.front();
    lengths.pop_front();
    TRY_CO(auto chunk, expect_reply<pm::evt::DownloadChunk>(co_await window.settle_oldest(),
                                                            "unexpected DownloadFileChunk reply: "));
    if (!ws::base64_decode_into(chunk.data_base64, bytes)) co_return fail("invalid base64 in download chunk");
    // An empty chunk before the announced end would be asked for again and again.
    if (bytes.empty()) {
      co_return fail("download stalled: empty chunk at offset " + std::to_string(received) + " of " +
                     std::to_string(ready.total_bytes) + " bytes");
    }
    TRY_CO_VOID(write_all(cleanup.file.get(), bytes));
    written.update(bytes);
    received = received > UINT64_MAX - bytes.size() ? UINT64_MAX : received + bytes.size();
    if (chunk.eof) break;
    if (bytes.size() != length) {
      // The host gave other than was asked for: the chunks asked for after this one no
      // longer start where this one ends. They are let go, and asking goes on from here.
      co_await window.drain();
      lengths.clear();
      asked = received;
    }
  }

  cleanup.file.reset();
  const std::string digest = hex_encode(written.finish());
  if (digest != ready.sha256) {
    co_return fail("SHA-256 mismatch (expected " + ready.sha256 + ", got " + digest + ")");
  }
  TRY_CO(const std::string saved, place_part(folder, cleanup.folder.get(), part, name));
  cleanup.part.reset();
  co_return DownloadResult{to_utf8_lossy((folder.shown / saved).string()), ready.total_bytes};
}

asio::awaitable<Result<DownloadResult>> download_remote_file_unboxed(TrpRemoteClient& client, std::string target_id,
                                                                     std::string remote_path, DownloadFolder folder,
                                                                     std::optional<std::string> given_name,
                                                                     bool mcp_origin) {
  std::string transfer_id = uuid_hyphenated(random_uuid_v4());
  TRY_CO(auto ready, co_await announce_download(client, transfer_id, std::move(target_id), std::move(remote_path),
                                                mcp_origin));
  DownloadCleanup cleanup(client.shared_from_this(), co_await asio::this_coro::executor, transfer_id);
  auto result = co_await fetch_into(client, ready, folder, std::move(given_name), cleanup);
  cleanup.remove_part();  // nothing is left after a rename
  co_await close_download(client, cleanup);
  co_return result;
}

}  // namespace

namespace {
constexpr TransferPace kDownloadPace{kDownloadChunkTime, kDownloadLeastChunkBytes, kDownloadChunkBytes,
                                     kDownloadAheadTime, kDownloadLeastAhead, kDownloadWindow};
}  // namespace

std::uint32_t download_chunk_length(std::uint64_t received, std::chrono::steady_clock::duration elapsed,
                                    bool watched) {
  if (received == 0 || elapsed <= std::chrono::steady_clock::duration::zero()) return kDownloadFirstChunkBytes;
  if (!watched) return kDownloadChunkBytes;
  return static_cast<std::uint32_t>(paced_chunk_length(kDownloadPace, received, elapsed));
}

bool download_may_ask(std::uint64_t ahead, std::size_t chunks, std::uint32_t length, std::uint64_t received,
                      std::chrono::steady_clock::duration elapsed) {
  return paced_may_go_ahead(kDownloadPace, ahead, chunks, length, received, elapsed);
}

std::string download_local_file_name(std::optional<std::string_view> given, std::string_view announced) {
  std::string_view candidate = announced;
  if (given && !trim_white_space(*given).empty()) candidate = trim_white_space(*given);
  const auto last = last_component(candidate);
  if (!last) return std::string(kFallbackName);
  const std::string valid = to_utf8_lossy(*last);
  std::string cleaned;
  cleaned.reserve(valid.size());
  for (std::size_t i = 0; i < valid.size(); ++i) {
    const auto c = static_cast<unsigned char>(valid[i]);
    const bool c1_control =
        c == 0xC2 && i + 1 < valid.size() && static_cast<unsigned char>(valid[i + 1]) >= 0x80 &&
        static_cast<unsigned char>(valid[i + 1]) <= 0x9F;  // U+0080..U+009F
    if (c < 0x20 || c == 0x7F || c == '/' || c == ':' || c == '\\' || c1_control) {
      cleaned += '_';
      if (c1_control) ++i;
    } else {
      cleaned += static_cast<char>(c);
    }
  }
  std::string_view t = trim_white_space(cleaned);
  while (!t.empty() && t.front() == '.') t.remove_prefix(1);
  while (!t.empty() && t.back() == '.') t.remove_suffix(1);
  if (t.empty()) return std::string(kFallbackName);
  return std::string(t);
}

DownloadFolder download_folder_at(fs::path dir) {
  DownloadFolder folder;
  folder.shown = dir;
  folder.open = [dir]() -> Result<UniqueFd> {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return fail(ec.message());
    UniqueFd fd(::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!fd.valid()) return fail(os_error(errno));
    return fd;
  };
  return folder;
}

std::string numbered_copy_name(std::string_view name, unsigned n) {
  const std::size_t dot = name.rfind('.');
  const std::size_t cut = dot == std::string_view::npos || dot == 0 ? name.size() : dot;
  return std::string(name.substr(0, cut)) + " (" + std::to_string(n) + ")" + std::string(name.substr(cut));
}

asio::awaitable<Result<DownloadResult>> download_remote_file_into(TrpRemoteClient& client, std::string target_id,
                                                                 std::string remote_path, DownloadFolder folder,
                                                                 bool mcp_origin, std::optional<std::string> file_name) {
  co_return co_await download_remote_file_unboxed(client, std::move(target_id), std::move(remote_path),
                                                  std::move(folder), std::move(file_name), mcp_origin);
}

asio::awaitable<Result<RemoteFileHead>> read_remote_file_head(TrpRemoteClient& client, std::string target_id,
                                                             std::string remote_path, std::uint64_t max_bytes,
                                                             bool mcp_origin) {
  std::string transfer_id = uuid_hyphenated(random_uuid_v4());
  TRY_CO(auto ready, co_await announce_download(client, transfer_id, std::move(target_id), std::move(remote_path),
                                                mcp_origin));
  DownloadCleanup cleanup(client.shared_from_this(), co_await asio::this_coro::executor, transfer_id);
  const std::uint64_t wanted = std::min(max_bytes, ready.total_bytes);
  RemoteFileHead head;
  head.total_bytes = ready.total_bytes;
  head.bytes.reserve(static_cast<std::size_t>(wanted));
  ByteBuffer bytes;
  Result<void> read;
  while (head.bytes.size() < wanted) {
    const auto length = static_cast<std::uint32_t>(std::min<std::uint64_t>(wanted - head.bytes.size(), kDownloadChunkBytes));
    pm::TrpRpcRequest ask = pm::req::DownloadFileChunk{cleanup.transfer_id, head.bytes.size(), length};
    auto chunk = co_await call_expecting<pm::evt::DownloadChunk>(client, std::move(ask), kChunkSecs,
                                                                 "unexpected DownloadFileChunk reply: ");
    if (!chunk) {
      read = std::unexpected(std::move(chunk.error()));
      break;
    }
    if (!ws::base64_decode_into(chunk->data_base64, bytes)) {
      read = fail("invalid base64 in download chunk");
      break;
    }
    if (bytes.empty()) {
      read = fail("download stalled: empty chunk at offset " + std::to_string(head.bytes.size()) + " of " +
                  std::to_string(ready.total_bytes) + " bytes");
      break;
    }
    // A host that hands out more than was asked for gets no more of our memory for it.
    const std::size_t take = std::min<std::size_t>(bytes.size(), static_cast<std::size_t>(wanted - head.bytes.size()));
    head.bytes.append(reinterpret_cast<const char*>(bytes.data()), take);
    if (chunk->eof) break;
  }
  co_await close_download(client, cleanup);
  if (!read) co_return std::unexpected(std::move(read.error()));
  co_return head;
}

asio::awaitable<Result<DownloadResult>> download_remote_file_to_dir_with_origin(TrpRemoteClient& client,
                                                                               std::string target_id,
                                                                               std::string remote_path,
                                                                               fs::path local_dir, bool mcp_origin) {
  co_return co_await download_remote_file_into(client, std::move(target_id), std::move(remote_path),
                                               download_folder_at(std::move(local_dir)), mcp_origin);
}

asio::awaitable<Result<DownloadResult>> download_remote_file_to_path_with_origin(TrpRemoteClient& client,
                                                                                std::string target_id,
                                                                                std::string remote_path,
                                                                                fs::path local_path, bool mcp_origin) {
  fs::path dir = local_path.parent_path();
  if (dir.empty()) dir = ".";
  std::optional<std::string> name;
  const std::string last = local_path.filename().string();
  if (!last.empty() && is_valid_utf8(last)) name = last;
  co_return co_await download_remote_file_unboxed(client, std::move(target_id), std::move(remote_path),
                                                  download_folder_at(std::move(dir)), std::move(name), mcp_origin);
}

asio::awaitable<Result<DownloadResult>> download_remote_file_to_dir(TrpRemoteClient& client, std::string target_id,
                                                                   std::string remote_path, fs::path local_dir) {
  co_return co_await download_remote_file_to_dir_with_origin(client, std::move(target_id), std::move(remote_path),
                                                             std::move(local_dir), false);
}

asio::awaitable<Result<RemoteInstallOutcome>> pull_remote_file_to_local_inner(TrpRemoteClient& client,
                                                                             std::string target_id,
                                                                             std::string remote_path,
                                                                             DownloadFolder folder) {
  TRY_CO(auto saved, co_await download_remote_file_into(client, std::move(target_id), std::move(remote_path),
                                                       std::move(folder), false));
  RemoteInstallOutcome out;
  out.detail = std::move(saved.path);
  co_return out;
}

}  // namespace tavo::remote::client
