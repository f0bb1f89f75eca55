#pragma once
// The housekeeping loop: every 500 ms it drops sessions that ended on the host's side,
// carries account changes from the cloud mesh to the front-end, announces a change of this
// device's hosting to the account mesh, saves the host's revocations the disk did not take
// before, takes a wake-up request
// left in the data directory, and every fourth tick signs the account out when the cloud
// reports its authentication expired or when a temporary session has gone idle (no remote
// host connected and no new host input) for its idle time-out. Each tick's work takes the
// state's locks one at a time inside the calls below and never across the sleep.

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/state/app_events.hpp"
#include "app/state/pending_hand_over.hpp"
#include "base/result.hpp"

namespace tavo::app::startup {

inline constexpr std::chrono::milliseconds kHousekeepingPeriod{500};
inline constexpr std::string_view kAccountProfileUpdatedEvent = "account-profile-updated";
inline constexpr std::string_view kCloudSignOutReason = "cloud_remote_signout";
inline constexpr std::string_view kTemporarySessionExpiredReason = "temporary_session_expired";

/// A signed-in session whose trust mode is "temporary".
struct TemporarySession {
  /// The view's idle time-out; below 1 it counts as one minute.
  std::uint32_t idle_timeout_mins = 0;
  /// Differs between two sign-ins (a digest of the session's credentials), so a new
  /// session never inherits the idle time of the one before.
  std::uint64_t identity = 0;
};

/// What the loop asks of the application state.
class HousekeepingState {
 public:
  virtual ~HousekeepingState() = default;
  virtual std::filesystem::path data_dir() const = 0;
  virtual PendingHandOver& pending_hand_over() = 0;
  /// Removes the clients whose transport ended or whose host ended the session, raising
  /// "remote-host-transport-dropped" / "remote-host-kicked-by-peer" for each.
  virtual void evict_kicked_remote_hosts(AppEvents& events) = 0;
  /// The account view (JSON) when the cloud mesh changed the stored account since the last
  /// call (also through another reader of the account), else none.
  virtual std::optional<std::string> sync_account_from_cloud_handle() = 0;
  /// Whether the cloud mesh handle saw the authentication expire; false without a handle.
  virtual bool is_auth_expired() = 0;
  /// Signs the account out on this device; it drops the mesh handle with it.
  virtual void force_sign_out_state(std::string_view reason) = 0;
  /// The stored account when it is signed in with trust mode "temporary", else none.
  virtual std::optional<TemporarySession> temporary_session() = 0;
  /// Whether any remote host is connected from here.
  virtual bool remote_host_connected() = 0;
  /// The input events this device's host has received so far.
  virtual std::uint64_t host_input_events() = 0;
  /// Announces this device to the account mesh again when its hosting (listener, LAN
  /// addresses) changed since the running agent announced it.
  virtual void announce_hosting_change() {}
  /// Saves the revocations in force that their file did not take yet, so that a restart
  /// does not trust those controllers again.
  virtual void save_unsaved_revocations() {}
};

/// The managed state, or null while there is none.
using HousekeepingStateLookup = std::function<std::shared_ptr<HousekeepingState>()>;
/// The steady clock the idle time of a temporary session is measured with.
using HousekeepingClock = std::function<std::chrono::steady_clock::time_point()>;
/// Gives the user a way back to the page: issues a fresh launch address, says it and opens
/// it; the address, or why there is none.
using PageAnnouncer = std::function<Result<std::string>()>;

class Housekeeping {
 public:
  /// Without `clock`, std::chrono::steady_clock. Without `announce_page`, a wake-up request
  /// that asks for the page is answered that this run has none.
  Housekeeping(HousekeepingStateLookup lookup, std::shared_ptr<AppEvents> events, HousekeepingClock clock = {},
               PageAnnouncer announce_page = {});

  /// One tick: counts it, then does its work. Every failure inside is absorbed. Ticks come
  /// from one task at a time (the loop's).
  void tick();
  /// Ticks so far (wraps after 2^32).
  std::uint32_t ticks() const { return ticks_.load(std::memory_order_relaxed); }

 private:
  /// The temporary session being watched and its last activity.
  struct IdleWatch {
    std::uint64_t identity = 0;
    std::uint64_t input_events = 0;
    std::chrono::steady_clock::time_point active_at;
  };

  /// Signs a temporary session out once it has been idle for its time-out; any activity
  /// or a new session restarts the idle time.
  void expire_idle_temporary_session(HousekeepingState& state);

  /// Answers a wake-up request's ask for the page in "wake_reply.json".
  void answer_page_request(const std::filesystem::path& data_dir, std::string request_id);

  HousekeepingStateLookup lookup_;
  std::shared_ptr<AppEvents> events_;
  HousekeepingClock clock_;
  PageAnnouncer announce_page_;
  std::atomic<std::uint32_t> ticks_{0};
  std::optional<IdleWatch> idle_;
};

/// Waits for the given time on the calling task's executor.
using HousekeepingSleep = std::function<boost::asio::awaitable<void>(std::chrono::milliseconds)>;

/// Sleeps kHousekeepingPeriod, ticks, and again, for as long as its runtime runs (a
/// stopped runtime drops the task in its sleep). Without `sleep`, a timer of the runtime.
boost::asio::awaitable<void> run_housekeeping_loop(std::shared_ptr<Housekeeping> housekeeping,
                                                   HousekeepingSleep sleep = {});

}  // namespace tavo::app::startup
