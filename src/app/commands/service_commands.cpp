#include "app/commands/service_commands.hpp"

#include <filesystem>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include "app/base/crash_dialog_flags.hpp"
#include "app/commands/answers.hpp"
#include "app/commands/self_hosted_commands.hpp"
#include "app/state/account_upkeep.hpp"
#include "app/state/remote_app_state.hpp"
#include "base/utf8.hpp"
#include "crash/pending.hpp"
#include "diag/scrub.hpp"
#include "proto/policy/display_version.hpp"
#include "remote/cloud/account_api.hpp"
#include "remote/cloud/cloud_client.hpp"
#include "remote/cloud/service_api.hpp"
#include "remote/e2ee/zeroize.hpp"

namespace tavo::app::commands {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace rc = remote::cloud;
namespace pc = proto::cloud;

constexpr std::size_t kMinNewPasswordChars = 6;
constexpr std::string_view kDefaultResetLocale = "zh-CN";
constexpr std::string_view kAccountDeleted = "account_deleted";

/// The account's cloud URL when it is not blank (as stored) and its access token.
struct AccountCloud {
  std::optional<std::string> cloud_url;
  std::optional<std::string> access_token;
};

AccountCloud account_cloud(RemoteAppState& state) {
  const AccountSessionView a = state.account.view();
  AccountCloud out;
  if (a.cloud_url && !trim_white_space(*a.cloud_url).empty()) out.cloud_url = a.cloud_url;
  out.access_token = a.access_token;
  return out;
}

std::string official_api_url() { return rc::cloud_trust_settings().official_api_url; }

/// The cloud a reset goes to: the text given, trimmed, when not blank; else the account's.
std::string reset_base_url(const AccountStore& account, const std::optional<std::string>& cloud_url) {
  if (cloud_url) {
    const std::string_view given = trim_white_space(*cloud_url);
    if (!given.empty()) return std::string(given);
  }
  return active_cloud_base_url(account);
}

/// Wipes the texts it names when the body that holds them ends, whichever way it ends.
struct WipeOnExit {
  std::initializer_list<std::string*> texts;
  ~WipeOnExit() {
    for (std::string* t : texts) remote::e2ee::zeroize_string(*t);
  }
};

// ---- bodies ----

asio::awaitable<CommandResult> fetch_official_announcements(CommandCall call) {
  TRY_CO(const auto items, co_await fetch_official_announcements_inner(call.owners.account(), call.owners.data_dir()));
  co_return record_list_value(items);
}

asio::awaitable<CommandResult> submit_app_feedback(CommandCall call) {
  // The command takes no state handle: the state, once set up, names the account.
  const auto state = call.handles ? call.handles->state() : nullptr;
  TRY_CO(const auto receipt,
         co_await submit_app_feedback_inner(state.get(), call.args.get<pc::CloudFeedbackSubmitRequest>(0)));
  co_return record_value(receipt);
}

asio::awaitable<CommandResult> lookup_app_feedback_tickets(CommandCall call) {
  TRY_CO(const auto items, co_await lookup_app_feedback_tickets_inner(
                               call.owners.account(), call.args.get<std::vector<pc::CloudFeedbackLookupTicket>>(0)));
  co_return record_list_value(items);
}

// `relaunchAfter` has no effect here, as for a dismissal.
asio::awaitable<CommandResult> submit_anonymous_crash_report(CommandCall call) {
  const auto state = call.handles ? call.handles->state() : nullptr;
  if (!state) co_return fail(state_not_ready(call.def->name));
  TRY_CO(const auto reply, co_await submit_anonymous_crash_report_inner(
                               &state->cloud_caches->http_clients, state->data_dir, call.args.text(0), call.args.get<std::vector<std::string>>(1),
                               call.args.opt_text(2)));
  if (is_crash_dialog_mode()) {
    set_allow_app_exit();
    call.handles->request_quit();
  }
  co_return record_value(reply);
}

asio::awaitable<CommandResult> change_cloud_password(CommandCall call) {
  std::string current = call.args.take_secret_text(0);
  std::string next = call.args.take_secret_text(1);
  TRY_CO_VOID(co_await change_cloud_password_inner(call.owners.account(), std::move(current), std::move(next)));
  co_return boost::json::value(nullptr);
}

asio::awaitable<CommandResult> request_cloud_password_reset(CommandCall call) {
  TRY_CO(const std::uint32_t cooldown,
         co_await request_cloud_password_reset_inner(call.owners.account(), call.args.text(0), call.args.opt_text(1),
                                                     call.args.opt_text(2)));
  co_return boost::json::value(cooldown);
}

asio::awaitable<CommandResult> confirm_cloud_password_reset(CommandCall call) {
  std::string code = call.args.take_secret_text(1);
  std::string next = call.args.take_secret_text(2);
  TRY_CO_VOID(co_await confirm_cloud_password_reset_inner(call.owners.account(), call.args.text(0), std::move(code),
                                                          std::move(next), call.args.opt_text(3)));
  co_return boost::json::value(nullptr);
}

asio::awaitable<CommandResult> delete_cloud_account(CommandCall call) {
  std::string password = call.args.take_secret_text(0);
  TRY_CO(const auto view, co_await delete_cloud_account_inner(*call.state, std::move(password)));
  co_return account_value(view);
}

constexpr AsyncBodyEntry kServiceAsyncBodies[] = {
    {"fetch_official_announcements", &fetch_official_announcements},
    {"submit_app_feedback", &submit_app_feedback},
    {"lookup_app_feedback_tickets", &lookup_app_feedback_tickets},
    {"submit_anonymous_crash_report", &submit_anonymous_crash_report},
    {"change_cloud_password", &change_cloud_password},
    {"request_cloud_password_reset", &request_cloud_password_reset},
    {"confirm_cloud_password_reset", &confirm_cloud_password_reset},
    {"delete_cloud_account", &delete_cloud_account},
};

}  // namespace

