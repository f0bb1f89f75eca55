// The upload requests of a host session.

#include "remote/server/uploads.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <atomic>
#include <deque>
#include <expected>
#include <functional>
#include <future>
#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "base/atomic_file.hpp"
#include "base/byte_buffer.hpp"
#include "base/crypto.hpp"
#include "base/hex.hpp"
#include "base/file_digest.hpp"
#include "base/runtime.hpp"
#include "base/unique_fd.hpp"
#include "base/use_nothrow.hpp"
#include "base/waker.hpp"
#include "remote/server/fs_scope_ops.hpp"
#include "remote/server/path_protect.hpp"
#include "remote/server/request_arms.hpp"
#include "remote/server/upload_rules.hpp"
#include "remote/ws/base64.hpp"

namespace tavo::remote::server {

namespace fs = std::filesystem;
using boost::asio::awaitable;

fs::path upload_part_path(const fs::path& staging_dir, std::string_view token, std::string_view upload_id,
                          std::string_view extension) {
  return staging_dir / fmt::format("part-{}-{}.{}", token, upload_id, extension);
}

namespace {

std::string new_staging_token() {
  auto bytes = random_array<8>();
  if (bytes) return hex_encode(*bytes);
  static std::atomic<std::uint64_t> fallback{0};
  return fmt::format("s{}-{}", ::getpid(), fallback.fetch_add(1));
}

}  // namespace

// Jobs run one at a time, in the order given, on a pool's threads. It keeps only the pool's
// executor and no service object of the pool, so a session that ends after its runtime may
// still let go of it.
class SerialLane {
 public:
  explicit SerialLane(boost::asio::thread_pool::executor_type pool) : pool_(pool) {}

  void post(std::move_only_function<void()> job) {
    {
      std::lock_guard lock(state_->lock);
      state_->jobs.push_back(std::move(job));
      if (state_->running) return;
      state_->running = true;
    }
    boost::asio::post(pool_, [state = state_] { drain(*state); });
  }

 private:
  struct State {
    std::mutex lock;
    std::deque<std::move_only_function<void()>> jobs;  // a few chunks and a commit at most
    bool running = false;
  };

  static void drain(State& state) {
    for (;;) {
      std::move_only_function<void()> job;
      {
        std::lock_guard lock(state.lock);
        if (state.jobs.empty()) {
          state.running = false;
          return;
        }
        job = std::move(state.jobs.front());
        state.jobs.pop_front();
      }
      job();
    }
  }

