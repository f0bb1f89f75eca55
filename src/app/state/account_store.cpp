#include "app/state/account_store.hpp"

#include <algorithm>
#include <system_error>

#include "app/agent_host/local_agent_host.hpp"
#include "app/base/device_name.hpp"
#include "base/log.hpp"
#include "base/utf8.hpp"
#include "base/watch_flag.hpp"
#include "remote/cloud/cloud_caches.hpp"
#include "remote/cloud/cloud_client.hpp"
#include "remote/cloud/cloud_trust.hpp"

namespace tavo::app {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kAccountMeshPeersCacheFile = "mesh_peers_cache.json";

// The account holds for this run whether or not its file took it (the cloud already
// granted it); a file that did not is said in the diagnostic log.
void said_if_unsaved(const Result<void>& saved) {
  if (!saved) {
    TAVO_LOG(log::Level::warn, "tavo::app::account", "the account is kept for this run only",
             {log::field("error", saved.error())});
  }
}

/// Sets `field` to the trimmed text when that is new; a blank text removes the field
/// only where `blank_clears`. True when the field changed.
bool take_profile_text(std::optional<std::string>& field, const std::optional<std::string>& reported,
                       bool blank_clears) {
  if (!reported) return false;
  const std::string_view text = trim_white_space(*reported);
  if (text.empty()) {
    if (!blank_clears || !field) return false;
    field.reset();
    return true;
  }
  if (field == text) return false;
  field = std::string(text);
  return true;
}

}  // namespace

/// What the mesh learns of this device's hosting. Empty (port 0) while hosting is paused
/// or nothing listens.
struct AccountStore::HostingFacts {
  std::uint16_t port = 0;
  std::vector<std::string> lan_addrs;
  std::vector<proto::records::RemoteTargetSummary> targets;
  std::shared_ptr<LocalAgentHostBackend> host;  // while hosting
};

/// The lease that binds the host when an agent takes the slot (none: the binding stays).
struct AccountStore::Binding {
  std::optional<proto::records::DeviceMeshLease> lease;
  std::optional<std::string> cloud_url;
};

AccountStore::AccountStore(Device device, AccountSessionView account, std::shared_ptr<CloudMeshHandle> agent,
                           std::optional<StandbySelfHostedConfig> standby)
    : device_(std::move(device)),
      account_(std::move(account)),
      mesh_(std::move(agent)),
      standby_(std::move(standby)) {}

AccountStore::~AccountStore() = default;

// ---- The account view -----------------------------------------------------------------

AccountSessionView AccountStore::view() const {
  std::shared_lock guard(account_lock_);
  return account_;
}

std::optional<std::pair<std::string, std::string>> AccountStore::cloud_session() const {
  std::shared_lock guard(account_lock_);
  if (!account_.cloud_url || !account_.access_token) return std::nullopt;
  return std::pair{*account_.cloud_url, *account_.access_token};
}

void AccountStore::store_view(const AccountSessionView& view) {
  {
    std::unique_lock guard(account_lock_);
    account_ = view;
  }
  persist(view);
}

void AccountStore::persist(const AccountSessionView& view) {
  said_if_unsaved(persist_account_respecting_trust_mode(device_.data_dir, view));
  set_active_lease(view.lease);
}

void AccountStore::save_session(const PersistedCloudSession& session) {
  set_active_lease(session.lease);
  // A session file that cannot be written leaves the session for this run only.
  said_if_unsaved(save_cloud_session(device_.data_dir, session));
}

void AccountStore::clear_session() {
  set_active_lease(std::nullopt);
  clear_cloud_session(device_.data_dir);
}

std::optional<proto::records::DeviceMeshLease> AccountStore::active_lease() const {
  std::lock_guard guard(lease_lock_);
  return active_lease_;
}

void AccountStore::set_active_lease(std::optional<proto::records::DeviceMeshLease> lease) {
  {
    std::lock_guard guard(lease_lock_);
    active_lease_.swap(lease);
  }
  // `lease` now holds the previous one, released here after the lock.
}

void AccountStore::replace(const AccountSessionView& next) {
  std::lock_guard turn(transition_);
  store_view(next);
}

bool AccountStore::renew_if_unchanged(const AccountSessionView& copied, const AccountSessionView& next,
                                      const std::optional<PersistedCloudSession>& session) {
  std::lock_guard turn(transition_);
  if (!replace_if_unchanged(copied, next)) return false;
  if (session) save_session(*session);
  return true;
}

