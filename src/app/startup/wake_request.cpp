#include "app/startup/wake_request.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "app/startup/package_paths.hpp"
#include "app/startup/qr_login_link.hpp"
#include "app/startup/run_events.hpp"
#include "base/atomic_file.hpp"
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

}  // namespace tavo::app::startup
