#include "app/startup/wake_request.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <utility>

#include "app/base/package_paths.hpp"
#include "app/base/qr_login_link.hpp"
#include "app/state/run_events.hpp"
#include "base/atomic_file.hpp"
#include "base/crypto.hpp"
#include "base/hex.hpp"
#include "base/unique_fd.hpp"
#include "base/utf8.hpp"
#include "json/cursor.hpp"
#include "json/value_tree.hpp"
#include "json/writer.hpp"

namespace tavo::app::startup {

namespace {

// The file's bytes when it is a small regular file of ours, opened without following a
// link (and without blocking on a FIFO); nothing otherwise.
std::optional<std::string> read_own_small_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return std::nullopt;
  struct stat st{};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() ||
      static_cast<std::size_t>(st.st_size) > kWakeArgsMaxBytes) {
    ::close(fd);
    return std::nullopt;
  }
  // The file may grow after fstat; the bound holds for what is read.
  auto text = read_fd_limited(fd, path, kWakeArgsMaxBytes);
  if (!text) return std::nullopt;
  return std::move(*text);
}

}  // namespace

Result<WakeRequest> read_wake_args_json(std::string_view text) {
  if (!is_valid_utf8(text)) return fail("wake request is not UTF-8 text");
  json::TextCursor cur(text);
  json::ValueTree tree;
  if (!json::read_value_tree(cur, tree) || !cur.finish()) return fail(cur.error().text());
  const json::ValueRef root = tree.root();
  if (root.kind() != json::ValueKind::object) return fail("wake request is not a JSON object");
  WakeRequest out;
  json::ValueRef key = root.first();
  for (std::uint32_t i = 0; i < root.count(); ++i) {
    const json::ValueRef value = key.next();
    // A repeated key counts as its last value, as a generic JSON reader keeps it.
    if (key.string() == "launch") {
      auto link = proto::url::read_launch_uri(value);
      out.launch = link ? std::optional(std::move(*link)) : std::nullopt;
    } else if (key.string() == "qr_login") {
      const bool link = value.kind() == json::ValueKind::string && is_qr_login_link(value.string());
      out.qr_login = link ? std::optional(std::string(value.string())) : std::nullopt;
    } else if (key.string() == "page_request") {
      const bool id = value.kind() == json::ValueKind::string && is_page_request_id(value.string());
      out.page_request = id ? std::optional(std::string(value.string())) : std::nullopt;
    } else if (key.string() == "packages") {
      out.packages.clear();
      if (value.kind() == json::ValueKind::array) {
        json::ValueRef element = value.first();
        for (std::uint32_t j = 0; j < value.count(); ++j, element = element.next()) {
          if (element.kind() == json::ValueKind::string) out.packages.emplace_back(element.string());
        }
      }
    }
    key = value.next();
  }
  return out;
}

std::string wake_args_json_text(const WakeRequest& request) {
  std::string out = "{";
  if (request.launch) out += "\"launch\":" + proto::url::write_launch_uri_text(*request.launch) + ",";
  if (request.qr_login) {
    out += "\"qr_login\":";
    json::append_json_string(out, *request.qr_login);
    out += ',';
  }
  if (request.page_request) {
    out += "\"page_request\":";
    json::append_json_string(out, *request.page_request);
    out += ',';
  }
  out += "\"packages\":[";
  for (std::size_t i = 0; i < request.packages.size(); ++i) {
    if (i) out += ',';
    json::append_json_string(out, request.packages[i]);
  }
  out += "]}";
  return out;
}

std::optional<WakeRequest> consume_wake_request(const std::filesystem::path& data_dir) {
  const auto marker = data_dir / kWakeSignalFile;
  struct stat st{};
  if (::lstat(marker.c_str(), &st) != 0) return std::nullopt;
  // unlink removes a link itself, never its target; a directory marker stays.
  ::unlink(marker.c_str());
  const auto args = data_dir / kWakeArgsFile;
  if (::lstat(args.c_str(), &st) != 0) return std::nullopt;
  const auto text = read_own_small_file(args);
  // Removed whether it was accepted or not, so a refused request does not come back.
  ::unlink(args.c_str());
  if (!text) return std::nullopt;
  auto request = read_wake_args_json(*text);
  if (!request) return std::nullopt;
  return std::move(*request);
}

void hand_over_wake_request(PendingHandOver& pending, AppEvents& events, WakeRequest request) {
  // The link is only stored and announced: the page asks the user before it connects.
  if (request.launch) spawn_standalone_remote_window(pending, events, *request.launch);
  if (request.qr_login) hand_over_qr_login_link(pending, events, std::move(*request.qr_login));
  for (std::string& path : request.packages) {
    if (has_package_suffix(path) && names_regular_file(path))
      hand_over_package_path(pending, events, std::move(path));
  }
}

