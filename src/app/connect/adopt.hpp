#pragma once
// What every connect flow shares: who this controller is to a host, the account as a
// connect uses it, and how a new session joins the application. The flows of this folder
// (by address, mesh node, peer code, relay, room, launch link, sign-out) and the agent's
// connects are built from these, so a rule about credentials or adoption holds for all.
//
// A caller that is not the page's user says so in ConnectAs: an agent names itself with a
// suffix, runs attempts that never wait for a human, keeps to a session cap and may pin
// the key the host must present. PINs are SecretTexts, copied into each connect (which
// wipes its copy) and wiped on every way out.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "app/state/cloud_seams.hpp"
#include "app/state/views.hpp"
#include "base/async_lock.hpp"
#include "base/result.hpp"
#include "proto/cloud/mesh_node.hpp"
#include "proto/records/device_mesh_lease.hpp"
#include "remote/client/connect_request.hpp"
#include "remote/client/secret_text.hpp"
#include "remote/cloud/smart_connect.hpp"

namespace tavo::app {
class RemoteAppState;
}
namespace tavo::remote::client {
class TrpRemoteClient;
}

namespace tavo::app::connect {

inline constexpr std::string_view kSelfConnectionRefused = "不能远程连接本机自身（已自动拦截自连死循环）";

/// Who asks for a connect beyond this device itself. The defaults are the page's user.
struct ConnectAs {
  /// Follows the device name in what the host is told this controller is called.
  std::string name_suffix;
  /// The attempt id every connect of this caller reports (none: each connect's own).
  std::optional<std::string> attempt_id;
  /// A new host's session is taken in only while fewer sessions than this are stored.
  std::optional<std::size_t> session_cap;
  /// The identity key the new session must present, besides what the flow checks itself.
  std::optional<std::string> pinned_key;
  /// A launch link may name this device's own host (to show one of its apps); every other
  /// connect refuses a session of this device itself.
  bool may_be_this_device = false;
};

/// How long a connect waits for another connect of the same host to reach it (which may
/// take a slow path's whole bounds, never a person's decision).
inline constexpr std::chrono::milliseconds kConnectLockWait = std::chrono::minutes(5);

/// The one rule of connects to one host, whoever asks: they reach it one at a time, under
/// the lock of `key` (host_lock_key), and one that waited looks for the session the other
/// made before it dials. An address connect lets the lock go once the host answered, so
/// no connect waits behind a person deciding on another one. Waits at most `wait`;
/// errors: "CONNECT_BUSY: ..." when it runs out, "LOCK_CANCELLED: ..." when cancelled.
boost::asio::awaitable<Result<AsyncLock::Guard>> lock_host(RemoteAppState& state, std::string_view key,
                                                           std::chrono::milliseconds wait = kConnectLockWait);

/// The lock key of a host: its host id when the caller knows it, else the address it
/// dials (as read_host_address writes it), apart from every host id.
std::string host_lock_key(std::optional<std::string_view> host_id, std::string_view address);

/// What the host is told this controller is called: the device name and `as`'s suffix.
std::string controller_name(RemoteAppState& state, const ConnectAs& as);

/// The account as a connect uses it, copied out of its lock.
struct AccountFacts {
  std::optional<std::string> cloud_url;
  std::optional<std::string> access_token;
  std::optional<proto::records::DeviceMeshLease> lease;

  /// The lease's user id, when a lease is held.
  std::optional<std::string> user_id() const;
  /// Whether the cloud's address and the token are both there, neither blank.
  bool cloud_session() const;
};
AccountFacts account_facts(RemoteAppState& state);

/// A client of the cloud at `cloud_url`; none without an address or for one that does not
/// make a client.
std::optional<remote::cloud::CloudClient> cloud_client_for(RemoteAppState& state,
                                                          const std::optional<std::string>& cloud_url);

/// A connect of this device as `as` to `address`, with a copy of `pin`; the account's part
/// and the host id to expect are the caller's.
remote::client::ConnectRequest connect_request(RemoteAppState& state, const ConnectAs& as, std::string address,
                                               const std::optional<remote::client::SecretText>& pin);

/// The smart connect's inputs of this device as `as`, the controller of `node`, with a copy
/// of `pin`; the account's part and the relay on offer are the caller's.
remote::cloud::SmartConnectInputs smart_connect_inputs(RemoteAppState& state, const ConnectAs& as,
                                                       proto::cloud::MeshNodeSummary node,
                                                       const std::optional<remote::client::SecretText>& pin);

/// The list entry a lease keeps: the node as the cloud's JSON; none when it does not read.
std::optional<MeshNodeSummary> listed_node(const proto::cloud::MeshNodeSummary& node);

/// The typed PIN trimmed into a secret (blank: none); the argument itself is wiped.
std::optional<remote::client::SecretText> take_typed_pin(std::optional<std::string>& typed);

/// The PIN saved with the bookmark of exactly `host_id`, trimmed (blank: none): a saved PIN
/// never goes to a host that another bookmark names.
std::optional<remote::client::SecretText> saved_pin(RemoteAppState& state, std::string_view host_id);

/// The typed PIN (take_typed_pin), else saved_pin of `host_id`.
std::optional<remote::client::SecretText> typed_or_saved_pin(RemoteAppState& state, std::string_view host_id,
                                                             std::optional<std::string>& typed);

/// Stores `client` under its host id; a different client stored there before is closed
/// (left open it would hold the host's seat with nothing able to use or end it).
void register_client(RemoteAppState& state, const std::shared_ptr<remote::client::TrpRemoteClient>& client);

/// What the lease of a newly adopted session records besides the session itself.
struct AdoptedSessionFacts {
  TransportPathKind kind = TransportPathKind::DirectP2p;
  std::optional<std::string> lan_addr;
  std::optional<MeshNodeSummary> mesh_node;
  std::optional<std::string> peer_code;
};

/// A session a flow took in, with the view the page is answered.
struct Connected {
  std::shared_ptr<remote::client::TrpRemoteClient> client;
  ConnectedHostView view;
  /// The session was live already and was joined: nobody checked a credential now.
  bool joined = false;
};

/// Takes a new session in, for `as`: a session of this device itself is closed and refused
/// (kSelfConnectionRefused) unless `as.may_be_this_device`; one that does not present
/// `as.pinned_key` is closed and refused with the check's "HOST_IDENTITY_MISMATCH: ...";
/// one that finds `as.session_cap` sessions stored (ended ones not counted, a session of
/// its own host replaced) is closed and refused with session_limit_text. Otherwise its
/// view (with `facts.kind`), the client stored (closing the one it replaces), the lease
/// recorded with `pin` and the host's back-off cleared. `pin` is wiped either way.
Result<ConnectedHostView> adopt_new_session(RemoteAppState& state,
                                            const std::shared_ptr<remote::client::TrpRemoteClient>& client,
                                            AdoptedSessionFacts facts, std::optional<remote::client::SecretText> pin,
                                            const ConnectAs& as = {});
/// The same, answering the session with its view.
Result<Connected> adopt(RemoteAppState& state, const std::shared_ptr<remote::client::TrpRemoteClient>& client,
                        AdoptedSessionFacts facts, std::optional<remote::client::SecretText> pin,
                        const ConnectAs& as = {});

/// "SESSION_LIMIT: maximum <cap> concurrent remote host sessions reached".
std::string session_limit_text(std::size_t cap);

}  // namespace tavo::app::connect
