#include "remote/client/file_upload.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <deque>
#include <system_error>
#include <vector>

#include <boost/asio/this_coro.hpp>

#include "base/blocking.hpp"
#include "base/file_digest.hpp"
#include "base/unique_fd.hpp"
#include "base/utf8.hpp"
#include "base/uuid.hpp"
#include "remote/client/call_window.hpp"
#include "remote/client/reply_match.hpp"
#include "remote/client/transfer_pace.hpp"
#include "remote/ws/base64.hpp"

namespace tavo::remote::client {

namespace pm = proto::messages;
using detail::call_expecting;

namespace {

constexpr std::uint64_t kUploadChunkSecs = 30;

std::string upload_os_error(int err) { return std::system_category().message(err); }

constexpr TransferPace kUploadPace{kUploadChunkTime, kUploadLeastChunkBytes, kUploadChunkBytes,
                                   kUploadWindowTime, kUploadLeastWindow, kUploadWindow};

// What the host answered over the last two seconds (the upload's age while it is younger,
// at least a tenth of a second): what its chunks and its window are paced by.
class AnsweredRate {
 public:
  using Clock = std::chrono::steady_clock;
  explicit AnsweredRate(Clock::time_point start) : start_(start) {}
  void answered(std::size_t bytes, Clock::time_point now) {
    answers_.emplace_back(now, bytes);
    bytes_ += bytes;
    while (now - answers_.front().first > kSpan) {
      bytes_ -= answers_.front().second;
      answers_.pop_front();
    }
  }
  std::uint64_t bytes() const { return bytes_; }
  Clock::duration span(Clock::time_point now) const {
    return std::max<Clock::duration>(std::min<Clock::duration>(now - start_, kSpan), std::chrono::milliseconds(100));
  }