bool AccountStore::renew_sign_in(const AccountSessionView& copied, const AccountSessionView& next,
                                 const std::optional<PersistedCloudSession>& session) {
  std::lock_guard turn(transition_);
  {
    std::unique_lock guard(account_lock_);
    if (!account_.signed_in || account_.cloud_url != copied.cloud_url || account_.refresh_token != copied.refresh_token) {
      return false;
    }
    account_ = next;
  }
  persist(next);
  if (session) save_session(*session);
  return true;
}

bool AccountStore::take_own_profile(const AccountSessionView& copied, const AccountSessionView& next) {
  std::lock_guard turn(transition_);
  if (view() != copied) return false;
  // The agent's last report predates this change: the account follows the agent's
  // reports, so the agent learns the answer first. A sync between the two brings in that
  // very answer or an older report, which the view below replaces.
  note_profile(MeshProfile{next.display_name, next.avatar});
  store_view(next);
  return true;
}

bool AccountStore::while_cloud_session_is(const std::string& cloud_url, const std::string& access_token,
                                          const std::function<void()>& write) {
  std::lock_guard turn(transition_);
  const auto session = cloud_session();
  if (!session || session->first != cloud_url || session->second != access_token) return false;
  write();
  return true;
}

bool AccountStore::replace_if_unchanged(const AccountSessionView& copied, const AccountSessionView& next) {
  {
    std::unique_lock guard(account_lock_);
    if (account_ != copied) return false;
    account_ = next;
  }
  persist(next);
  return true;
}

void AccountStore::hold(AccountSessionView view) {
  std::unique_lock guard(account_lock_);
  account_ = std::move(view);
}

AccountSessionView AccountStore::signed_in_view_of(const CloudLoginResponse& login,
                                                   std::optional<std::string> cloud_url) const {
  AccountSessionView view;
  view.signed_in = true;
  view.device_id = device_.device_id;
  view.email = login.email;
  view.display_name = login.display_name;
  if (!login.avatar.empty()) view.avatar = login.avatar;
  view.cloud_url = std::move(cloud_url);
  view.lease = login.lease;
  return view;
}

void AccountStore::ensure_active_lease() {
  if (active_lease()) return;
  const AccountSessionView current = view();
  if (current.signed_in && current.lease) set_active_lease(current.lease);
}

// ---- Signing in and out ----------------------------------------------------------------

AccountSessionView AccountStore::sign_in(const CloudLoginResponse& login, const std::optional<std::string>& cloud_url,
                                         bool temporary, std::uint32_t idle_timeout_mins) {
  std::lock_guard turn(transition_);
  LocalAgentHostBackend& host = *device_.host;
  bool cloud_online = false;
  bool agent_checks_the_key = false;
  std::optional<std::string> cloud_error;
  // Seeing a login is not enough to bind this device's host to an account: only a lease
  // its cloud signed for this very device does (none can, without a cloud).
  bind_host_to_verified_lease(login.lease, cloud_url);
  if (cloud_url) {
    if (temporary) {
      clear_session();
      set_active_lease(login.lease);
    } else {
      save_session(PersistedCloudSession{*cloud_url, login.access_token, login.refresh_token, login.lease});
    }
    HostingFacts facts;
    if (!host.is_shield_paused()) {
      if (host.trp_port() == 0) host.start_lan_listener(kPreferredHostPort);
      facts.port = host.trp_port();
      facts.lan_addrs = host.lan_addrs_if_listening();  // none when the start failed or hosting paused since
      facts.targets = host.list_targets();
      if (facts.port != 0) facts.host = device_.host;
    }
    if (!login.access_token.empty()) {
      auto agent = device_.spawn_mesh_agent(device_.cloud_caches, *cloud_url, login.access_token,
                                            registration_of(resolve_local_device_name(device_.data_dir), facts),
                                            facts.host);
      if (agent) {
        cloud_online = agent->is_online();
        cloud_error = agent->last_error();
      }
      agent_checks_the_key = agent != nullptr;
      install_mesh_agent(agent, facts, std::nullopt, std::nullopt);
    }
    // The agent compares the key its cloud states with the configured one on connecting;
    // without an agent the comparison runs here, in the background.
    if (!agent_checks_the_key) fetch_missing_cloud_authority_key(device_.cloud_caches, *cloud_url);
  }

  AccountSessionView view = signed_in_view_of(login, cloud_url);
  if (!login.access_token.empty()) view.access_token = login.access_token;
  // Tokens live in memory only; a temporary session never reaches the session file, so it
  // can be renewed during this run and not beyond it.
  if (!login.refresh_token.empty()) view.refresh_token = login.refresh_token;
  view.cloud_online = cloud_online;
  view.cloud_error = std::move(cloud_error);
  view.trust_mode = temporary ? "temporary" : "trusted";
  view.temp_idle_timeout_mins = std::clamp(idle_timeout_mins, kMinTempIdleTimeoutMins, kMaxTempIdleTimeoutMins);
  store_view(view);
  return view;
}