asio::awaitable<Result<std::vector<pc::ClientAnnouncementItem>>> fetch_official_announcements_inner(
    const AccountStore& account, const fs::path& data_dir) {
  if (is_pure_self_hosted_or_community_mode(account, data_dir)) co_return std::vector<pc::ClientAnnouncementItem>{};
  TRY_CO(const auto cloud, rc::CloudClient::create(account.cloud_http_clients(), active_cloud_base_url(account)));
  co_return co_await rc::fetch_public_announcements(cloud);
}

asio::awaitable<Result<pc::CloudFeedbackSubmitResponse>> submit_app_feedback_inner(
    RemoteAppState* state, pc::CloudFeedbackSubmitRequest payload) {
  AccountCloud account;
  // Before the state is set up the call has clients of its own.
  rc::CloudHttpClients own_clients;
  rc::CloudHttpClients* clients = &own_clients;
  if (state != nullptr) {
    account = account_cloud(*state);
    clients = &state->cloud_caches->http_clients;
  }
  // The token goes only to the account's own cloud, never to the official one in its place.
  std::optional<std::string_view> token;
  if (account.cloud_url && account.access_token) token = *account.access_token;
  if (payload.diagnostic_log) payload.diagnostic_log = diag::scrub_diagnostic_upload_text(*payload.diagnostic_log);
  TRY_CO(const auto cloud, rc::CloudClient::create(clients, account.cloud_url.value_or(official_api_url())));
  co_return co_await rc::submit_feedback(cloud, payload, token);
}

asio::awaitable<Result<std::vector<pc::CloudFeedbackStatusItem>>> lookup_app_feedback_tickets_inner(
    const AccountStore& account, const std::vector<pc::CloudFeedbackLookupTicket>& tickets) {
  TRY_CO(const auto cloud, rc::CloudClient::create(account.cloud_http_clients(), active_cloud_base_url(account)));
  co_return co_await rc::lookup_feedback_tickets(cloud, tickets);
}

