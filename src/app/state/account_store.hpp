#pragma once
// The signed-in account and everything that has to change with it: the account view,
// this device's mesh agent and what it announced, the private-cloud standby configuration
// and its worker's stop signal, the lease this run holds active, and, outside this object,
// the host's account binding and the cloud session and mesh peer files. A sign-in, a
// sign-out, a new announcement, a standby reconfiguration and the taking of a cloud answer
// each run whole and one at a time, so that nobody sees or leaves an account without the
// agent, lease and binding that belong to it, and an answer that came for an account signed
// out meanwhile brings none of it back.
//
// Locks: every field has its own, held for a copy or an exchange. `transition_` is held
// for a whole step that changes several fields, and is always taken first. Where two are
// held together the order is transition_ -> mesh_ -> announced_; the account, lease,
// standby and stop locks are only ever taken alone or right under transition_. No method waits
// for the network or suspends: none holds a lock across a co_await.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/state/account.hpp"
#include "app/state/account_session.hpp"
#include "app/state/cloud_seams.hpp"
#include "base/file_stamp.hpp"

namespace tavo {
class WatchFlag;
}

namespace tavo::app {

/// The failure of a command whose cloud answer came for an account signed out or changed
/// while it waited.
inline constexpr std::string_view kAccountChangedText = "ACCOUNT_CHANGED: the account changed while the cloud answered";

/// What a mesh agent was started announcing of this device's hosting: the listener's port
/// (0 while it does not host) and LAN addresses, and the agent that announced them.
struct AnnouncedHosting {
  std::weak_ptr<CloudMeshHandle> agent;
  std::uint16_t trp_port = 0;
  std::vector<std::string> lan_addrs;
};

/// Starts the mesh agent of a signed-in account: the program's cloud caches, cloud base
/// URL, access token, and how this device announces itself.
using MeshAgentSpawner = std::function<std::shared_ptr<CloudMeshHandle>(
    std::shared_ptr<remote::cloud::CloudCaches>, const std::string&, const std::string&, MeshDeviceRegistration,
    std::shared_ptr<LocalAgentHostBackend>)>;

class AccountStore {
 public:
  /// The device the account belongs to, fixed for the life of the store.
  struct Device {
    std::filesystem::path data_dir;
    std::string device_id;
    std::string host_public_key_hex;  // 64 lower-case hex digits
    std::shared_ptr<LocalAgentHostBackend> host;
    MeshAgentSpawner spawn_mesh_agent;
    /// Handed to every agent the store starts.
    std::shared_ptr<remote::cloud::CloudCaches> cloud_caches;
  };

  /// The store of a state built at start: the account read from the data directory, the
  /// agent already started for it (may be null) and the standby configuration read.
  AccountStore(Device device, AccountSessionView account, std::shared_ptr<CloudMeshHandle> agent,
               std::optional<StandbySelfHostedConfig> standby);
  ~AccountStore();
  AccountStore(const AccountStore&) = delete;
  AccountStore& operator=(const AccountStore&) = delete;

  // ---- The account view -------------------------------------------------------------

  /// A copy of the account as it stands.
  AccountSessionView view() const;
  /// The cloud URL and access token of a signed-in account, none otherwise.
  std::optional<std::pair<std::string, std::string>> cloud_session() const;
  /// Replaces the view whole, then stores it as its trust mode says, in one turn with
  /// sign-ins and sign-outs.
  void replace(const AccountSessionView& next);
  /// Replaces the view with `next`, and stores it, only while it is still `copied`: a
  /// sign-out or a new sign-in since the copy wins. True when replaced.
  bool replace_if_unchanged(const AccountSessionView& copied, const AccountSessionView& next);
  /// What a cloud answer read for the account `copied` becomes, in one turn with sign-ins
  /// and sign-outs and only while the account is still `copied`: the view replaced by
  /// `next` and stored, then `session` stored as the cloud session (none: nothing stored,
  /// as for a temporary session). False, changing nothing, when a sign-out or any other
  /// change came while the cloud answered: the answer belongs to an account that is gone.
  bool renew_if_unchanged(const AccountSessionView& copied, const AccountSessionView& next,
                          const std::optional<PersistedCloudSession>& session);
  /// A renewed session for the sign-in `copied` (its cloud and refresh token), as
  /// renew_if_unchanged but while the sign-in is the same: the cloud may have used up the
  /// old refresh token, so a name or picture the mesh reported meanwhile must not cost the
  /// renewed one. False, changing nothing, after a sign-out or another sign-in.
  bool renew_sign_in(const AccountSessionView& copied, const AccountSessionView& next,
                     const std::optional<PersistedCloudSession>& session);
  /// Takes the profile this device's own change produced into the account `copied`, as
  /// renew_if_unchanged does: the running agent is told first (it reports the account's
  /// profile from then on), then the view replaced by `next`. False when the account
  /// changed while the cloud answered.
  bool take_own_profile(const AccountSessionView& copied, const AccountSessionView& next);
  /// Runs `write` in one turn with sign-ins and sign-outs while the account is still
  /// signed in to the cloud at `cloud_url` with `access_token`: a file that belongs to that
  /// session (the mesh peer cache) is never written after a sign-out deleted it. True when
  /// it ran.
  bool while_cloud_session_is(const std::string& cloud_url, const std::string& access_token,
                              const std::function<void()>& write);
  /// Replaces the view held in memory and nothing else: nothing is stored, no lease made
  /// active (a state set up around a known account).
  void hold(AccountSessionView view);
  /// The signed-in view of `login` at `cloud_url`, as every sign-in builds it: this device,
  /// the login's e-mail, name, avatar (absent when empty) and lease. Tokens, trust mode,
  /// idle time-out and cloud status are the caller's to set.
  AccountSessionView signed_in_view_of(const CloudLoginResponse& login, std::optional<std::string> cloud_url) const;
  /// Makes the account's lease the active one when none is active and the account is
  /// signed in; an active lease stays as it is.
  void ensure_active_lease();
  /// The mesh lease this run holds active: the stored account's, a loaded or saved cloud
  /// session's, and a temporary sign-in's (which never reaches the disk). A copy.
  std::optional<proto::records::DeviceMeshLease> active_lease() const;
  /// Makes `lease` the active lease (an absent one clears it); the one it replaces is
  /// released after the lock.
  void set_active_lease(std::optional<proto::records::DeviceMeshLease> lease);