 private:
  static constexpr std::chrono::seconds kSpan{2};
  Clock::time_point start_;
  std::deque<std::pair<Clock::time_point, std::size_t>> answers_;
  std::uint64_t bytes_ = 0;
};

// Reads the file from its start (at explicit offsets: the descriptor's position is not
// used) and sends it in chunks paced by the host's answers. The first failed call ends the
// upload; the calls already sent are waited for.
asio::awaitable<Result<void>> send_chunks(TrpRemoteClient& client, int fd, const std::string& upload_id) {
  detail::CallWindow window(client, co_await asio::this_coro::executor, kUploadChunkSecs);
  std::vector<std::uint8_t> buf;
  std::deque<std::size_t> sizes;  // of the chunks unanswered, oldest first
  std::uint64_t unanswered = 0;
  AnsweredRate answers(AnsweredRate::Clock::now());
  std::uint64_t offset = 0;
  Result<void> outcome;
  for (bool more = true; outcome && (more || window.size() > 0);) {
    const auto span = answers.span(AnsweredRate::Clock::now());
    const std::size_t length = upload_chunk_length(answers.bytes(), span);
    if (!more || !upload_may_send(unanswered, window.size(), length, answers.bytes(), span)) {
      if (auto r = co_await window.settle_oldest(); !r) outcome = std::unexpected(std::move(r.error()));
      answers.answered(sizes.front(), AnsweredRate::Clock::now());
      unanswered -= sizes.front();
      sizes.pop_front();
      continue;
    }
    if (buf.size() < length) buf.resize(length);
    ssize_t n = 0;
    do {
      n = ::pread(fd, buf.data(), length, static_cast<off_t>(offset));
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
      outcome = fail("chunk read failed: " + upload_os_error(errno));
      break;
    }
    if (n == 0) {
      more = false;
      continue;
    }
    const auto got = static_cast<std::size_t>(n);
    // Whatever answers a chunk acknowledges it; only a failed call ends the upload.
    window.send(pm::req::UploadPackageChunk{upload_id, offset,
                                            ws::base64_encode(std::span<const std::uint8_t>(buf.data(), got))});
    sizes.push_back(got);
    unanswered += got;
    offset = offset > UINT64_MAX - got ? UINT64_MAX : offset + got;
  }
  co_await window.drain();
  co_return outcome;
}

// The name the host gets when the caller gives none: the local file's, as UTF-8.
std::string default_upload_name(const std::filesystem::path& path) {
  std::string text = path.native();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  const auto slash = text.rfind('/');
  const std::string last = slash == std::string::npos ? text : text.substr(slash + 1);
  if (last.empty() || last == "." || last == ".." || last == "/") return "upload.bin";
  return to_utf8_lossy(last);
}

// What an upload sends once the file's size and digest are known: the announcement, the
// chunks (unless the host already holds the content) and the commit. `opened` is the file
// to read; when it holds none, `request.local_path` is opened after the announcement.
asio::awaitable<Result<UploadOutcome>> announce_send_commit(TrpRemoteClient& client, UploadRequest request,
                                                            std::uint64_t total_bytes, std::string digest,
                                                            UniqueFd opened) {
  std::string file_name;
  if (request.file_name) file_name = std::string(trim_white_space(*request.file_name));
  if (file_name.empty()) file_name = default_upload_name(request.local_path);

  const std::string upload_id = uuid_hyphenated(random_uuid_v4());
  pm::req::UploadPackageInit init;
  init.upload_id = upload_id;
  init.target_id = std::move(request.target_id);
  init.file_name = std::move(file_name);
  init.total_bytes = total_bytes;
  init.sha256 = std::move(digest);
  init.auto_launch = request.auto_launch;
  init.transfer_kind = std::move(request.transfer_kind);
  init.dest_dir = std::move(request.dest_dir);
  init.mcp_origin = request.mcp_origin;
  pm::TrpRpcRequest init_request = std::move(init);
  TRY_CO(auto ready, co_await call_expecting<pm::evt::UploadReady>(client, std::move(init_request), 15,
                                                                     "unexpected UploadPackageInit reply: "));

  if (!ready.instant_dedup_hit) {
    if (!opened.valid()) {
      opened = UniqueFd(::open(request.local_path.c_str(), O_RDONLY | O_CLOEXEC));
      if (!opened.valid()) co_return fail("unable to open " + request.local_path.string() + ": " + upload_os_error(errno));
    }
    TRY_CO_VOID(co_await send_chunks(client, opened.get(), upload_id));
  }

  pm::TrpRpcRequest commit = pm::req::UploadPackageCommit{upload_id};
  TRY_CO(auto status, co_await call_expecting<pm::evt::InstallStatus>(client, std::move(commit), 120,
                                                                        "unexpected commit reply: "));
  if (status.status != "succeeded" && status.status != "user_confirm_required") co_return fail(status.detail);
  UploadOutcome out;
  out.detail = std::move(status.detail);
  out.package_name = std::move(status.package_name);
  out.instant_dedup_hit = ready.instant_dedup_hit;
  co_return out;
}

// The file's SHA-256 on the blocking pool: "hashing task failed: {}" when the task itself
// failed, "unable to read {shown}: {}" when reading did.
template <class Hash>
asio::awaitable<Result<std::string>> digest_on_pool(Hash hash, const std::string& shown) {
  Result<std::string> digest = fail("no digest");
  std::optional<std::string> task_failure;
  try {
    digest = co_await run_blocking(std::move(hash));
  } catch (const std::exception& e) {
    task_failure = e.what();
  }
  if (task_failure) co_return fail("hashing task failed: " + *task_failure);
  if (!digest) co_return fail("unable to read " + shown + ": " + digest.error());
  co_return digest;
}

}  // namespace

std::size_t upload_chunk_length(std::uint64_t answered, std::chrono::steady_clock::duration span) {
  return static_cast<std::size_t>(paced_chunk_length(kUploadPace, answered, span));
}

bool upload_may_send(std::uint64_t unanswered, std::size_t chunks, std::size_t length, std::uint64_t answered,
                     std::chrono::steady_clock::duration span) {
  return paced_may_go_ahead(kUploadPace, unanswered, chunks, length, answered, span);
}

asio::awaitable<Result<UploadOutcome>> upload_chunked_internal(TrpRemoteClient& client, UploadRequest request) {
  const std::string shown = request.local_path.string();
  struct stat st {};
  if (::stat(request.local_path.c_str(), &st) != 0) co_return fail("unable to stat " + shown + ": " + upload_os_error(errno));
  TRY_CO(auto digest, co_await digest_on_pool([path = request.local_path] { return sha256_file_hex(path); }, shown));
  co_return co_await announce_send_commit(client, std::move(request), static_cast<std::uint64_t>(st.st_size),
                                          std::move(digest), UniqueFd());
}

asio::awaitable<Result<UploadOutcome>> upload_chunked_from_fd(TrpRemoteClient& client, UploadRequest request,
                                                              UniqueFd file) {
  const std::string shown = request.local_path.string();
  struct stat st {};
  if (::fstat(file.get(), &st) != 0) co_return fail("unable to stat " + shown + ": " + upload_os_error(errno));
  TRY_CO(auto digest, co_await digest_on_pool([fd = file.get()] { return sha256_fd_hex(fd); }, shown));
  co_return co_await announce_send_commit(client, std::move(request), static_cast<std::uint64_t>(st.st_size),
                                          std::move(digest), std::move(file));
}

namespace {

UploadRequest push_request(std::string target_id, std::filesystem::path local_path, std::optional<std::string> dest_dir,
                           std::optional<std::string> file_name, bool mcp_origin) {
  UploadRequest request;
  request.transfer_kind = "file";
  request.dest_dir = std::move(dest_dir);
  request.file_name = std::move(file_name);
  request.local_path = std::move(local_path);
  request.target_id = std::move(target_id);
  request.auto_launch = false;
  request.mcp_origin = mcp_origin;
  return request;
}

}  // namespace

asio::awaitable<Result<std::pair<std::string, bool>>> upload_and_push_file_as_with_origin(
    TrpRemoteClient& client, std::string target_id, std::filesystem::path local_path,
    std::optional<std::string> dest_dir, std::optional<std::string> file_name, bool mcp_origin) {
  TRY_CO(auto outcome, co_await upload_chunked_internal(client, push_request(std::move(target_id), std::move(local_path),
                                                                             std::move(dest_dir), std::move(file_name),
                                                                             mcp_origin)));
  co_return std::pair{std::move(outcome.detail), outcome.instant_dedup_hit};
}

asio::awaitable<Result<std::pair<std::string, bool>>> upload_and_push_opened_file_to(
    TrpRemoteClient& client, std::string target_id, std::filesystem::path local_path, UniqueFd file,
    std::optional<std::string> dest_dir) {
  TRY_CO(auto outcome, co_await upload_chunked_from_fd(client, push_request(std::move(target_id), std::move(local_path),
                                                                            std::move(dest_dir), std::nullopt, false),
                                                       std::move(file)));
  co_return std::pair{std::move(outcome.detail), outcome.instant_dedup_hit};
}

asio::awaitable<Result<std::pair<std::string, bool>>> upload_and_push_file_as(
    TrpRemoteClient& client, std::string target_id, std::filesystem::path local_path,
    std::optional<std::string> dest_dir, std::optional<std::string> file_name) {
  co_return co_await upload_and_push_file_as_with_origin(client, std::move(target_id), std::move(local_path),
                                                         std::move(dest_dir), std::move(file_name), false);
}

asio::awaitable<Result<std::pair<std::string, bool>>> upload_and_push_file_to(TrpRemoteClient& client,
                                                                            std::string target_id,
                                                                            std::filesystem::path local_path,
                                                                            std::optional<std::string> dest_dir) {
  std::optional<std::string> no_name;
  co_return co_await upload_and_push_file_as_with_origin(client, std::move(target_id), std::move(local_path),
                                                         std::move(dest_dir), std::move(no_name), false);
}

asio::awaitable<Result<UploadOutcome>> upload_and_install_package(TrpRemoteClient& client, std::string target_id,
                                                                 std::filesystem::path package_path,
                                                                 bool auto_launch) {
  UploadRequest request;
  request.local_path = std::move(package_path);
  request.target_id = std::move(target_id);
  request.auto_launch = auto_launch;
  co_return co_await upload_chunked_internal(client, std::move(request));
}

asio::awaitable<Result<RemoteInstallOutcome>> install_local_package_to_remote_inner(
    TrpRemoteClient& client, std::string target_id, std::filesystem::path package_path, bool auto_launch) {
  TRY_CO(auto outcome, co_await upload_and_install_package(client, std::move(target_id), std::move(package_path),
                                                           auto_launch));
  RemoteInstallOutcome out;
  out.package_name = std::move(outcome.package_name);
  out.detail = std::move(outcome.detail);
  out.instant_dedup_hit = outcome.instant_dedup_hit;
  co_return out;
}

}  // namespace tavo::remote::client