Result<void> write_wake_request(const std::filesystem::path& data_dir, const WakeRequest& request) {
  const AtomicWriteOptions owner_only{.owner_only = true};
  TRY_VOID(write_file_atomic(data_dir / kWakeArgsFile, wake_args_json_text(request), owner_only));
  return write_file_atomic(data_dir / kWakeSignalFile, "", owner_only);
}

bool is_page_request_id(std::string_view id) {
  return id.size() >= 16 && id.size() <= 64 &&
         std::all_of(id.begin(), id.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

Result<std::string> new_page_request_id() {
  auto bytes = random_vector(16);
  if (!bytes) return fail("WAKE_RANDOM: " + bytes.error());
  return hex_encode(*bytes);
}

std::string wake_reply_json_text(const WakeReply& reply) {
  std::string out = "{\"request\":";
  json::append_json_string(out, reply.request);
  out += reply.address ? ",\"address\":" : ",\"error\":";
  json::append_json_string(out, reply.address ? *reply.address : reply.address.error());
  out += '}';
  return out;
}

Result<WakeReply> read_wake_reply_json(std::string_view text) {
  if (!is_valid_utf8(text)) return fail("wake reply is not UTF-8 text");
  json::TextCursor cur(text);
  json::ValueTree tree;
  if (!json::read_value_tree(cur, tree) || !cur.finish()) return fail(cur.error().text());
  const json::ValueRef root = tree.root();
  if (root.kind() != json::ValueKind::object) return fail("wake reply is not a JSON object");
  std::optional<std::string> request, address, error;
  json::ValueRef key = root.first();
  for (std::uint32_t i = 0; i < root.count(); ++i) {
    const json::ValueRef value = key.next();
    std::optional<std::string>* slot = key.string() == "request"   ? &request
                                       : key.string() == "address" ? &address
                                       : key.string() == "error"   ? &error
                                                                   : nullptr;
    if (slot != nullptr) {
      if (value.kind() != json::ValueKind::string) return fail("wake reply: `" + std::string(key.string()) + "` is not a text");
      *slot = std::string(value.string());
    }
    key = value.next();
  }
  if (!request || !is_page_request_id(*request)) return fail("wake reply names no request");
  if (address.has_value() == error.has_value()) return fail("wake reply holds not exactly one of address and error");
  WakeReply out{.request = std::move(*request), .address = std::string()};
  if (address) out.address = std::move(*address);
  else out.address = fail(std::move(*error));
  return out;
}

Result<void> write_wake_reply(const std::filesystem::path& data_dir, const WakeReply& reply) {
  return write_file_atomic(data_dir / kWakeReplyFile, wake_reply_json_text(reply), {.owner_only = true});
}

namespace {

// The answer to `request_id` when it is there; taken out of the directory.
std::optional<Result<std::string>> take_wake_reply(const std::filesystem::path& data_dir,
                                                   std::string_view request_id) {
  const auto file = data_dir / kWakeReplyFile;
  const auto text = read_own_small_file(file);
  if (!text) return std::nullopt;
  auto reply = read_wake_reply_json(*text);
  // Someone else's answer (or one being replaced) stays for its own asker.
  if (!reply || reply->request != request_id) return std::nullopt;
  ::unlink(file.c_str());
  return std::move(reply->address);
}

}  // namespace

Result<std::string> await_wake_reply(const std::filesystem::path& data_dir, std::string_view request_id,
                                     std::chrono::milliseconds bound) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + bound;
  const std::string no_answer = "WAKE_NO_ANSWER: the program running on " + data_dir.string() +
                                " did not answer within " + std::to_string(bound.count()) + " ms";
  // The answer arrives by a rename into the directory: watched, so nothing polls.
  const UniqueFd watch(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
  if (!watch.valid() || ::inotify_add_watch(watch.get(), data_dir.c_str(), IN_MOVED_TO | IN_CLOSE_WRITE) < 0)
    return fail(no_answer + " (the data directory cannot be watched)");
  for (;;) {
    if (auto reply = take_wake_reply(data_dir, request_id)) return std::move(*reply);
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return fail(no_answer);
    pollfd p{.fd = watch.get(), .events = POLLIN, .revents = 0};
    const int n = ::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(left.count() + 1, 60'000)));
    if (n < 0 && errno != EINTR) return fail(no_answer);
    // Whatever changed, the file is looked at again; the events themselves are dropped.
    std::array<char, 4096> events{};
    while (::read(watch.get(), events.data(), events.size()) > 0) {
    }
  }
}

}  // namespace tavo::app::startup
