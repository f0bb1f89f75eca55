#include "app/commands/remote_signout.hpp"

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include "app/state/account_session.hpp"
#include "app/state/remote_app_state.hpp"
#include "base/async.hpp"
#include "base/utf8.hpp"
#include "remote/client/connect_request.hpp"
#include "remote/client/trp_remote_client.hpp"
#include "remote/client/typed_requests.hpp"
#include "remote/cloud/cloud_client.hpp"
#include "remote/cloud/device_signout.hpp"

namespace tavo::app::commands {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using remote::client::TrpRemoteClient;

constexpr std::string_view kCallerPlatform = "ios";
constexpr std::string_view kAdminControllerName = "TaVo-Mobile-Admin";
constexpr auto kSignoutLanConnectLimit = 1200ms;

struct AccountRoadFacts {
  std::shared_ptr<remote::client::ControllerContext> controller;
  std::optional<std::string> cloud_url;
  std::optional<std::string> access_token;
  std::optional<proto::records::DeviceMeshLease> lease;
  remote::cloud::CloudHttpClients* http_clients = nullptr;
};

// A LAN address answers for whatever device listens there: the connect names the desktop
// it expects, so another host is refused at its welcome, before any request. It carries
// the account's user id and lease, never the access token.
asio::awaitable<bool> sign_out_over_lan(const std::string& address, const std::string& target,
                                        const AccountRoadFacts& account) {
  remote::client::ConnectRequest request;
  request.controller = account.controller;
  request.address = address;
  request.client_name = std::string(kAdminControllerName);
  request.client_platform = std::string(kCallerPlatform);
  if (account.lease) request.account_user_id = account.lease->user_id;
  request.lease = account.lease;
  request.expected_host_id = target;
  auto connected = co_await with_timeout(TrpRemoteClient::connect_with_account(std::move(request)),
                                         kSignoutLanConnectLimit, std::string("LAN_SIGNOUT_TIMEOUT: no session in time"));
  if (!connected) co_return false;
  const std::shared_ptr<TrpRemoteClient> session = std::move(*connected);
  const auto done = co_await remote::client::sign_out_host_account(*session);
  session->disconnect();
  co_return done.has_value();
}

asio::awaitable<Result<void>> sign_out_over_cloud(const AccountRoadFacts& account, const std::string& target) {
  TRY_CO(auto client, remote::cloud::CloudClient::create(account.http_clients, *account.cloud_url));
  co_return co_await remote::cloud::sign_out_remote_device(client, *account.access_token, kCallerPlatform, target);
}

bool present(const std::optional<std::string>& text) {
  return text && !trim_white_space(*text).empty();
}

asio::awaitable<CommandResult> remote_sign_out_desktop_device(CommandCall call) {
  RemoteAppState& state = *call.state;
  const std::string target = call.args.text(0);
  std::vector<std::string> lan_addrs;
  if (call.args.given(1)) lan_addrs = call.args.get<std::vector<std::string>>(1);

  if (trim_white_space(target) == state.device_id) co_return fail(std::string(kSignOutSelfRefused));

  bool signed_out = false;
  std::string recorded;

  // The open session to the host, when one is stored under exactly that id and still live.
  if (const auto session = state.clients->find(target); session && session->is_connected()) {
    if (auto done = co_await remote::client::sign_out_host_account(*session); done) {
      session->disconnect();
      // Only this session: a newer one stored meanwhile is another connect's.
      (void)state.clients->remove(target, session);
      signed_out = true;
    } else {
      recorded = std::move(done.error());
    }
  }

  state.account.ensure_active_lease();
  AccountRoadFacts account;
  account.controller = state.controller;
  account.http_clients = &state.cloud_caches->http_clients;
  {
    const AccountSessionView stored = state.account.view();
    account.cloud_url = stored.cloud_url;
    account.access_token = stored.access_token;
    account.lease = stored.lease;
  }

  // One after the other, in the order given; failures here are not reported.
  for (const std::string& entry : lan_addrs) {
    if (signed_out) break;
    if (trim_white_space(entry).empty() || entry.ends_with(":0")) continue;
    signed_out = co_await sign_out_over_lan(entry, target, account);
  }

  // Whatever the roads before achieved: the cloud also forgets the desktop's tokens.
  if (present(account.cloud_url) && present(account.access_token)) {
    if (auto done = co_await sign_out_over_cloud(account, target); done) {
      signed_out = true;
    } else if (recorded.empty()) {
      recorded = std::move(done.error());
    }
  }

  if (signed_out) co_return boost::json::value(nullptr);
  if (!recorded.empty()) co_return fail(std::move(recorded));
  co_return fail(std::string(kSignOutUnreachable));
}

constexpr AsyncBodyEntry kRemoteSignoutAsyncBodies[] = {
    {"remote_sign_out_desktop_device", &remote_sign_out_desktop_device},
};

}  // namespace

std::span<const AsyncBodyEntry> remote_signout_async_bodies() { return kRemoteSignoutAsyncBodies; }

}  // namespace tavo::app::commands
