#include "app/connect/remote_signout.hpp"

#include <chrono>
#include <memory>
#include <optional>
#include <utility>

#include "app/connect/adopt.hpp"
#include "app/state/remote_app_state.hpp"
#include "base/async.hpp"
#include "base/utf8.hpp"
#include "proto/cloud/mesh_registration.hpp"
#include "remote/client/trp_remote_client.hpp"
#include "remote/client/typed_requests.hpp"
#include "remote/cloud/cloud_client.hpp"
#include "remote/cloud/device_signout.hpp"

namespace tavo::app::connect {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using remote::client::TrpRemoteClient;

constexpr auto kSignoutLanConnectLimit = 1200ms;

// The administrator's connect: it signs the desktop out and leaves.
constexpr std::string_view kAdminControllerName = "TaVo-Mobile-Admin";

// A LAN address answers for whatever device listens there: the connect names the desktop
// it expects, so another host is refused at its welcome, before any request. It carries
// the account's user id and lease, never the access token.
asio::awaitable<bool> sign_out_over_lan(RemoteAppState& state, const std::string& address, const std::string& target,
                                        const AccountFacts& account) {
  remote::client::ConnectRequest request = connect_request(state, {}, address, std::nullopt);
  request.client_name = std::string(kAdminControllerName);
  request.account_user_id = account.user_id();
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

asio::awaitable<Result<void>> sign_out_over_cloud(RemoteAppState& state, const AccountFacts& account,
                                                  const std::string& target) {
  TRY_CO(auto client, remote::cloud::CloudClient::create(&state.cloud_caches->http_clients, *account.cloud_url));
  co_return co_await remote::cloud::sign_out_remote_device(client, *account.access_token, proto::cloud::kOwnOsPlatform,
                                                           target);
}

bool present(const std::optional<std::string>& text) { return text && !trim_white_space(*text).empty(); }

}  // namespace

asio::awaitable<Result<void>> remote_sign_out_desktop_device_inner(RemoteAppState& state, std::string target,
                                                                  std::vector<std::string> lan_addrs) {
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
  const AccountFacts account = account_facts(state);

  // One after the other, in the order given; failures here are not reported.
  for (const std::string& entry : lan_addrs) {
    if (signed_out) break;
    if (trim_white_space(entry).empty() || entry.ends_with(":0")) continue;
    signed_out = co_await sign_out_over_lan(state, entry, target, account);
  }

  // Whatever the roads before achieved: the cloud also forgets the desktop's tokens.
  if (present(account.cloud_url) && present(account.access_token)) {
    if (auto done = co_await sign_out_over_cloud(state, account, target); done) {
      signed_out = true;
    } else if (recorded.empty()) {
      recorded = std::move(done.error());
    }
  }

  if (signed_out) co_return Result<void>{};
  if (!recorded.empty()) co_return fail(std::move(recorded));
  co_return fail(std::string(kSignOutUnreachable));
}

}  // namespace tavo::app::connect