  // ---- Signing in and out -----------------------------------------------------------

  /// Makes `login` the signed-in account: with a cloud the session is stored (trusted) or
  /// kept in memory only (temporary), the local host is bound to the account when the
  /// login's lease verifies for this device, its listener started unless hosting is
  /// paused, and a mesh agent announcing this device replaces the running one (none starts
  /// without an access token). The view is stored as its trust mode says and returned; the
  /// idle time-out is clamped to 5..720 minutes.
  AccountSessionView sign_in(const CloudLoginResponse& login, const std::optional<std::string>& cloud_url,
                             bool temporary, std::uint32_t idle_timeout_mins);
  /// Makes a password login at `cloud_url` the signed-in, trusted account: the session is
  /// stored, an agent started as start_password_sign_in_agent does, and the view (with the
  /// agent's status, or `lease_error` when the agent has none) stored and returned.
  AccountSessionView sign_in_with_password(const CloudLoginResponse& login, const std::string& cloud_url,
                                           std::optional<std::string> lease_error, std::uint32_t idle_timeout_mins);
  /// Signs the account out on this device: the mesh agent stops and the host is unbound,
  /// then `end_sessions` runs (what else the account's sessions hold), then the mesh peer
  /// cache and the cloud session (with the active lease) are deleted, the signed-out view
  /// is stored and the standby reconfigured. Returns the signed-out view.
  AccountSessionView sign_out(const std::function<void()>& end_sessions);

  // ---- The mesh agent ---------------------------------------------------------------

  /// The running agent; null while none runs.
  std::shared_ptr<CloudMeshHandle> mesh_agent() const;
  /// Whether the running agent saw the account's authentication expire.
  bool mesh_auth_expired() const;
  /// Puts an agent started elsewhere in the slot with no record of what it announced (as
  /// at start); the one it replaces is shut down.
  void adopt_mesh_agent(std::shared_ptr<CloudMeshHandle> agent);
  /// Takes the agent out and shuts it down (the device leaves the mesh's live
  /// signalling); nothing while none runs.
  void shut_down_mesh_agent();
  /// Tells the running agent the profile this device's own change produced.
  void note_profile(const MeshProfile& profile);
  /// Takes the profile the mesh reported into a signed-in account (trimmed display name
  /// and avatar; a blank avatar removes it) and stores it; the new view when it changed,
  /// else none (also without an agent or a signed-in account).
  std::optional<AccountSessionView> take_mesh_profile();
  /// Takes the mesh's profile as take_mesh_profile does and answers the signed-in view
  /// once for every change taken since the last answer, also a change that a read of the
  /// account (view_with_cloud_status) took first; none otherwise.
  std::optional<AccountSessionView> take_profile_announcement();
  /// The account after take_mesh_profile, with the agent's live status ("cloud_online",
  /// "cloud_error") in the copy returned; offline without an agent.
  AccountSessionView view_with_cloud_status();
  /// Starts the mesh agent of a password sign-in and puts it in the slot (the agent it
  /// replaces is shut down): announcing this device as it hosts right now (port, LAN
  /// addresses, targets, the host serving the cloud's relay opens), or, while it does not
  /// host, as registration_without_hosting does. It binds the host to no account: the
  /// registration sync that follows does. The new agent (may be null).
  std::shared_ptr<CloudMeshHandle> start_password_sign_in_agent(const std::string& cloud_url,
                                                                const std::string& access_token);
  /// Announces this device again with its current port, LAN addresses, targets and PIN
  /// requirement by replacing the agent, the host bound by the account's lease only when
  /// it verifies. Nothing without a cloud URL, an access token and a lease; never starts
  /// the listener.
  void announce_hosting();
  /// Announces again (as announce_hosting) when the hosting changed since the running
  /// agent announced it: the listener started, stopped, paused or moved, or its LAN
  /// addresses changed. Only in place of that very agent, so a sign-out or another
  /// announcement meanwhile wins; nothing without a running agent, a cloud URL, a token
  /// and a lease. True when it announced.
  bool announce_hosting_change();
  /// How a sign-in announces this device before it hosts: its id, name and key, no port,
  /// addresses or targets, no PIN requirement.
  MeshDeviceRegistration registration_without_hosting() const;
  /// Binds the host to the account user of `lease` only when the lease verifies under the
  /// key trusted for `cloud_url` and names this device and its key; otherwise to nobody,
  /// so that controllers of the account need the PIN as any other. True when bound.
  bool bind_host_to_verified_lease(const std::optional<proto::records::DeviceMeshLease>& lease,
                                   const std::optional<std::string>& cloud_url) const;

