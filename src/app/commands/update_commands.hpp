#pragma once
// The application's own updates and its changelog, as the page asks for them. Updates are
// always asked of an official cloud (`official_update_cloud_base_url`), never of a cloud
// at another address; the changelog comes from the active cloud. On this platform an
// update is never installed in place: the release's download address, once it passed the
// browser address check, is opened in the system browser.
//
// The last successful check is remembered in the state (base URL, display version, view,
// when) and trusted for 90 seconds by an install request for the same cloud and display
// version whose view offers an update. The cache lock is held only to copy or replace
// the entry, never across a request.

#include <chrono>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "app/commands/async_body.hpp"
#include "base/result.hpp"
#include "proto/cloud/feedback_records.hpp"
#include "proto/cloud/release_records.hpp"

namespace tavo::app {
class AppEvents;
class AccountStore;
class UpdateCheckCache;
}

namespace tavo::app::commands {

/// How long a remembered check stands in for a new one.
inline constexpr std::chrono::seconds kUpdateCheckReuse{90};

inline constexpr std::string_view kNoUpdateDownload = "暂无当前平台的更新包下载地址";
inline constexpr std::string_view kUpdateTaskBroken = "更新任务异常中断，请重试或前往官网下载新版本 (";

/// Hands `url` (trimmed) to the system browser once it passed `check_external_https_url`.
/// Errors: "refusing to open non-HTTPS or malformed external URL", the opener's texts.
Result<void> open_https_url_in_browser(std::string_view url);

/// Checks the official cloud for a newer release of "tavo-remote" on "ios" and remembers
/// the view. Errors: "CLOUD_NOT_CONFIGURED: ..." without an official cloud (nothing is
/// sent; the command `check_app_update` answers null then), the check's texts; the
/// remembered check is then kept as it was.
boost::asio::awaitable<Result<proto::cloud::AppUpdateCheckView>> check_app_update_inner(const AccountStore& account,
                                                                                       UpdateCheckCache& cache);

/// What the install step did: "external_opened:<url>" or its error, and the view it
/// acted on (none when its own check failed).
struct InstallOutcome {
  Result<std::string> result;
  std::optional<proto::cloud::AppUpdateCheckView> view;
};

/// The install step: the remembered view, or a new check; then its trimmed download
/// address opened through `open_https_url_in_browser` ("has_update" is not looked at).
/// Errors: the check's texts, "暂无当前平台的更新包下载地址", the opener's texts.
boost::asio::awaitable<InstallOutcome> download_and_install_app_update_inner(
    const AccountStore& account, std::optional<proto::cloud::AppUpdateCheckView> remembered);

/// The install step (a stand-in for tests).
using InstallStep = std::function<boost::asio::awaitable<InstallOutcome>(
    const AccountStore& account, std::optional<proto::cloud::AppUpdateCheckView> remembered)>;

/// Runs the install step (by default the one above) with the
/// remembered view when it may be reused, then remembers the view it came back with, or
/// forgets the check when none came back. A task that ends without an outcome raises one
/// "app-update-progress" event of stage "error" and fails with "更新任务异常中断，请重试或
/// 前往官网下载新版本 (<reason>)"; the remembered check is then kept.
boost::asio::awaitable<Result<std::string>> download_and_install_app_update_outer(
    const AccountStore& account, UpdateCheckCache& cache, AppEvents* events, InstallStep step = {});

/// The public changelog of "tavo-remote" from the active cloud, as the cloud lists it.
/// Errors: the changelog list's texts, "CLOUD_NOT_CONFIGURED: ..." without any cloud.
boost::asio::awaitable<Result<std::vector<proto::cloud::PublicChangelogEntry>>> fetch_app_changelogs_inner(
    const AccountStore& account);

/// check_app_update, download_and_install_app_update, fetch_app_changelogs.
std::span<const AsyncBodyEntry> update_async_bodies();

}  // namespace tavo::app::commands
