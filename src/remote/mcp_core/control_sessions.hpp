#pragma once
// The control session of every host an agent works on: its mode (view, background,
// operate), its sliding lease, the human's pause of it or of all hosts, who holds it and
// the epoch that snapshot tokens are checked against; beside them the hosts an agent
// bound, the last of them, the human's allow-operate switch and the pause signal that ends
// the waits of running calls. The engine owns one and tool bodies use it; storing the
// switches in the local policy and auditing the human's operations stay with the engine.
//
// Host ids are keys as given (resolution hands them trimmed); the human's host pause trims
// its id first. A host without a session reads as {view, not paused, none, 1} and is not
// added by reading. Every operation may run on any thread: each table has its own lock,
// none is held across a wait and none is taken inside another (an expired lease is taken
// out under the lease lock, which is let go before the sessions lock applies its fallback).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "proto/records/entries.hpp"
#include "remote/mcp_core/control_session.hpp"
#include "remote/mcp_core/error.hpp"
#include "remote/mcp_core/pause_signal.hpp"

namespace tavo::remote::mcp_core {

class McpTerminalViews;

class McpControlSessions {
 public:
  /// `terminals` are the engine's attached terminals (a host's go when it is unbound);
  /// `monotonic_clock` runs the leases (none: the steady clock). The switches start as the
  /// stored policy has them; the global pause starts with its "__global__" row.
  McpControlSessions(McpTerminalViews& terminals,
                     std::function<std::chrono::steady_clock::time_point()> monotonic_clock, bool allow_agent_operate,
                     bool global_paused);
  McpControlSessions(const McpControlSessions&) = delete;
  McpControlSessions& operator=(const McpControlSessions&) = delete;

  // ---- Reading a session -----------------------------------------------------------------

  /// The host's effective session (paused and holder human while the host or all hosts are
  /// paused) and, separately, the milliseconds left on its lease. An expired lease is
  /// applied first (mode to its fallback; holder agent or none unless paused; epoch kept);
  /// `slide` restarts an active lease's period.
  std::pair<McpSessionTriad, std::optional<std::uint64_t>> effective_triad_and_lease(std::string_view host_id,
                                                                                     bool slide);
  /// The effective session without sliding.
  McpSessionTriad triad_for(std::string_view host_id);
  /// Raises the host's epoch by one, saturating (a host seen first ends at 2).
  void ui_bump_epoch(std::string_view host_id);
  /// The human sent input to the host through this program: while an agent holds the host
  /// in operate mode its epoch is raised, at most once per 500 ms, so that tokens taken
  /// before the human changed the screen are refused. Trimmed; nothing in other modes.
  void note_human_input(std::string_view host_id);

  // ---- Checks ----------------------------------------------------------------------------

  /// PAUSED_BY_HUMAN "human user paused AI access on this host" while paused; no slide.
  McpResult<McpSessionTriad> require_not_paused(std::string_view host_id);
  /// Operate only (slides the lease): PAUSED_BY_HUMAN, MODE_VIEW_ONLY, MODE_BACKGROUND_NO_GUI.
  McpResult<McpSessionTriad> require_operate_mode(std::string_view host_id);
  /// The same between the steps of one action: the lease is left as it is.
  McpResult<McpSessionTriad> require_operate_mode_active_step(std::string_view host_id);
  /// Background or operate (slides the lease): PAUSED_BY_HUMAN, MODE_VIEW_ONLY.
  McpResult<McpSessionTriad> require_background_or_operate_mode(std::string_view host_id);
  /// With a `lease_mode` ("background" or "operate", trimmed; none or blank: as
  /// require_background_or_operate_mode) one call may run from a view session while the
  /// allow switch is on; nothing is stored. Another text is INVALID_ARGUMENT.
  McpResult<McpSessionTriad> require_background_or_operate_with_call_lease(std::string_view host_id,
                                                                           std::optional<std::string_view> lease_mode);

  // ---- Changing the mode -----------------------------------------------------------------