  boost::asio::thread_pool::executor_type pool_;
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// The bytes of one upload, worked on by its lane: jobs on the blocking pool that run one at
// a time in the order the session gave them, so chunks land in the file (and the hash sees
// them) in the order the controller sent them, while the session goes on reading.
struct UploadSink {
  UniqueFd fd;
  Sha256 hash;                      // of bytes [0, hashed_to) as written
  std::uint64_t hashed_to = 0;
  bool hash_usable = true;          // false once a chunk rewrote hashed bytes
  ByteBuffer bytes;  // the decoded chunk; reused, so no chunk faults in fresh pages or clears them
  // None without a runtime: jobs then run when given.
  std::optional<SerialLane> lane;
  // On the session's strand only: the chunks given to the lane and not yet answered, and
  // the end acknowledged so far.
  std::size_t queued = 0;
  std::uint64_t received = 0;
};

namespace {

using ChunkOutcome = std::expected<std::uint64_t, msg::TrpRpcMessage>;

Result<void> write_all_at(int fd, std::uint64_t offset, std::span<const std::uint8_t> bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::pwrite(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os_error_text(errno));
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

// Starts `work` on the encode pool (work for the processor, to run beside a wait for the
// disk); without a runtime it runs when its future is waited for.
template <class Fn>
std::future<void> beside(Fn work) {
  Runtime* rt = Runtime::current();
  if (!rt) return std::async(std::launch::deferred, std::move(work));
  std::packaged_task<void()> task(std::move(work));
  std::future<void> done = task.get_future();
  boost::asio::post(rt->encode_pool(), std::move(task));
  return done;
}

template <class T>
using LaneOutcome = boost::asio::experimental::concurrent_channel<void(boost::system::error_code, Result<T>)>;

// Starts `work` on the upload's lane, after everything given to it before; its value (or
// the text of what it threw) lands in the returned channel, whose waiter resumes on `strand`.
template <class Fn>
auto start_on_lane(UploadSink& sink, const boost::asio::any_io_executor& strand, Fn work) {
  using T = std::invoke_result_t<Fn>;
  auto out = std::make_shared<LaneOutcome<T>>(strand, 1);
  auto job = [out, work = std::move(work)]() mutable {
    Result<T> r = fail(std::string("blocking task failed"));
    try {
      r = Result<T>(std::in_place, work());
    } catch (const std::exception& e) {
      r = fail(std::string(e.what()));
    } catch (...) {
    }
    (void)out->try_send(boost::system::error_code{}, std::move(r));
  };
  if (sink.lane) {
    sink.lane->post(std::move(job));
  } else {
    job();
  }
  return out;
}

// Decodes, bounds and writes one chunk (blocking): the end of its bytes, or the reply that
// refuses it. Bytes that continue the hashed prefix are hashed here, while they are at hand.
ChunkOutcome take_chunk(UploadSink& sink, std::uint64_t total, std::uint64_t offset, std::string_view text) {
  if (!ws::base64_decode_into(text, sink.bytes))
    return std::unexpected(error_of("bad_base64", "invalid chunk base64"));
  const std::span<const std::uint8_t> bytes(sink.bytes);
  const std::uint64_t end = offset > UINT64_MAX - bytes.size() ? UINT64_MAX : offset + bytes.size();
  if (end > total || bytes.size() > kMaxUploadChunkBytes)
    return std::unexpected(error_of("quota_exceeded", "upload chunk offset/size exceeds declared package length"));
  if (offset < sink.hashed_to) sink.hash_usable = false;
  // The bytes are hashed beside their write (on the encode pool: it is work for the
  // processor), as both only read them; the chunk is done when both are.
  std::future<void> hashed;
  if (sink.hash_usable && offset == sink.hashed_to) {
    hashed = beside([&sink, bytes] { sink.hash.update(bytes); });
    sink.hashed_to = end;
  }
  auto written = write_all_at(sink.fd.get(), offset, bytes);
  if (hashed.valid()) hashed.wait();
  if (!written) {
    sink.hash_usable = false;  // what was hashed may not be what the file holds
    return std::unexpected(error_of("io_error", "chunk write failed: " + written.error()));
  }
  // Start writing the bytes back now, so the commit's sync has little left to wait for.
  if (!bytes.empty()) ::sync_file_range(sink.fd.get(), static_cast<off_t>(offset), static_cast<off_t>(bytes.size()),
                                        SYNC_FILE_RANGE_WRITE);
  return end;
}

// The SHA-256 of the staged bytes: the one taken while they arrived when it covers the whole
// file, else read back from the file.
Result<std::string> staged_sha256(UploadSink& sink, std::uint64_t total) {
  if (sink.hash_usable && sink.hashed_to == total) return hex_encode(sink.hash.finish());
  return sha256_fd_hex(sink.fd.get());
}

// Whether the cache's entry `entry` stands for this upload: opened without following a
// link (a link put in its place is no entry), a private (0600) regular file of ours of the
// declared size, and its bytes, copied into the upload's own file and hashed on the way,
// those of the declared digest. Only such a candidate is read at all. What is placed is the
// copy checked here, never the entry, which may change again. Otherwise the upload's file
// is left empty for the chunks, and this upload's entry takes the name once verified.
bool take_staged_copy(UploadSink& sink, const fs::path& entry, std::uint64_t size, std::string_view sha256) {
  constexpr std::size_t kPiece = 1 << 20;
  const auto start_over = [&sink] {
    (void)::ftruncate(sink.fd.get(), 0);
    sink.hash = Sha256();
    sink.hashed_to = 0;
    sink.hash_usable = true;
    return false;
  };
  // Non-blocking, so that a pipe put in its place is never waited on.
  const UniqueFd in(::open(entry.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!in.valid()) return false;
  struct stat st{};
  if (::fstat(in.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() ||
      (st.st_mode & 07777) != 0600 || static_cast<std::uint64_t>(st.st_size) != size)
    return false;
  sink.bytes.resize(kPiece);
  std::uint64_t copied = 0;
  for (;;) {
    const auto got = read_at_into(in.get(), copied, std::span(sink.bytes.data(), kPiece));
    if (!got) return start_over();
    if (*got == 0) break;
    const std::span<const std::uint8_t> piece(sink.bytes.data(), *got);
    if (copied + piece.size() > size || !write_all_at(sink.fd.get(), copied, piece)) return start_over();
    sink.hash.update(piece);
    copied += piece.size();
  }
  if (copied != size || hex_encode(sink.hash.finish()) != sha256) return start_over();
  sink.hashed_to = size;
  sink.hash_usable = false;  // finished: the commit takes the copy as verified here
  return true;
}

// The verified content kept under its hash for instant re-uploads, written beside it
// first so the name never shows part of it. A cache: a failure only costs the next upload.
void keep_staged_copy(const fs::path& part, const fs::path& keep) {
  const UniqueFd in(::open(part.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!in.valid()) return;
  const fs::path temp = keep.parent_path() / ("." + keep.filename().native() + ".tmp." + random_uuid_hex());
  UniqueFd out(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!out.valid()) return;
  const bool copied = copy_file_bytes(in.get(), out.get()) == 0;
  out.reset();
  if (!copied || ::rename(temp.c_str(), keep.c_str()) != 0) ::unlink(temp.c_str());
}

// The cache's copy made while the part file is synced: the copy is work for the processor
// (on the encode pool), the sync a wait for the disk, so the commit waits for the longer of
// the two instead of both; the placing's own sync then finds the bytes already written.
void keep_staged_copy_while_syncing(const fs::path& part, const fs::path& keep, int part_fd) {
  std::future<void> copied = beside([&part, &keep] { keep_staged_copy(part, keep); });
  (void)::fsync(part_fd);
  copied.wait();
}

struct CommitOutcome {
  std::optional<std::string> package_name;
  std::string status;
  std::string detail;
};

// Verifies the staged bytes and hands the file to the backend (blocking).
CommitOutcome commit_upload(IdentityService& identity, TargetService& targets, const InFlightUpload& up) {
  std::error_code ec;
  auto failed = [](std::string detail) { return CommitOutcome{std::nullopt, "failed", std::move(detail)}; };
  const bool generic = is_generic_file_transfer(up.transfer_kind);
  const fs::path staging = identity.staging_dir();
  // An instant re-upload's file is the cache's bytes, copied and checked at its start.
  if (!up.instant_dedup_hit) {
    const Result<std::string> hashed = staged_sha256(*up.sink, up.total_bytes);
    if (!hashed) {
      fs::remove(up.part_path, ec);
      return failed(fmt::format("unable to read staged package {}", up.file_name));
    }
    if (*hashed != up.sha256) {
      fs::remove(up.part_path, ec);
      return failed(fmt::format("SHA-256 mismatch (expected {}, got {})", up.sha256, *hashed));
    }
  }
  if (generic) {
    // The verified part file itself takes its place (renamed, not copied). The cache keeps
    // a copy of its own, made first and only of a file the cache would not drop at once:
    // a second name of the placed file would take that file's mode (the data directory's
    // files are private) and its later changes, seen by no check once the placed name is
    // gone. No entry at all where the copy cannot be made (a full disk): the cache only
    // saves a later upload. An instant re-upload came from the entry, which holds its bytes.
    if (!up.instant_dedup_hit && up.total_bytes <= kGenericStagingCacheBytes)
      keep_staged_copy_while_syncing(up.part_path, up.final_path, up.sink->fd.get());
    auto placed = targets.move_staged_file_to(
        up.target_id, up.part_path, up.file_name,
        up.dest_dir ? std::optional<std::string_view>(*up.dest_dir) : std::nullopt);
    fs::remove(up.part_path, ec);
    if (!placed && !up.instant_dedup_hit) fs::remove(up.final_path, ec);
    prune_generic_file_staging_cache(staging, up.final_path);
    return placed ? CommitOutcome{std::nullopt, "succeeded", *placed} : failed(placed.error());
  }
  // A verified file that cannot take its place is a failure, not a silent success.
  if (::rename(up.part_path.c_str(), up.final_path.c_str()) != 0) {
    const int err = errno;
    fs::remove(up.part_path, ec);
    return failed("unable to stage verified upload: " + os_error_text(err));
  }
  auto installed = targets.install_staged_package(up.target_id, up.final_path, up.auto_launch);
  if (!installed) return failed(installed.error());
  return CommitOutcome{installed->package_name, "succeeded", installed->status};
}

msg::TrpRpcMessage commit_status(std::string upload_id, std::string target_id, Result<CommitOutcome> done) {
  CommitOutcome outcome = done ? std::move(*done) : CommitOutcome{std::nullopt, "failed", done.error()};
  return msg::evt::InstallStatus{std::move(upload_id), std::move(target_id), std::move(outcome.package_name),
                                 std::move(outcome.status), std::move(outcome.detail)};
}

// A commit (or its refusal) answered once `work` ran: an upload with chunks runs it on its
// lane, after every chunk given before it, so the answer also follows theirs.
template <class Fn>
awaitable<void> commit_task(std::shared_ptr<UploadSink> sink, std::shared_ptr<EventQueue> events,
                            std::optional<std::uint64_t> req_id, Fn work) {
  Result<msg::TrpRpcMessage> done = fail(std::string("no commit"));
  if (sink) {
    auto lane = start_on_lane(*sink, co_await boost::asio::this_coro::executor, std::move(work));
    auto [ec, r] = co_await lane->async_receive(use_nothrow);
    done = ec ? fail(ec.message()) : std::move(r);
  } else {
    done = co_await blocking_task(std::move(work));
  }
  if (done) send_one_later(*events, req_id, std::move(*done));
}

awaitable<Replies> upload_init(const OperationCtx& ctx, const UploadServices& services, SessionUploads& uploads,
                               const msg::req::UploadPackageInit& r) {
  if (!is_safe_upload_id(r.upload_id))
    co_return one(error_of("bad_upload_id", "upload_id contains disallowed characters"));
  if (uploads.in_flight.size() >= kMaxSessionUploads)
    co_return one(error_of("too_many_uploads", "maximum concurrent uploads reached"));
  const fs::path staging = services.identity->staging_dir();
  make_private_folder(staging);
  std::error_code ec;
  const bool generic = is_generic_file_transfer(r.transfer_kind);
  const std::string_view label = generic ? "file_upload" : "apk_install";
  services.controllers->on_controller_activity(ctx.session.session_id, label, r.file_name);
  const std::string ext = staging_extension(r.file_name, generic);
  const auto sha = normalize_sha256(r.sha256);
  if (!sha) co_return one(error_of("bad_sha256", "sha256 must be 64 hex characters"));
  if (r.total_bytes > ctx.cfg.max_upload_bytes)
    co_return one(error_of("quota_exceeded", fmt::format("upload of {} bytes exceeds the host limit of {} bytes",
                                                         r.total_bytes, ctx.cfg.max_upload_bytes)));
  InFlightUpload up;
  up.target_id = r.target_id;
  up.file_name = r.file_name;
  up.sha256 = *sha;
  up.transfer_kind = normalize_transfer_kind(r.transfer_kind);
  up.final_path = staging / fmt::format("{}.{}", *sha, ext);
  // A staging file of its own for every upload: an id used again while the commit of its
  // last upload still runs must not share that upload's file.
  up.part_path = upload_part_path(staging, new_staging_token(), r.upload_id, ext);
  up.dest_dir = r.dest_dir;
  up.total_bytes = r.total_bytes;
  up.auto_launch = r.auto_launch;
  up.mcp_origin = r.mcp_origin;
  // The disk must hold the declared size, or the upload would fill it for nothing (an
  // instant re-upload copies the cache's bytes as much as chunks would write them).
  struct statvfs vfs{};
  if (::statvfs(staging.c_str(), &vfs) == 0 &&
      static_cast<unsigned __int128>(vfs.f_bavail) * vfs.f_frsize < r.total_bytes)
    co_return one(error_of("quota_exceeded", "not enough free space on the host for this upload"));
  fs::remove(up.part_path, ec);
  // Read back too: the commit hashes the file itself when the chunks came out of order.
  UniqueFd fd(::open(up.part_path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.valid()) co_return one(error_of("io_error", "cannot create staging file: " + os_error_text(errno)));
  up.sink = std::make_shared<UploadSink>();
  up.sink->fd = std::move(fd);
  if (Runtime* rt = Runtime::current()) up.sink->lane.emplace(rt->blocking_pool().get_executor());
  // The cache's entry is read on the upload's lane, off the session's strand.
  auto checked = start_on_lane(*up.sink, co_await boost::asio::this_coro::executor,
                               [sink = up.sink, entry = up.final_path, total = up.total_bytes, digest = up.sha256] {
                                 return take_staged_copy(*sink, entry, total, digest);
                               });
  auto [lane_ec, taken] = co_await checked->async_receive(use_nothrow);
  up.instant_dedup_hit = !lane_ec && taken && *taken;
  const bool hit = up.instant_dedup_hit;
  if (auto earlier = uploads.in_flight.find(r.upload_id); earlier != uploads.in_flight.end())
    fs::remove(earlier->second.part_path, ec);
  uploads.in_flight.insert_or_assign(r.upload_id, std::move(up));
  co_return one(msg::evt::UploadReady{r.upload_id, hit});
}

// Chunks given to an upload's lane and not yet answered: enough to keep the disk and the
// processors busy while the session reads the next request, few enough that an upload
// holds only a few chunks' text.
constexpr std::size_t kChunksAhead = 3;
// A lane that takes no chunk for this long has a disk that does not answer.
constexpr std::chrono::seconds kLaneRoomWait{60};

// The answer to one chunk, once its lane has taken it.
awaitable<void> answer_chunk(std::shared_ptr<LaneOutcome<ChunkOutcome>> lane, std::shared_ptr<UploadSink> sink,
                             std::weak_ptr<Waker> room, std::shared_ptr<ControlQueue> control,
                             std::optional<std::uint64_t> req_id, std::string upload_id) {
  auto [ec, done] = co_await lane->async_receive(use_nothrow);
  --sink->queued;
  if (auto waiting = room.lock()) waiting->poke();
  msg::TrpRpcMessage reply = msg::evt::UploadAck{upload_id, 0};
  if (ec) {
    reply = error_of("internal", ec.message());
  } else if (!done) {
    reply = error_of("internal", done.error());
  } else if (!*done) {
    reply = std::move(done->error());
  } else {
    sink->received = std::max(sink->received, **done);
    reply = msg::evt::UploadAck{std::move(upload_id), sink->received};
  }
  (void)queue_message(*control, reply, req_id);
}

// The chunk's bytes are decoded, written and hashed on the upload's lane, off the session's
// strand, which goes on to the next request once the lane has room; the answer follows when
// the lane is done with the chunk.
awaitable<Replies> upload_chunk(const OperationCtx& ctx, SessionUploads& uploads, msg::req::UploadPackageChunk& r) {
  auto it = uploads.in_flight.find(r.upload_id);
  if (it == uploads.in_flight.end()) co_return one(error_of("unknown_upload", "upload session not found"));
  if (it->second.instant_dedup_hit) co_return one(msg::evt::UploadAck{r.upload_id, it->second.total_bytes});
  const std::shared_ptr<UploadSink> sink = it->second.sink;
  const std::uint64_t total = it->second.total_bytes;
  const auto strand = co_await boost::asio::this_coro::executor;
  if (!uploads.lane_room) uploads.lane_room = Waker::create(strand);
  const std::shared_ptr<Waker> room = uploads.lane_room;
  // Nothing else of the session runs meanwhile: requests are served one at a time.
  const auto deadline = std::chrono::steady_clock::now() + kLaneRoomWait;
  while (sink->queued >= kChunksAhead && std::chrono::steady_clock::now() < deadline)
    co_await room->wait_until(deadline);
  if (sink->queued >= kChunksAhead)
    co_return one(error_of("io_error", "chunk write failed: the disk took no chunk for a minute"));
  ++sink->queued;
  auto lane = start_on_lane(*sink, strand, [sink, total, offset = r.offset, text = std::move(r.data_base64)] {
    return take_chunk(*sink, total, offset, text);
  });
  boost::asio::co_spawn(strand, answer_chunk(std::move(lane), sink, room, ctx.session.control, ctx.req_id, r.upload_id),
                        boost::asio::detached);
  co_return Replies{};
}

}  // namespace

awaitable<Replies> serve_upload_request(const OperationCtx& ctx, const UploadServices& services,
                                        SessionUploads& uploads, msg::TrpRpcRequest& request) {
  if (auto* r = std::get_if<msg::req::UploadPackageInit>(&request))
    co_return co_await upload_init(ctx, services, uploads, *r);
  if (auto* r = std::get_if<msg::req::UploadPackageChunk>(&request)) co_return co_await upload_chunk(ctx, uploads, *r);
  auto& commit = std::get<msg::req::UploadPackageCommit>(request);
  auto node = uploads.in_flight.extract(commit.upload_id);
  if (node.empty()) co_return one(error_of("unknown_upload", "upload session not found"));
  InFlightUpload up = std::move(node.mapped());
  auto executor = co_await boost::asio::this_coro::executor;
  std::shared_ptr<UploadSink> sink = up.sink;
  const GateInput gated_as{up.target_id, up.mcp_origin};
  if (auto refused = agent_gate_refusal(msg::req::UploadPackageCommit::policy.gate, *services.control, gated_as,
                                        ctx.lock_verified())) {
    // The part file goes once the chunks given before are written, and the refusal follows their answers.
    auto work = [part = up.part_path, refusal = std::move(*refused)] {
      std::error_code ec;
      fs::remove(part, ec);
      return refusal;
    };
    boost::asio::co_spawn(executor, commit_task(std::move(sink), ctx.session.events, ctx.req_id, std::move(work)),
                          boost::asio::detached);
    co_return Replies{};
  }
  auto work = [services, id = commit.upload_id, up = std::move(up)] {
    auto outcome = [&]() -> Result<CommitOutcome> {
      try {
        return commit_upload(*services.identity, *services.targets, up);
      } catch (const std::exception& e) {
        return fail(std::string(e.what()));
      } catch (...) {
        return fail(std::string("blocking task failed"));
      }
    }();
    return commit_status(id, up.target_id, std::move(outcome));
  };
  boost::asio::co_spawn(executor, commit_task(std::move(sink), ctx.session.events, ctx.req_id, std::move(work)),
                        boost::asio::detached);
  co_return Replies{};
}

}  // namespace tavo::remote::server
