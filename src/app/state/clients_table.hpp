#pragma once
// The live controller sessions, one per host id, with their lock inside; shared with the
// frame server. A session whose transport went down stays recorded until a lookup or a
// sweep retires it; the retired ones wait (at most kMaxEnded, oldest first) for the next
// eviction to tell the front end how they ended. Every session the table lets go is
// released after its lock: the last reference may end a session, and that must never run
// under the lock.

#include <cstddef>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.hpp"

namespace tavo::remote::client {
class TrpRemoteClient;
}

namespace tavo::app {

class ClientsTable {
 public:
  using Client = remote::client::TrpRemoteClient;
  using ClientPtr = std::shared_ptr<Client>;
  /// A recorded session with the host id it is recorded under.
  using Entry = std::pair<std::string, ClientPtr>;
  static constexpr std::size_t kMaxEnded = 64;

  /// A session the eviction takes out: its host kicked it (`kicked`), or its transport is
  /// down.
  struct Ended {
    std::string host_id;
    ClientPtr client;
    bool kicked = false;
  };
  /// What a sweep leaves: the connected sessions, and the ended ones it pushed out of a
  /// full retired list (never to be reported).
  struct Sweep {
    std::vector<Entry> connected;
    std::vector<ClientPtr> pushed_out;
  };

  // ---- Looking up (nothing is retired) --------------------------------------------------
  /// The host's recorded session, connected or not; null when there is none.
  ClientPtr find(std::string_view host_id) const;
  /// The first connected session, in host id order, for which `matches` holds; null when
  /// none does. `matches` runs under the table's lock: it must not wait, nor call back into
  /// the table or any other owner.
  ClientPtr find_connected(const std::function<bool(const Client&)>& matches) const;
  /// Every recorded session, in host id order, ended ones not retired yet included.
  std::vector<Entry> entries() const;
  /// How many sessions are recorded, ended ones not retired yet included.
  std::size_t size() const;

  // ---- Looking up, retiring what ended ------------------------------------------------
  /// The host's connected session. Errors: "host '<id>' disconnected" when its transport is
  /// down (the session is retired: the next eviction reports it), "host '<id>' is not
  /// connected" when there is none.
  Result<ClientPtr> get(std::string_view host_id);
  /// Retires every recorded session whose transport is down and gives the connected ones.
  Sweep retire_ended();
  /// Whether a session recorded under none of `host_ids` would fit: ended ones are retired
  /// first, then fewer than `limit` may be recorded.
  bool has_room(std::size_t limit, std::initializer_list<std::string_view> host_ids);

  // ---- Recording ------------------------------------------------------------------------
  /// Records `client` as the host's session; gives the one it replaced (null when none,
  /// `client` itself when it was recorded already).
  ClientPtr record(const std::string& host_id, ClientPtr client);
  /// `record` when there is room (as `has_room` for `host_id`); none, and nothing
  /// recorded, when the table is full.
  std::optional<ClientPtr> record_if_room(const std::string& host_id, ClientPtr client, std::size_t limit);
  /// Puts `fresh` in the place of `old` when `old` is still the host's session and
  /// connected; whether it did. The caller keeps `old` and ends it.
  bool replace(const std::string& host_id, const ClientPtr& old, ClientPtr fresh);

  // ---- Taking out -----------------------------------------------------------------------
  /// Takes the host's session out when it still is `client` (a newer one stays); whether
  /// it did. A session of the host retired earlier is still reported.
  bool remove(const std::string& host_id, const ClientPtr& client);
  /// Takes the host's session out as the user ends it, with any retired one of the host,
  /// which is then never reported; null when there is none.
  ClientPtr take(const std::string& host_id);
  /// Takes every session out, retired ones too.
  std::vector<ClientPtr> take_all();
  /// Takes out every session that ended, for the eviction to report: first the retired
  /// ones, oldest first, unless their host has been recorded again (those go unreported),
  /// then the recorded ones, in host id order, whose host kicked them or whose transport is
  /// down.
  std::vector<Ended> take_ended();

 private:
  using Entries = std::map<std::string, ClientPtr, std::less<>>;

  // Under mu_: moves an ended session to ended_ and gives the entry after it; one pushed
  // out of a full ended_ goes to `released`, to be let go after the lock.
  Entries::iterator retire(Entries::iterator it, std::vector<ClientPtr>& released);
  // Under mu_: retires every recorded session whose transport is down.
  void retire_ended_locked(std::vector<ClientPtr>& released);
  // Under mu_: retires the ended sessions, then whether one under none of `host_ids` fits.
  bool has_room_locked(std::size_t limit, std::initializer_list<std::string_view> host_ids,
                       std::vector<ClientPtr>& released);

  mutable std::mutex mu_;
  Entries by_host_;
  std::vector<Entry> ended_;  // oldest first, at most kMaxEnded
};

}  // namespace tavo::app