AccountSessionView AccountStore::sign_in_with_password(const CloudLoginResponse& login, const std::string& cloud_url,
                                                       std::optional<std::string> lease_error,
                                                       std::uint32_t idle_timeout_mins) {
  std::lock_guard turn(transition_);
  save_session(PersistedCloudSession{cloud_url, login.access_token, login.refresh_token, login.lease});
  // Hosting already: announced with the live listener, not as a device that hosts nothing.
  auto agent = start_password_agent(cloud_url, login.access_token);
  AccountSessionView view = signed_in_view_of(login, cloud_url);
  if (agent) {
    view.cloud_online = agent->is_online();
    view.cloud_error = agent->last_error();
  }
  if (!view.cloud_error) view.cloud_error = std::move(lease_error);
  view.access_token = login.access_token;
  view.refresh_token = login.refresh_token;
  view.trust_mode = "trusted";
  view.temp_idle_timeout_mins = idle_timeout_mins;
  store_view(view);
  // The agent compares the key its cloud states with the configured one on connecting;
  // without an agent the comparison runs here, in the background.
  if (!agent) fetch_missing_cloud_authority_key(device_.cloud_caches, cloud_url);
  return view;
}

AccountSessionView AccountStore::sign_out(const std::function<void()>& end_sessions) {
  std::lock_guard turn(transition_);
  shut_down_mesh_agent();
  device_.host->set_bound_user_id(std::nullopt);
  if (end_sessions) end_sessions();
  std::error_code ignored;
  fs::remove(device_.data_dir / kAccountMeshPeersCacheFile, ignored);
  clear_session();

  const AccountSessionView signed_out;
  {
    std::unique_lock guard(account_lock_);
    account_ = signed_out;
  }
  said_if_unsaved(save_account(device_.data_dir, signed_out));
  reconfigure_standby_in_turn();
  return signed_out;
}

// ---- The mesh agent --------------------------------------------------------------------

std::shared_ptr<CloudMeshHandle> AccountStore::mesh_agent() const {
  std::lock_guard guard(mesh_lock_);
  return mesh_;
}

bool AccountStore::mesh_auth_expired() const {
  std::lock_guard guard(mesh_lock_);
  return mesh_ && mesh_->is_auth_expired();
}

void AccountStore::adopt_mesh_agent(std::shared_ptr<CloudMeshHandle> agent) {
  std::lock_guard guard(mesh_lock_);
  if (auto old = std::exchange(mesh_, std::move(agent)); old && old != mesh_) old->shutdown();
}

void AccountStore::shut_down_mesh_agent() {
  std::lock_guard guard(mesh_lock_);
  if (auto mesh = std::exchange(mesh_, nullptr)) mesh->shutdown();
}

void AccountStore::note_profile(const MeshProfile& profile) {
  std::lock_guard guard(mesh_lock_);
  if (mesh_) mesh_->note_profile(profile);
}

std::optional<AccountSessionView> AccountStore::take_mesh_profile() {
  std::optional<MeshProfile> profile;
  {
    std::lock_guard guard(mesh_lock_);
    if (!mesh_) return std::nullopt;
    profile = mesh_->latest_profile();
  }
  AccountSessionView next = view();
  if (!next.signed_in || !profile) return std::nullopt;
  const AccountSessionView copied = next;
  bool changed = take_profile_text(next.display_name, profile->display_name, false);
  changed = take_profile_text(next.avatar, profile->avatar, true) || changed;
  // The profile belongs to the session copied: written over a sign-out, it would bring
  // that session back.
  if (!changed || !replace_if_unchanged(copied, next)) return std::nullopt;
  profile_unannounced_.store(true, std::memory_order_release);
  return next;
}

std::optional<AccountSessionView> AccountStore::take_profile_announcement() {
  (void)take_mesh_profile();
  if (!profile_unannounced_.exchange(false, std::memory_order_acq_rel)) return std::nullopt;
  AccountSessionView current = view();
  if (!current.signed_in) return std::nullopt;
  return current;
}

