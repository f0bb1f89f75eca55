#include "app/commands/update_commands.hpp"

#include <exception>
#include <mutex>
#include <shared_mutex>

#include "app/base/version.hpp"
#include "app/commands/answers.hpp"
#include "app/commands/links.hpp"
#include "app/commands/self_hosted_commands.hpp"
#include "app/commands/ui_update.hpp"
#include "app/state/account_store.hpp"
#include "app/state/update_check_cache.hpp"
#include "base/utf8.hpp"
#include "proto/policy/display_version.hpp"
#include "remote/cloud/cloud_client.hpp"
#include "remote/cloud/update_check.hpp"

namespace tavo::app::commands {
namespace {

namespace asio = boost::asio;
namespace rc = remote::cloud;
namespace pc = proto::cloud;

constexpr std::string_view kProduct = "tavo-remote";
constexpr std::string_view kOpenedPrefix = "external_opened:";

/// The check both commands make, against the official cloud.
asio::awaitable<Result<pc::AppUpdateCheckView>> check_official(rc::CloudHttpClients* clients,
                                                               const std::string& base_url,
                                                               rc::RunningVersions running) {
  TRY_CO(const auto cloud, rc::CloudClient::create(clients, base_url));
  co_return co_await rc::check_smart_app_update(cloud, kProduct, kPlatformName, std::move(running));
}

void remember(UpdateCheckCache& cache, std::string base_url, std::string display_version,
              std::optional<pc::AppUpdateCheckView> view) {
  if (!view) {
    cache.put(std::nullopt);
    return;
  }
  cache.put(UpdateCheckCache::Entry(std::move(base_url), std::move(display_version),
                                                       std::move(*view), std::chrono::steady_clock::now()));
}

/// The remembered view when it stands for a check of `base_url` and `display_version`
/// made less than 90 s ago and offers an update.
std::optional<pc::AppUpdateCheckView> reusable_check(const UpdateCheckCache& cache, const std::string& base_url,
                                                     const std::string& display_version) {
  const auto entry = cache.get();
  if (!entry) return std::nullopt;
  const auto& [url, version, view, at] = *entry;
  if (url != base_url || version != display_version || !view.has_update) return std::nullopt;
  if (std::chrono::steady_clock::now() - at >= kUpdateCheckReuse) return std::nullopt;
  return view;
}

asio::awaitable<CommandResult> check_app_update(CommandCall call) {
  auto view = co_await check_app_update_inner(call.owners.account(), call.owners.update_check_cache());
  // Without a cloud there is nothing to ask: the page's check at every start gets a quiet
  // "nothing to offer" (null), not an error.
  if (!view) {
    if (error_code(view.error()) == error_code(rc::kCloudNotConfigured)) co_return boost::json::value(nullptr);
    co_return std::unexpected(std::move(view.error()));
  }
  co_return record_value(*view);
}

asio::awaitable<CommandResult> download_and_install_app_update(CommandCall call) {
  TRY_CO(auto opened, co_await download_and_install_app_update_outer(call.owners.account(), call.owners.update_check_cache(),
                                                                        call.app.get()));
  co_return boost::json::value(std::move(opened));
}

asio::awaitable<CommandResult> fetch_app_changelogs(CommandCall call) {
  TRY_CO(const auto list, co_await fetch_app_changelogs_inner(call.owners.account()));
  co_return record_list_value(list);
}

constexpr AsyncBodyEntry kUpdateAsyncBodies[] = {
    {"check_app_update", &check_app_update},
    {"download_and_install_app_update", &download_and_install_app_update},
    {"fetch_app_changelogs", &fetch_app_changelogs},
};

}  // namespace

Result<void> open_https_url_in_browser(std::string_view url) {
  TRY(const auto checked, rc::check_external_https_url(url));
  return open_platform_external_url(checked);
}

asio::awaitable<Result<pc::AppUpdateCheckView>> check_app_update_inner(const AccountStore& account,
                                                                       UpdateCheckCache& cache) {
  auto running = rc::RunningVersions::current();
  const std::string display_version = running.effective_version;
  const std::string base_url = official_update_cloud_base_url(account);
  TRY_CO(auto view, co_await check_official(account.cloud_http_clients(), base_url, std::move(running)));
  remember(cache, base_url, display_version, view);
  co_return view;
}

asio::awaitable<InstallOutcome> download_and_install_app_update_inner(
    const AccountStore& account, std::optional<pc::AppUpdateCheckView> remembered) {
  InstallOutcome out{fail(std::string()), std::move(remembered)};
  if (!out.view) {
    auto checked = co_await check_official(account.cloud_http_clients(), official_update_cloud_base_url(account),
                                        rc::RunningVersions::current());
    if (!checked) {
      out.result = fail(std::move(checked.error()));
      co_return out;
    }
    out.view = std::move(*checked);
  }
  const std::string_view url = trim_white_space(out.view->download_url);
  if (url.empty()) {
    out.result = fail(std::string(kNoUpdateDownload));
    co_return out;
  }
  if (auto opened = open_https_url_in_browser(url); !opened) {
    out.result = fail(std::move(opened.error()));
  } else {
    out.result = std::string(kOpenedPrefix) + std::string(url);
  }
  co_return out;
}

asio::awaitable<Result<std::string>> download_and_install_app_update_outer(const AccountStore& account,
                                                                          UpdateCheckCache& cache, AppEvents* events,
                                                                          InstallStep step) {
  if (!step) step = &download_and_install_app_update_inner;
  const std::string base_url = official_update_cloud_base_url(account);
  const std::string display_version = proto::policy::app_display_version();
  auto remembered = reusable_check(cache, base_url, display_version);
  const std::string label = remembered ? remembered->latest_version : std::string();

  std::optional<InstallOutcome> outcome;
  std::string reason;
  try {
    outcome = co_await step(account, std::move(remembered));
  } catch (const std::exception& e) {
    reason = e.what();
  } catch (...) {
    reason = "unknown failure";
  }
  if (!outcome) {
    std::string message = std::string(kUpdateTaskBroken) + reason + ")";
    commands::emit_app_update_progress(events, "error", label, 0, 0, 0, message);
    co_return fail(std::move(message));
  }
  remember(cache, base_url, display_version, std::move(outcome->view));
  co_return std::move(outcome->result);
}

asio::awaitable<Result<std::vector<pc::PublicChangelogEntry>>> fetch_app_changelogs_inner(const AccountStore& account) {
  TRY_CO(const auto cloud, rc::CloudClient::create(account.cloud_http_clients(), active_cloud_base_url(account)));
  co_return co_await rc::fetch_public_changelogs(cloud, kProduct);
}

std::span<const AsyncBodyEntry> update_async_bodies() { return kUpdateAsyncBodies; }

}  // namespace tavo::app::commands
