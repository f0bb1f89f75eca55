// The file requests of a host session: the four path requests and downloads.

#include "remote/server/downloads.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "base/file_digest.hpp"
#include "base/runtime.hpp"
#include "base/use_nothrow.hpp"
#include "remote/server/fs_scope_ops.hpp"
#include "remote/server/path_protect.hpp"
#include "remote/server/request_arms.hpp"
#include "remote/server/upload_rules.hpp"
#include "remote/ws/base64.hpp"

namespace tavo::remote::server {
namespace {

namespace fs = std::filesystem;
using boost::asio::awaitable;

// What preparing a download found: the open file, its size and hash.
struct Prepared {
  StagedDownload staged;
  std::shared_ptr<UniqueFd> file;
  std::uint64_t total_bytes = 0;
  std::string sha256;
};

Result<Prepared> prepare_download(FileService& files, const std::string& target, const std::string& path) {
  TRY(auto staged, files.stage_remote_file_for_download(target, path));
  std::error_code ec;
  auto discard = [&] {
    if (staged.remove_after) fs::remove(staged.local_path, ec);
  };
  std::shared_ptr<UniqueFd> file = staged.opened;
  if (!file || !file->valid()) {
    // Opened once: every chunk reads this very file, whatever later happens to the path.
    const int fd = ::open(staged.local_path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
      const int err = errno;
      discard();
      return fail("unable to stat remote file: " + os_error_text(err));
    }
    file = std::make_shared<UniqueFd>(fd);
  }
  struct stat st{};
  if (::fstat(file->get(), &st) != 0) {
    const int err = errno;
    discard();
    return fail("unable to stat remote file: " + os_error_text(err));
  }
  if (!S_ISREG(st.st_mode)) {
    discard();
    return fail("unable to stat remote file: not a regular file");
  }
  auto hashed = sha256_fd_hex(file->get());
  if (!hashed) {
    discard();
    return fail("unable to hash remote file: " + hashed.error());
  }
  return Prepared{std::move(staged), std::move(file), static_cast<std::uint64_t>(st.st_size), std::move(*hashed)};
}

}  // namespace

// How long a chunk asked before its download's answer waits for that answer.
constexpr std::chrono::minutes kEarlyChunkWait{10};

// The tail of a numbered chunk reply is at most this long (transfer ids are at most 64
// plain characters).
constexpr std::size_t kReplyTailRoom = 256;

struct ChunkRead {
  std::string text;  // the numbered reply's head, then the chunk's base64, room for the tail
  bool eof = false;
};

using ChunkChannel = boost::asio::experimental::concurrent_channel<void(boost::system::error_code, Result<ChunkRead>)>;

struct DownloadReadAhead {
  std::uint64_t offset = 0;
  std::size_t wanted = 0;
  std::shared_ptr<ChunkChannel> ready;
};

namespace {

Result<ChunkRead> read_chunk(int fd, std::uint64_t offset, std::size_t wanted, std::uint64_t total,
                             ReplyTextStore& store) {
  // One read buffer per pool thread: a chunk faults in no fresh pages.
  thread_local std::vector<std::uint8_t> bytes;
  bytes.resize(wanted);
  auto got = read_at_into(fd, offset, bytes);
  if (!got) return fail("read failed: " + got.error());
  const std::span<const std::uint8_t> read(bytes.data(), *got);
  const std::uint64_t end = offset > UINT64_MAX - read.size() ? UINT64_MAX : offset + read.size();
  // Encoded straight into the reply, in the storage of one sent before: the text leaves as
  // it is, with its tail appended.
  ChunkRead out{store.take()};
  const std::string_view head = msg::kDownloadChunkReplyHead;
  const std::size_t encoded = ws::base64_encoded_size(read.size());
  out.text.reserve(head.size() + encoded + kReplyTailRoom);
  out.text.resize_and_overwrite(head.size() + encoded, [&](char* p, std::size_t n) {
    std::memcpy(p, head.data(), head.size());
    ws::base64_encode_to(read, p + head.size());
    return n;
  });
  out.eof = read.empty() || end >= total;
  return out;
}

// Starts reading a chunk of `d` on the blocking pool, into one of its kept reply texts; the
// outcome lands in the returned channel.
std::shared_ptr<DownloadReadAhead> start_read(const boost::asio::any_io_executor& strand, InFlightDownload& d,
                                              std::uint64_t offset, std::size_t wanted) {
  if (!d.replies) d.replies = std::make_shared<ReplyTextStore>();
  auto ahead = std::make_shared<DownloadReadAhead>(offset, wanted, std::make_shared<ChunkChannel>(strand, 1));
  auto job = [ready = ahead->ready, file = d.file, store = d.replies, offset, wanted, total = d.total_bytes] {
    Result<ChunkRead> r = fail(std::string("blocking task failed"));
    try {
      r = read_chunk(file->get(), offset, wanted, total, *store);
    } catch (const std::exception& e) {
      r = fail(std::string(e.what()));
    }
    (void)ready->try_send(boost::system::error_code{}, std::move(r));
  };
  if (Runtime* rt = Runtime::current()) {
    boost::asio::post(rt->blocking_pool(), std::move(job));
  } else {
    job();
  }
  return ahead;
}

// One of the four path requests: the blocking operation, the reply.
template <class Op, class Reply>
awaitable<Replies> path_request(std::string_view default_code, Op op, Reply reply) {
  auto done = co_await blocking_task(std::move(op));
  if (!done) co_return one(error_of("internal", done.error()));
  if (!*done) co_return one(coded_error(done->error(), default_code));
  co_return one(reply(std::move(**done)));
}

// The rest of a download's init once its file is hashed, on the session's strand: the
// download opens and its answer goes out, unless the session ended or the controller
// closed the transfer meanwhile. Chunk requests that came early go on after the answer.
awaitable<void> finish_download_init(std::shared_ptr<SessionDownloads> downloads, std::shared_ptr<ControlQueue> control,
                                     std::optional<std::uint64_t> req_id, std::string transfer_id,
                                     std::shared_ptr<FileService> files, std::string target, std::string path) {
  auto work = [files = std::move(files), t = std::move(target), p = std::move(path)] {
    return prepare_download(*files, t, p);
  };
  auto done = co_await blocking_task(std::move(work));
  std::vector<std::shared_ptr<Waker>> early;
  bool wanted = false;
  if (auto node = downloads->preparing.extract(transfer_id); !node.empty()) {
    early = std::move(node.mapped());
    wanted = !downloads->ended;
  }
  if (done && *done && !wanted) {
    std::error_code ec;
    if ((*done)->staged.remove_after) fs::remove((*done)->staged.local_path, ec);
  }
  if (wanted) {
    if (!done) {
      queue_message(*control, error_of("internal", done.error()), req_id);
    } else if (!*done) {
      queue_message(*control, coded_error(done->error(), "download_init_failed"), req_id);
    } else {
      Prepared& p = **done;
      // A replaced entry's temporary copy goes with it: nothing else would ever delete it.
      if (auto old = downloads->open.find(transfer_id); old != downloads->open.end() && old->second.remove_after &&
                                                          old->second.path != p.staged.local_path) {
        std::error_code ec;
        fs::remove(old->second.path, ec);
      }
      const msg::evt::DownloadReady ready{transfer_id, p.staged.file_name, p.total_bytes, p.sha256};
      downloads->open.insert_or_assign(transfer_id, InFlightDownload{p.staged.local_path, p.total_bytes,
                                                                     p.staged.remove_after, std::move(p.file)});
      queue_message(*control, ready, req_id);
    }
  }
  for (const auto& w : early) w->poke();
}

awaitable<Replies> download_init(const OperationCtx& ctx, const FileServices& services,
                                 const std::shared_ptr<SessionDownloads>& downloads,
                                 const msg::req::DownloadFileInit& r) {
  services.controllers->on_controller_activity(ctx.session.session_id, "file_download", r.remote_path);
  if (!is_safe_upload_id(r.transfer_id))
    co_return one(error_of("bad_transfer_id", "transfer_id contains disallowed characters"));
  if (downloads->open.size() + downloads->preparing.size() >= kMaxSessionDownloads)
    co_return one(error_of("too_many_downloads", "maximum concurrent downloads reached"));
  if (!downloads->preparing.try_emplace(r.transfer_id).second)
    co_return one(error_of("download_init_failed", "a download with this transfer_id is being prepared"));
  auto task = finish_download_init(downloads, ctx.session.control, ctx.req_id, r.transfer_id, services.files,
                                   r.target_id, r.remote_path);
  boost::asio::co_spawn(co_await boost::asio::this_coro::executor, std::move(task), boost::asio::detached);
  co_return Replies{};
}

awaitable<Replies> download_chunk(const OperationCtx& ctx, SessionDownloads& downloads,
                                  const msg::req::DownloadFileChunk& r) {
  if (auto early = downloads.preparing.find(r.transfer_id); early != downloads.preparing.end()) {
    // Asked before the download's answer: it comes first, then this chunk.
    auto woken = Waker::create(co_await boost::asio::this_coro::executor);
    early->second.push_back(woken);
    const auto deadline = std::chrono::steady_clock::now() + kEarlyChunkWait;
    while (downloads.preparing.contains(r.transfer_id) && std::chrono::steady_clock::now() < deadline)
      co_await woken->wait_until(deadline);
  }
  auto it = downloads.open.find(r.transfer_id);
  if (it == downloads.open.end()) co_return one(error_of("unknown_download", "download session not found"));
  const std::size_t wanted = r.length == 0 ? 1 : std::min(r.length, kMaxDownloadChunkBytes);
  const auto strand = co_await boost::asio::this_coro::executor;
  InFlightDownload& d = it->second;
  std::shared_ptr<DownloadReadAhead> reading = std::move(d.ahead);
  if (!reading || reading->offset != r.offset || reading->wanted != wanted)
    reading = start_read(strand, d, r.offset, wanted);
  auto [ec, done] = co_await reading->ready->async_receive(use_nothrow);
  if (ec) co_return one(error_of("internal", ec.message()));
  if (!done) co_return one(error_of("download_chunk_failed", done.error()));
  // The download may have been closed while the chunk was read (the session ended).
  it = downloads.open.find(r.transfer_id);
  std::weak_ptr<ReplyTextStore> store;
  if (it != downloads.open.end()) {
    if (done->eof) {
      // The run of chunks is over: what it kept goes, as the texts still queued are sent.
      it->second.replies.reset();
    } else {
      store = it->second.replies;
      it->second.ahead = start_read(strand, it->second, r.offset + wanted, wanted);
    }
  }
  msg::evt::DownloadChunk chunk{r.transfer_id, r.offset, done->eof, {}};
  if (!ctx.req_id) {
    chunk.data_base64 = done->text.substr(msg::kDownloadChunkReplyHead.size());
    co_return one(std::move(chunk));
  }
  // The reply is queued here, as its text is already written; it takes the place the
  // session would have given it.
  msg::append_download_chunk_reply_tail(done->text, chunk, *ctx.req_id);
  ctx.session.control->push(
      ServerCtrlOutbound{ServerCtrlOutbound::JsonText{std::move(done->text), std::move(store)}, /*transfer=*/true});
  co_return Replies{};
}

}  // namespace

awaitable<Replies> serve_file_request(const OperationCtx& ctx, const FileServices& services,
                                      const std::shared_ptr<SessionDownloads>& downloads,
                                      msg::TrpRpcRequest& request) {
  using namespace msg::req;
  const std::shared_ptr<FileService> b = services.files;
  if (auto* r = std::get_if<ListFiles>(&request)) {
    auto op = [b, t = r->target_id, p = r->path] {
      return b->list_remote_files(t, p ? std::optional<std::string_view>(*p) : std::nullopt);
    };
    auto reply = [t = r->target_id](proto::records::RemoteFilesListing l) -> msg::TrpRpcMessage {
      return msg::evt::FilesList{t, std::move(l.current_path), std::move(l.parent_path), std::move(l.entries)};
    };
    auto replies = co_await path_request("list_files_failed", std::move(op), std::move(reply));
    co_return replies;
  }
  if (auto* r = std::get_if<CreateDir>(&request)) {
    auto op = [b, t = r->target_id, p = r->path]() -> Result<bool> {
      TRY_VOID(b->create_remote_dir(t, p));
      return true;
    };
    auto reply = [](bool) { return action_ok("create_dir", "created"); };
    auto replies = co_await path_request("create_dir_failed", std::move(op), std::move(reply));
    co_return replies;
  }
  if (auto* r = std::get_if<DeleteFile>(&request)) {
    auto op = [b, t = r->target_id, p = r->path]() -> Result<bool> {
      TRY_VOID(b->delete_remote_file(t, p));
      return true;
    };
    auto reply = [](bool) { return action_ok("delete_file", "deleted"); };
    auto replies = co_await path_request("delete_file_failed", std::move(op), std::move(reply));
    co_return replies;
  }
  if (auto* r = std::get_if<StatFile>(&request)) {
    auto op = [b, t = r->target_id, p = r->path] { return b->stat_remote_file(t, p); };
    auto reply = [t = r->target_id](std::optional<proto::records::RemoteFileEntry> e) -> msg::TrpRpcMessage {
      const bool exists = e.has_value();
      return msg::evt::FileStat{t, exists, std::move(e)};
    };
    auto replies = co_await path_request("stat_file_failed", std::move(op), std::move(reply));
    co_return replies;
  }
  if (auto* r = std::get_if<DownloadFileInit>(&request)) {
    auto replies = co_await download_init(ctx, services, downloads, *r);
    co_return replies;
  }
  if (auto* r = std::get_if<DownloadFileChunk>(&request)) {
    auto replies = co_await download_chunk(ctx, *downloads, *r);
    co_return replies;
  }
  auto& close = std::get<DownloadFileClose>(request);
  downloads->preparing.erase(close.transfer_id);
  if (auto node = downloads->open.extract(close.transfer_id); !node.empty() && node.mapped().remove_after) {
    std::error_code ec;
    fs::remove(node.mapped().path, ec);
  }
  co_return one(action_ok("download_close", close.transfer_id));
}

}  // namespace tavo::remote::server