AccountSessionView AccountStore::view_with_cloud_status() {
  (void)take_mesh_profile();
  AccountSessionView current = view();
  std::lock_guard guard(mesh_lock_);
  current.cloud_online = mesh_ ? mesh_->is_online() : false;
  // A restored lease that did not verify stays on the card until the agent has something
  // to say or a new sign-in replaces the account.
  const bool lease_invalid = current.cloud_error && current.cloud_error->starts_with("LEASE_INVALID");
  std::optional<std::string> agent_error = mesh_ ? mesh_->last_error() : std::nullopt;
  if (agent_error || !lease_invalid) current.cloud_error = std::move(agent_error);
  return current;
}

MeshDeviceRegistration AccountStore::registration_of(std::string display_name, const HostingFacts& facts) const {
  MeshDeviceRegistration r;
  r.device_id = device_.device_id;
  r.display_name = std::move(display_name);
  r.os_platform = "ios";
  r.node_kind = "android_device";
  r.apk_flavor = "full";
  r.public_key_hex = device_.host_public_key_hex;
  r.trp_port = facts.port;
  r.lan_addrs = facts.lan_addrs;
  r.requires_pin = device_.host->requires_pin();
  r.targets = facts.targets;
  return r;
}

MeshDeviceRegistration AccountStore::registration_without_hosting() const {
  MeshDeviceRegistration r = registration_of(resolve_local_device_name(device_.data_dir), HostingFacts{});
  r.requires_pin = false;
  return r;
}

/// The listener's port and LAN addresses (and, when asked, the targets and the host) while
/// hosting runs unpaused; nothing otherwise.
AccountStore::HostingFacts AccountStore::live_hosting(bool whole) const {
  HostingFacts facts;
  LocalAgentHostBackend& host = *device_.host;
  if (host.is_shield_paused() || host.trp_port() == 0) return facts;
  facts.port = host.trp_port();
  facts.lan_addrs = host.lan_addrs_if_listening();
  if (whole) {
    facts.targets = host.list_targets();
    facts.host = device_.host;
  }
  return facts;
}

/// Puts `next` in the mesh slot, recording what it announced, and binds the host as
/// `binding` says; with `expected`, only in place of that very agent (else `next` is shut
/// down: a sign-out or another announcement came first). The agent replaced is shut down
/// under the slot's lock, so that two agents never announce this device at once, and the
/// binding is made there, so that a sign-out after it unbinds last.
bool AccountStore::install_mesh_agent(const std::shared_ptr<CloudMeshHandle>& next, const HostingFacts& facts,
                                      const std::optional<Binding>& binding,
                                      const std::optional<std::shared_ptr<CloudMeshHandle>>& expected) {
  std::lock_guard guard(mesh_lock_);
  if (expected && mesh_ != *expected) {
    if (next) next->shutdown();
    return false;
  }
  if (binding) bind_host_to_verified_lease(binding->lease, binding->cloud_url);
  if (auto old = std::exchange(mesh_, next)) old->shutdown();
  std::lock_guard record(announced_lock_);
  announced_ = AnnouncedHosting{next, facts.port, facts.lan_addrs};
  return true;
}

/// Announces this device as it hosts now through a new agent of `view`'s account (which
/// holds a cloud URL, a token and a lease), the host bound by the lease only when it
/// verifies; with `expected`, only in place of that agent.
bool AccountStore::announce_hosting_of(const AccountSessionView& view,
                                       const std::optional<std::shared_ptr<CloudMeshHandle>>& expected) {
  const HostingFacts facts = live_hosting(true);
  // The name the user chose, as a sign-in announces it: renaming the device re-announces
  // right after storing the new name.
  auto agent = device_.spawn_mesh_agent(device_.cloud_caches, *view.cloud_url, *view.access_token,
                                        registration_of(resolve_local_device_name(device_.data_dir), facts),
                                        facts.host);
  return install_mesh_agent(agent, facts, Binding{view.lease, view.cloud_url}, expected);
}

std::shared_ptr<CloudMeshHandle> AccountStore::start_password_agent(const std::string& cloud_url,
                                                                    const std::string& access_token) {
  const HostingFacts facts = live_hosting(true);
  MeshDeviceRegistration registration =
      facts.host ? registration_of(resolve_local_device_name(device_.data_dir), facts) : registration_without_hosting();
  auto agent =
      device_.spawn_mesh_agent(device_.cloud_caches, cloud_url, access_token, std::move(registration), facts.host);
  // The sign-in binds nothing: the host is bound by the registration sync that follows.
  install_mesh_agent(agent, facts, std::nullopt, std::nullopt);
  return agent;
}

