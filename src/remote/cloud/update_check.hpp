#pragma once
// The application's update check and its changelog lookup: the newest published full
// release of a product on a platform, compared with the running version, with the
// changelog entry of a newer version from the public changelog list. The check only
// reports; acting on it is the update command's. Beside them, the small operations of an
// update download: the digest of a package file, the total of a Content-Range value and
// the check of an address before it is handed to the system browser.
//
// This platform installs full releases only: the update manifest is never consulted, so
// no over-the-air artifact reaches a view.
//
// The client and the texts passed by view must outlive the await.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/result.hpp"
#include "proto/cloud/feedback_records.hpp"
#include "proto/cloud/release_records.hpp"
#include "remote/cloud/cloud_client.hpp"

namespace tavo::remote::cloud {

/// A changelog reply is read to this at most; a longer one fails as a transport failure.
inline constexpr std::size_t kChangelogMaxReplyBody = 4 * 1024 * 1024;

inline constexpr std::string_view kReleaseCheckFailed = "检查更新失败: ";
inline constexpr std::string_view kReleaseCheckStatus = "检查更新返回状态 ";
inline constexpr std::string_view kReleaseUnreadable = "解析更新信息失败: ";
inline constexpr std::string_view kChangelogsFailed = "fetch changelogs failed: ";
inline constexpr std::string_view kChangelogsUnreadable = "invalid changelogs json: ";
inline constexpr std::string_view kRefusedExternalUrl = "refusing to open non-HTTPS or malformed external URL";

/// The versions an update check compares with: the native build version and the version
/// the user sees as running, and the installed user-interface version newer than the
/// native one, if any.
struct RunningVersions {
  std::string native_version;
  std::string effective_version;
  std::optional<std::string> active_ui_version;

  /// The process-wide version records.
  static RunningVersions current();
};

/// GET "/v1/releases/latest?product=..&platform=..", resilient. `has_update` when the
/// release's version is newer than `current_version` (an unreadable version never is);
/// the download address is `downloadUrl` when not blank, else the first primary mirror's,
/// else the first mirror's; the size is `fileSizeBytes`, else `fileSizeMb` MiB. A newer
/// release gets its changelog entry from the public list (a failed lookup leaves it out).
/// Errors: "检查更新失败: " + the client's text; "检查更新返回状态 503 Service Unavailable"
/// (the body is not read); "解析更新信息失败: " + the client's decode text.
boost::asio::awaitable<Result<proto::cloud::AppUpdateCheckView>> check_latest_release(
    const CloudClient& cloud, std::string_view product, std::string_view platform, std::string_view current_version,
    RunningVersions running = RunningVersions::current());

/// The check the update commands make: the release check against `running`'s effective
/// version (the manifest stays off on this platform, whatever the interface level).
boost::asio::awaitable<Result<proto::cloud::AppUpdateCheckView>> check_smart_app_update(
    const CloudClient& cloud, std::string_view product, std::string_view platform,
    RunningVersions running = RunningVersions::current());

/// GET "/v1/public/changelogs?product=<trimmed product>", once on the general client,
/// read to 4 MiB. The entries in the cloud's order. Errors: "fetch changelogs failed: " +
/// the client's text; the error reply's text (`extract_err_message`, an unread body as
/// empty); "invalid changelogs json: " + the client's decode text.
boost::asio::awaitable<Result<std::vector<proto::cloud::PublicChangelogEntry>>> fetch_public_changelogs(
    const CloudClient& cloud, std::string_view product);

/// `target_version` without surrounding white space and leading "v"/"V" letters.
std::string_view normalize_changelog_version(std::string_view target_version);

/// `existing` when given; else the first entry of the public list whose normalised
/// version equals the normalised target (no request for a target that normalises to
/// empty). Never fails: a failed lookup is none.
boost::asio::awaitable<std::optional<proto::cloud::PublicChangelogEntry>> resolve_target_changelog_fallback(
    const CloudClient& cloud, std::optional<proto::cloud::PublicChangelogEntry> existing, std::string_view product,
    std::string_view target_version);

/// SHA-256 of the file (64 lower-case hex digits) and the bytes hashed, read in blocks of
/// at most 1 MiB. Errors: "读取待校验更新包失败: " + the system's text (open),
/// "读取更新包校验数据失败: " + the system's text (a read).
Result<std::pair<std::string, std::uint64_t>> compute_file_sha256_1mb(const std::filesystem::path& path);

/// The total of a Content-Range value ("bytes 0-1023/4096" and "bytes */4096" give 4096):
/// the decimal number between the first "/" and the next one (blanks around it and one
/// leading "+" allowed); none for no "/", "*", 0, an overflow or anything else.
std::optional<std::uint64_t> parse_content_range_total(std::string_view value);

/// `url` without surrounding white space when it may be handed to the system browser:
/// "https://", or "http://" to exactly 127.0.0.1 or localhost with a port (a parsed
/// host, so user info naming another host is refused); at most 2,048 bytes; no white
/// space or control character. Errors: "refusing to open non-HTTPS or malformed external URL".
Result<std::string_view> check_external_https_url(std::string_view url);

}  // namespace tavo::remote::cloud