asio::awaitable<Result<crash::AnonymousCrashReportResponse>> submit_anonymous_crash_report_inner(
    rc::CloudHttpClients* clients, fs::path data_dir, std::string report_id, std::vector<std::string> consented_fields,
    std::optional<std::string> user_note) {
  std::optional<fs::path> explicit_file;
  if (auto named = explicit_crash_dialog_file()) explicit_file = fs::path(std::move(*named));
  const std::string version = proto::policy::app_display_version();
  const auto report = crash::load_pending_crash_report(explicit_file, data_dir, version);
  if (!report || (!explicit_file && report->report_id != report_id)) co_return fail(std::string(kCrashReportNotFound));

  // Always the official cloud: the account's own cloud and token play no part.
  TRY_CO(const auto cloud, rc::CloudClient::create(clients, official_api_url()));
  const auto request = crash::AnonymousCrashReportRequest::into_sanitized(
      crash::AnonymousCrashReportRequest::from_pending(*report, std::move(consented_fields), std::move(user_note)),
      version);
  TRY_CO(const auto reply, co_await rc::post_anonymous_crash_report(cloud, crash::anonymous_crash_report_json(request)));
  auto answer = crash::read_anonymous_crash_report_response(reply.body);
  if (!answer) co_return fail(rc::invalid_crash_report_response(reply));

  std::optional<fs::path> pending_file = explicit_file;
  if (report->pending_file_path) pending_file = fs::path(*report->pending_file_path);
  crash::remove_pending_crash_report(report->report_id, data_dir, pending_file);
  co_return std::move(*answer);
}

asio::awaitable<Result<void>> change_cloud_password_inner(AccountStore& account, std::string current_password,
                                                          std::string new_password) {
  const WipeOnExit wiped{{&current_password, &new_password}};
  if (count_chars(new_password) < kMinNewPasswordChars) co_return fail(std::string(kShortNewPassword));
  const auto session = account.cloud_session();
  Result<rc::CloudClient> cloud = fail(std::string(kAccountNotSignedIn));
  if (session) cloud = rc::CloudClient::create(account.cloud_http_clients(), session->first);
  if (!cloud) co_return fail(std::move(cloud.error()));
  // The call wipes what it was handed; the moved-from texts here are wiped on the way out.
  co_return co_await rc::change_password(*cloud, session->second, std::move(current_password), std::move(new_password));
}

asio::awaitable<Result<std::uint32_t>> request_cloud_password_reset_inner(const AccountStore& account, std::string email,
                                                                          std::optional<std::string> locale,
                                                                          std::optional<std::string> cloud_url) {
  TRY_CO(const auto cloud, rc::CloudClient::create(account.cloud_http_clients(), reset_base_url(account, cloud_url)));
  TRY_CO(const auto reply, co_await rc::request_password_reset(cloud, email, locale.value_or(std::string(kDefaultResetLocale))));
  co_return reply.cooldown_secs;
}

asio::awaitable<Result<void>> confirm_cloud_password_reset_inner(const AccountStore& account, std::string email,
                                                                 std::string code, std::string new_password,
                                                                 std::optional<std::string> cloud_url) {
  const WipeOnExit wiped{{&code, &new_password}};
  if (count_chars(trim_white_space(new_password)) < kMinNewPasswordChars) co_return fail(std::string(kShortNewPassword));
  TRY_CO(const auto cloud, rc::CloudClient::create(account.cloud_http_clients(), reset_base_url(account, cloud_url)));
  co_return co_await rc::confirm_password_reset(cloud, email, code, std::move(new_password));
}

asio::awaitable<Result<AccountSessionView>> delete_cloud_account_inner(RemoteAppState& state, std::string password) {
  const WipeOnExit wiped{{&password}};
  const auto session = state.account.cloud_session();
  Result<rc::CloudClient> cloud = fail(std::string(kAccountNotSignedIn));
  if (session) cloud = rc::CloudClient::create(&state.cloud_caches->http_clients, session->first);
  if (!cloud) co_return fail(std::move(cloud.error()));
  TRY_CO_VOID(co_await rc::delete_account(*cloud, session->second, std::move(password)));
  co_return force_sign_out_state(state, kAccountDeleted);
}

std::span<const AsyncBodyEntry> service_async_bodies() { return kServiceAsyncBodies; }

}  // namespace tavo::app::commands