std::shared_ptr<CloudMeshHandle> AccountStore::start_password_sign_in_agent(const std::string& cloud_url,
                                                                            const std::string& access_token) {
  std::lock_guard turn(transition_);
  return start_password_agent(cloud_url, access_token);
}

void AccountStore::announce_hosting() {
  std::lock_guard turn(transition_);
  const AccountSessionView current = view();
  if (!current.cloud_url || !current.access_token || !current.lease) return;
  announce_hosting_of(current, std::nullopt);
}

bool AccountStore::announce_hosting_change() {
  std::lock_guard turn(transition_);
  const AccountSessionView current = view();
  if (!current.cloud_url || !current.access_token || !current.lease) return false;
  const std::shared_ptr<CloudMeshHandle> running = mesh_agent();
  // No agent: signed out, or on the way out; nothing announces this device.
  if (!running) return false;
  AnnouncedHosting announced;  // an agent started without a record (at start) hosts nothing
  {
    std::lock_guard guard(announced_lock_);
    if (announced_.agent.lock() == running) announced = announced_;
  }
  const HostingFacts now = live_hosting(false);
  if (now.port == announced.trp_port && now.lan_addrs == announced.lan_addrs) return false;
  return announce_hosting_of(current, running);
}

bool AccountStore::bind_host_to_verified_lease(const std::optional<proto::records::DeviceMeshLease>& lease,
                                               const std::optional<std::string>& cloud_url) const {
  const bool verified = lease_binds_this_device(lease, cloud_url, device_.device_id, device_.host_public_key_hex,
                                                remote::cloud::now_epoch_ms());
  device_.host->set_bound_user_id(verified ? std::optional(lease->user_id) : std::nullopt);
  return verified;
}

// ---- The private-cloud standby -----------------------------------------------------------

std::optional<StandbySelfHostedConfig> AccountStore::standby_config() const {
  {
    std::shared_lock guard(standby_lock_);
    if (standby_) return standby_;
  }
  bool read = false;
  auto config = standby_file_.get(device_.data_dir / remote::cloud::kStandbySelfHostedFile, [&] {
    read = true;
    return load_standby_self_hosted(self_hosted_authorities(), device_.data_dir);
  });
  // What a read would have told the trusted authorities, told again.
  if (!read) self_hosted_authorities().trust_standby(config);
  return config;
}

remote::cloud::SelfHostedAuthorities& AccountStore::self_hosted_authorities() const {
  return device_.cloud_caches->self_hosted_authorities;
}

remote::cloud::CloudHttpClients* AccountStore::cloud_http_clients() const {
  return device_.cloud_caches ? &device_.cloud_caches->http_clients : nullptr;
}

void AccountStore::set_standby(std::optional<StandbySelfHostedConfig> config) {
  std::unique_lock guard(standby_lock_);
  standby_ = std::move(config);
}

void AccountStore::stop_standby_worker() {
  std::shared_ptr<WatchFlag> stop;
  {
    std::lock_guard guard(standby_stop_lock_);
    stop = std::exchange(standby_stop_, nullptr);
  }
  if (stop) stop->set(true);
}

void AccountStore::reconfigure_standby() {
  std::lock_guard turn(transition_);
  reconfigure_standby_in_turn();
}

void AccountStore::reconfigure_standby_in_turn() {
  stop_standby_worker();

  const auto config = standby_config();
  device_.host->set_self_hosted_enforced(config.has_value() ||
                                         !load_self_hosted_relays(self_hosted_authorities(), device_.data_dir).empty());
  if (view().lease) return;
  const auto again = standby_config();
  const std::string_view token =
      again && again->access_token ? trim_white_space(*again->access_token) : std::string_view();
  if (token.empty()) {
    device_.host->set_bound_user_id(std::nullopt);
  } else {
    device_.host->set_bound_user_id(private_node_scope_id(token));
  }
}

Result<void> persist_account_respecting_trust_mode(const fs::path& data_dir, const AccountSessionView& view) {
  if (view.signed_in && view.trust_mode == "temporary") {
    clear_cloud_session(data_dir);
    return save_account(data_dir, AccountSessionView{});
  }
  return save_account(data_dir, view);
}

}  // namespace tavo::app
