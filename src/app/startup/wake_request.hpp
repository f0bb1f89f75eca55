#pragma once
// Wake-up requests: a second start of the program hands its launch link, QR sign-in link
// and package files to the running one through two files of the data directory, "wake_args.json" (what to
// hand over) and "wake.signal" (the marker that a request is complete). The reader treats
// both as untrusted: it follows no symbolic link, takes only a small regular file of our
// own user, and hands over only what the user still has to confirm in the front-end.
//
// A request may also ask for the way back to the page: the running program then issues a
// fresh launch address (printed and opened there) and answers it in "wake_reply.json"
// (mode 0600, like the request), which the second start prints and removes.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/state/app_events.hpp"
#include "app/state/pending_hand_over.hpp"
#include "base/result.hpp"
#include "proto/url/launch_uri.hpp"

namespace tavo::app::startup {

inline constexpr std::string_view kWakeSignalFile = "wake.signal";
inline constexpr std::string_view kWakeArgsFile = "wake_args.json";
inline constexpr std::string_view kWakeReplyFile = "wake_reply.json";
/// Larger "wake_args.json" (and "wake_reply.json") files are refused unread.
inline constexpr std::size_t kWakeArgsMaxBytes = 64 * 1024;
/// How long a second start waits for the running program's answer: the running program
/// looks every 500 ms, so this leaves room for a busy one.
inline constexpr std::chrono::milliseconds kWakeReplyBound{10'000};

struct WakeRequest {
  std::optional<proto::url::RemoteAppLaunchUri> launch;
  std::optional<std::string> qr_login;  // "qr_login": a QR sign-in link (is_qr_login_link)
  std::vector<std::string> packages;    // every text element of "packages", in order
  /// "page_request": the id of a request for a fresh page address (is_page_request_id).
  std::optional<std::string> page_request;

  friend bool operator==(const WakeRequest&, const WakeRequest&) = default;
};

/// Reads the text of "wake_args.json": one JSON object (UTF-8) whose optional "launch" is
/// a launch link in its JSON form (a malformed one is left out), whose optional "qr_login"
/// is a QR sign-in link as text (anything else is left out), whose optional "packages"
/// array contributes its text elements and whose optional "page_request" is a request id
/// (anything else is left out); other keys and elements are skipped.
/// Errors: the text is not UTF-8, not JSON, or not an object.
Result<WakeRequest> read_wake_args_json(std::string_view text);

/// The text `write_wake_request` stores.
std::string wake_args_json_text(const WakeRequest& request);

/// Takes a waiting request out of `data_dir`: nothing while no "wake.signal" entry exists
/// (a file or a directory of that name counts). The marker and "wake_args.json" are
/// removed before the content is used, so a bad request is consumed once. Gives nothing
/// when "wake_args.json" is missing, a link, not a regular file, not ours, larger than
/// kWakeArgsMaxBytes or not readable by `read_wake_args_json`.
std::optional<WakeRequest> consume_wake_request(const std::filesystem::path& data_dir);

/// Hands a request to the front-end: the link as in `spawn_standalone_remote_window`, the
/// QR sign-in link as in `hand_over_qr_login_link`, then each package path that names an
/// existing regular ".apk"/".apks" file.
void hand_over_wake_request(PendingHandOver& pending, AppEvents& events, WakeRequest request);

/// The second start's side: writes "wake_args.json" (mode 0600, atomically), then the
/// marker (0600), so that the reader never sees a marker before its request.
Result<void> write_wake_request(const std::filesystem::path& data_dir, const WakeRequest& request);

/// Whether `id` can name a page request: 16 to 64 lower-case hexadecimal digits.
bool is_page_request_id(std::string_view id);
/// A fresh request id (32 hexadecimal digits). Error "WAKE_RANDOM: ..." when the random
/// source fails.
Result<std::string> new_page_request_id();

/// The running program's answer to a page request: the new address, or why there is none.
struct WakeReply {
  std::string request;  // the request's id
  Result<std::string> address;

  friend bool operator==(const WakeReply&, const WakeReply&) = default;
};

/// {"request": id, "address": text} or {"request": id, "error": text}.
std::string wake_reply_json_text(const WakeReply& reply);
/// Reads that text back. Errors: not UTF-8, not a JSON object, no request id, or neither
/// exactly one of "address" and "error" as a text.
Result<WakeReply> read_wake_reply_json(std::string_view text);

/// The running program's side: writes "wake_reply.json" (mode 0600, atomically).
Result<void> write_wake_reply(const std::filesystem::path& data_dir, const WakeReply& reply);

/// The second start's side: waits up to `bound` for the answer to `request_id`, takes it
/// (the file is removed) and gives its address. An answer to another request is left for
/// its own asker. Errors: the running program's own error text, "WAKE_NO_ANSWER: ..."
/// when no answer came in time (or the data directory cannot be watched).
Result<std::string> await_wake_reply(const std::filesystem::path& data_dir, std::string_view request_id,
                                     std::chrono::milliseconds bound = kWakeReplyBound);

}  // namespace tavo::app::startup