  // ---- The private-cloud standby ----------------------------------------------------

  /// The standby configuration held in memory, else the one stored in the data directory.
  std::optional<StandbySelfHostedConfig> standby_config() const;
  /// The authorities the self-hosted relay files name (the program's, in its cloud
  /// caches): every read or write of those files is given it.
  remote::cloud::SelfHostedAuthorities& self_hosted_authorities() const;
  /// The cloud's shared HTTP clients (the program's, in its cloud caches); none for a store
  /// given no caches.
  remote::cloud::CloudHttpClients* cloud_http_clients() const;
  /// Replaces the configuration held in memory (reconfigure_standby applies it).
  void set_standby(std::optional<StandbySelfHostedConfig> config);
  /// Takes the standby worker's stop signal out and raises it; nothing while none runs.
  void stop_standby_worker();
  /// Stops a running standby worker, then lets the configuration decide the host's
  /// self-hosted flag and, when no account lease does, its account binding.
  void reconfigure_standby();

 private:
  struct HostingFacts;
  struct Binding;

  MeshDeviceRegistration registration_of(std::string display_name, const HostingFacts& facts) const;
  HostingFacts live_hosting(bool whole) const;
  bool install_mesh_agent(const std::shared_ptr<CloudMeshHandle>& next, const HostingFacts& facts,
                          const std::optional<Binding>& binding,
                          const std::optional<std::shared_ptr<CloudMeshHandle>>& expected);
  bool announce_hosting_of(const AccountSessionView& view,
                           const std::optional<std::shared_ptr<CloudMeshHandle>>& expected);
  std::shared_ptr<CloudMeshHandle> start_password_agent(const std::string& cloud_url,
                                                        const std::string& access_token);
  void store_view(const AccountSessionView& view);
  /// Stores `view` as its trust mode says and makes its lease the active one.
  void persist(const AccountSessionView& view);
  /// Stores the session for the next start and makes its lease the active one, even when
  /// the file cannot be written.
  void save_session(const PersistedCloudSession& session);
  /// Deletes the stored cloud session and clears the active lease.
  void clear_session();
  void reconfigure_standby_in_turn();

  const Device device_;

  /// Held for a whole sign-in, sign-out, announcement, standby reconfiguration or
  /// replacement of the view.
  std::mutex transition_;
  mutable std::shared_mutex account_lock_;
  AccountSessionView account_;
  mutable std::mutex mesh_lock_;
  std::shared_ptr<CloudMeshHandle> mesh_;
  /// What `mesh_` announced; taken only inside mesh_lock_ when both are.
  mutable std::mutex announced_lock_;
  AnnouncedHosting announced_;
  /// A profile change taken from the mesh that no announcement has reported yet.
  std::atomic<bool> profile_unannounced_{false};
  mutable std::shared_mutex standby_lock_;
  std::optional<StandbySelfHostedConfig> standby_;
  /// The saved private node's file as last read, while no worker holds a config.
  mutable StampedFileCache<std::optional<StandbySelfHostedConfig>> standby_file_;
  mutable std::mutex standby_stop_lock_;
  std::shared_ptr<WatchFlag> standby_stop_;
  mutable std::mutex lease_lock_;
  std::optional<proto::records::DeviceMeshLease> active_lease_;
};

/// Stores the view: a signed-in temporary one leaves only the signed-out view on disk
/// (and no cloud session); its lease stays active only through the store's own
/// (AccountStore::persist). Error: the save's.
Result<void> persist_account_respecting_trust_mode(const std::filesystem::path& data_dir,
                                                   const AccountSessionView& view);

}  // namespace tavo::app