  /// Sets the host's mode (holder agent out of view, none in view) and installs a lease of
  /// `ttl_ms` clamped to 100..86,400,000 when the mode is not view and the length is not
  /// 0, else removes the lease. Refused, changing nothing: the global pause, elevation with
  /// the allow switch off (PERM_VIEW_ONLY), a fallback of operate, a paused host. The epoch
  /// is kept. Gives the effective session (not slid).
  McpResult<McpSessionTriad> apply_control_mode_and_lease(std::string_view host_id, McpControlMode mode,
                                                          std::optional<std::uint64_t> ttl_ms,
                                                          std::optional<McpControlMode> fallback_mode);

  /// Sets "mode", "mode_lease_remaining_ms", "session_state" and "known_paths" of a device
  /// object from the host's effective session (not slid; an empty id reads the default).
  /// Without `known_paths` a device's own "known_paths" stays, else the first non-null one
  /// of its targets' terminal capabilities is copied, else null.
  void enrich_device_session_fields(std::string_view host_id,
                                    const std::optional<proto::records::KnownUserPaths>& known_paths,
                                    boost::json::object& device);

  // ---- Hosts an agent bound --------------------------------------------------------------

  /// The host joins the bound hosts and becomes the last active host.
  void mark_host_bound(std::string_view host_id);
  /// Trimmed; an empty id does nothing. The host leaves the bound hosts (and stops being
  /// the last active host), loses its lease and its attached terminals, returns to view
  /// (holder human while paused) and its epoch is raised.
  void unmark_host_bound(std::string_view host_id);
  /// Whether the host must stay connected for an agent (trimmed; empty: false): bound, its
  /// stored session out of view or paused, or a terminal attached.
  bool has_active_bound_session(std::string_view host_id);
  /// The host most recently bound, if any.
  std::optional<std::string> last_active_host();

  // ---- The human's switches, in memory (the engine stores and audits them) ----------------

  bool ui_allow_agent_operate() const { return allow_agent_operate_.load(std::memory_order_acquire); }
  bool ui_global_human_paused() const { return global_paused_.load(std::memory_order_acquire); }
  /// Off: every lease goes and every session out of view returns to view (epoch raised).
  void set_allow_agent_operate(bool allow);
  /// Pauses or resumes all hosts: a row for each of `connected_hosts` and for "__global__",
  /// every epoch raised, the waits of every call woken.
  void set_global_pause(bool paused, const std::vector<std::string>& connected_hosts);
  /// Pauses or resumes one host (`host_id` trimmed, not blank): epoch raised, its calls'
  /// waits woken.
  void set_host_pause(std::string_view host_id, bool paused);
  /// One object per host that is paused, out of view or held: {"host_id", "mode",
  /// "mode_lease_remaining_ms" (null without a lease), "paused", "holder", "epoch"};
  /// "__global__" first while the global pause is on, then the sessions, then (during the
  /// global pause) those of `connected_hosts` without one.
  boost::json::array list_control_states(const std::vector<std::string>& connected_hosts);
  /// Ends every control session and forgets every binding and lease. During the global
  /// pause only its row stays, epoch raised. The switches stay.
  void reset();

  /// What the timed waits of MCP calls watch (pause_signal.hpp).
  McpPauseSignal& pause_signal() { return pause_signal_; }

 private:
  std::chrono::steady_clock::time_point clock_now() const;
  McpResult<McpSessionTriad> require_mode(std::string_view host_id, bool slide, bool operate_only);

  McpTerminalViews& terminals_;
  std::function<std::chrono::steady_clock::time_point()> clock_;
  std::atomic<bool> allow_agent_operate_{false};
  std::atomic<bool> global_paused_{false};
  McpPauseSignal pause_signal_;

  std::shared_mutex sessions_lock_;
  std::map<std::string, McpSessionTriad, std::less<>> sessions_;  // lease fields never stored
  std::mutex leases_lock_;
  std::map<std::string, McpModeLease, std::less<>> mode_leases_;
  std::shared_mutex bound_lock_;
  std::set<std::string, std::less<>> bound_hosts_;
  std::mutex last_active_lock_;
  std::optional<std::string> last_active_host_;
  // When the human's input last raised each host's epoch.
  std::mutex human_input_lock_;
  std::map<std::string, std::chrono::steady_clock::time_point, std::less<>> human_input_raised_;
};

}  // namespace tavo::remote::mcp_core
