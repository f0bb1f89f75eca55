/*
 * Keeps the control state of each host in separate locked tables and answers whether an agent may
 * act on it now. Reads go through effective_triad_and_lease, which takes the lease, applies its
 * fallback if it has run out, and lays the global pause over a copy of the stored row; the checks
 * build on that result. No timer ends a lease: it falls when some read meets it. Writers change
 * the stored row under the sessions lock, and the pause setters wake waiting calls after letting
 * that lock go. The locks are not recursive, so no method here may call another that takes a lock
 * it still holds.
 */
#include "remote/mcp_core/control_sessions.hpp"

#include <algorithm>
#include <limits>

#include <boost/json/string.hpp>

#include "base/utf8.hpp"
#include "json/writer.hpp"
#include "remote/mcp_core/json_text.hpp"
#include "remote/mcp_core/terminal_views.hpp"

namespace tavo::remote::mcp_core {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kPausedAccess = "human user paused AI access on this host";
constexpr std::string_view kPausedOperation =
    "human user paused AI operation on this host; wait for human resume in TaVo Remote UI";

McpStructuredError refusal(std::string_view code, std::string_view message) {
  return McpStructuredError::make(std::string(code), std::string(message), false, false);
}

// Stops at the maximum instead of wrapping, because a wrapped counter would pass again through
// values that old snapshot tokens carry. The caller holds the sessions lock exclusively.
void raise_epoch(McpSessionTriad& t) {
  if (t.epoch != std::numeric_limits<std::uint64_t>::max()) ++t.epoch;
}

// Whole milliseconds from `now` to `until` (truncated; 0 when past).
std::uint64_t millis_until(Clock::time_point now, Clock::time_point until) {
  // Without this return a negative difference would become a huge unsigned number in the cast.
  // Truncation means 1.9 ms gives 1, and a lease with 0.4 ms left reads 0 while it still counts as
  // active.
  if (until <= now) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(until - now).count());
}

}  // namespace

McpControlSessions::McpControlSessions(McpTerminalViews& terminals,
                                       std::function<std::chrono::steady_clock::time_point()> monotonic_clock,
                                       bool allow_agent_operate, bool global_paused)
    : terminals_(terminals), clock_(std::move(monotonic_clock)) {
  allow_agent_operate_.store(allow_agent_operate, std::memory_order_release);
  global_paused_.store(global_paused, std::memory_order_release);
  // The row gives the global pause an epoch and a place in the listing. Reads of other hosts look
  // at the atomic flag, not at this row.
  if (global_paused) {
    sessions_.emplace(kGlobalSessionKey, McpSessionTriad{.paused = true, .holder = McpControlHolder::human});
  }
}

std::chrono::steady_clock::time_point McpControlSessions::clock_now() const {
  return clock_ ? clock_() : std::chrono::steady_clock::now();
}

// ---- Reading a session -----------------------------------------------------------------

std::pair<McpSessionTriad, std::optional<std::uint64_t>> McpControlSessions::effective_triad_and_lease(
    std::string_view host_id, bool slide) {
  // Read once, so that the holder rule for an expired lease and the overlay at the end work from
  // the same answer.
  const bool global = ui_global_human_paused();
  std::optional<McpModeLease> active;
  std::optional<McpModeLease> expired;
  std::optional<std::uint64_t> remaining;
  {
    std::lock_guard lock(leases_lock_);
    if (const auto found = mode_leases_.find(host_id); found != mode_leases_.end()) {
      const auto now = clock_now();
      // The end is exclusive: a lease whose expiry equals now has already run out, and sliding
      // can't bring it back.
      if (now < found->second.expires_at) {
        // Restarts from the stored, clamped length instead of adding to the rest: a 60,000 ms
        // lease with 5,000 ms left has 60,000 ms again, not 65,000.
        if (slide) found->second.expires_at = now + std::chrono::milliseconds(found->second.ttl_ms);
        remaining = millis_until(now, found->second.expires_at);
        active = found->second;
      } else {
        // Copied and erased in one step under the lease lock, so of several readers that meet the
        // same expired lease just one applies its fallback.
        expired = found->second;
        mode_leases_.erase(found);
      }
    }
  }
  if (expired) {
    std::unique_lock lock(sessions_lock_);
    auto& stored = sessions_.try_emplace(std::string(host_id)).first->second;
    stored.mode = expired->fallback_mode;
    // A paused host stays with the human. set_host_pause works out the holder from the mode on
    // resume, so the fallback mode written here is enough.
    if (!global && !stored.paused) {
      stored.holder = expired->fallback_mode == McpControlMode::view ? McpControlHolder::none : McpControlHolder::agent;
    }
  }
  McpSessionTriad triad;
  {
    // Read after the fallback was written, so the caller sees the mode that follows the lease. A
    // host without a row keeps the default values of triad.
    std::shared_lock lock(sessions_lock_);
    if (const auto found = sessions_.find(host_id); found != sessions_.end()) triad = found->second;
  }
  // The overlay touches the copy alone. The stored rows keep their own paused flag and holder,
  // which is why a host paused by itself is still paused after the global pause ends.
  triad.paused = triad.paused || global;
  if (triad.paused) triad.holder = McpControlHolder::human;
  triad.mode_lease_remaining_ms = remaining;
  triad.fallback_mode = active ? std::optional(active->fallback_mode) : std::nullopt;
  return {triad, remaining};
}

McpSessionTriad McpControlSessions::triad_for(std::string_view host_id) {
  // Though it only asks, this may write: an expired lease is applied on the way. Call it with
  // neither the lease lock nor the sessions lock held.
  return effective_triad_and_lease(host_id, false).first;
}

void McpControlSessions::ui_bump_epoch(std::string_view host_id) {
  std::unique_lock lock(sessions_lock_);
  raise_epoch(sessions_.try_emplace(std::string(host_id)).first->second);
}

void McpControlSessions::note_human_input(std::string_view host_id) {
  constexpr auto kMinGap = std::chrono::milliseconds(500);
  const auto id = trim_white_space(host_id);
  // Testing the mode first keeps input to hosts outside operate mode from adding rows to the time
  // table or the sessions. The pause is not looked at, so input to a paused host still in operate
  // mode counts.
  if (id.empty() || effective_triad_and_lease(id, false).first.mode != McpControlMode::operate) return;
  const auto now = clock_now();
  {
    std::lock_guard lock(human_input_lock_);
    // The first input stores its time and goes on to raise the epoch. An input inside the gap
    // returns without moving the stored time, so steady typing can't put off the next raise:
    // inputs at 0, 200, 400 and 600 ms raise at 0 and 600.
    auto [it, fresh] = human_input_raised_.try_emplace(std::string(id), now);
    if (!fresh) {
      if (now - it->second < kMinGap) return;
      it->second = now;
    }
  }
  ui_bump_epoch(id);
}

// ---- Checks ------------------------------------------------------------------------------

McpResult<McpSessionTriad> McpControlSessions::require_not_paused(std::string_view host_id) {
  auto triad = triad_for(host_id);
  if (triad.paused) return std::unexpected(refusal("PAUSED_BY_HUMAN", kPausedAccess));
  return triad;
}

McpResult<McpSessionTriad> McpControlSessions::require_mode(std::string_view host_id, bool slide, bool operate_only) {
  // The lease is slid before the tests, so a call that is then refused for its mode has restarted
  // it too. The pause is tested before the mode, so a paused host in view reports the pause and
  // not a request to change mode.
  auto triad = effective_triad_and_lease(host_id, slide).first;
  if (triad.paused) return std::unexpected(refusal("PAUSED_BY_HUMAN", kPausedOperation));
  if (triad.mode == McpControlMode::view) {
    return std::unexpected(
        refusal("MODE_VIEW_ONLY", operate_only ? "session is currently in 'view' mode; call tavo_set_mode with "
                                                 "mode='operate' first"
                                               : "session is currently in 'view' mode; call tavo_set_mode with "
                                                 "mode='background' (or mode='operate') first"));
  }
  // Reached with background or operate. Background passes unless the caller needs the GUI.
  if (operate_only && triad.mode == McpControlMode::background) {
    return std::unexpected(refusal("MODE_BACKGROUND_NO_GUI",
                                   "session is in 'background' mode to avoid disturbing the human user's mouse, "
                                   "keyboard, clipboard, or screen; call tavo_set_mode(mode='operate') if GUI "
                                   "control is intended"));
  }
  return triad;
}

McpResult<McpSessionTriad> McpControlSessions::require_operate_mode(std::string_view host_id) {
  return require_mode(host_id, true, true);
}

McpResult<McpSessionTriad> McpControlSessions::require_operate_mode_active_step(std::string_view host_id) {
  return require_mode(host_id, false, true);
}

McpResult<McpSessionTriad> McpControlSessions::require_background_or_operate_mode(std::string_view host_id) {
  return require_mode(host_id, true, false);
}

McpResult<McpSessionTriad> McpControlSessions::require_background_or_operate_with_call_lease(
    std::string_view host_id, std::optional<std::string_view> lease_mode) {
  const std::string_view text = lease_mode ? trim_white_space(*lease_mode) : "";
  // No override given, so the ordinary check decides and slides the lease. With an override, the
  // path below reads the session without sliding.
  if (text.empty()) return require_background_or_operate_mode(host_id);
  if (text != "operate" && text != "background") {
    return std::unexpected(
        invalid_argument("lease_mode must be 'background' or 'operate', got '" + std::string(text) + "'"));
  }
  auto triad = triad_for(host_id);
  if (triad.paused) return std::unexpected(refusal("PAUSED_BY_HUMAN", kPausedAccess));
  // Asked even when the session is already out of view, so with the switch off a given lease_mode
  // is refused in each mode.
  if (!ui_allow_agent_operate()) {
    return std::unexpected(refusal("PERM_VIEW_ONLY",
                                   "human user locked this controller to View-Only mode in TaVo Remote settings; "
                                   "per-call lease_mode cannot elevate"));
  }
  // The override lifts a view session and changes nothing else: background with lease_mode
  // 'operate' stays background, and operate with 'background' stays operate. The change is made on
  // the returned copy, so the next call starts from the stored mode again.
  if (triad.mode == McpControlMode::view) {
    triad.mode = *parse_control_mode(text);
    triad.holder = McpControlHolder::agent;
  }
  return triad;
}

// ---- Changing the mode ---------------------------------------------------------------------

McpResult<McpSessionTriad> McpControlSessions::apply_control_mode_and_lease(
    std::string_view host_id, McpControlMode mode, std::optional<std::uint64_t> ttl_ms,
    std::optional<McpControlMode> fallback_mode) {
  // Tested ahead of the other rules so that the answer names the global pause. It is tested again
  // below under the sessions lock, since the human may pause in between.
  if (ui_global_human_paused()) {
    return std::unexpected(refusal("PAUSED_BY_HUMAN",
                                   "all MCP sessions are globally paused by human user; wait for human resume in "
                                   "TaVo Remote UI"));
  }
  // Going back to view is allowed with the switch off, because it gives up control instead of
  // taking it.
  if (mode != McpControlMode::view && !ui_allow_agent_operate()) {
    return std::unexpected(refusal("PERM_VIEW_ONLY",
                                   "human user locked this controller to View-Only mode in TaVo Remote settings; "
                                   "agent cannot self-elevate to background or operate"));
  }
  const McpControlMode fallback = fallback_mode.value_or(McpControlMode::view);
  // A fallback of operate would leave the agent in full control when the lease ends. The test runs
  // even when no lease will be installed.
  if (fallback == McpControlMode::operate) {
    return std::unexpected(invalid_argument("fallback_mode must be 'view' or 'background' (never 'operate')"));
  }
  {
    std::unique_lock lock(sessions_lock_);
    auto& stored = sessions_.try_emplace(std::string(host_id)).first->second;
    if (ui_global_human_paused() || stored.paused) {
      return std::unexpected(
          refusal("PAUSED_BY_HUMAN", "session is paused by human user; wait for human resume in TaVo Remote UI"));
    }
    stored.mode = mode;
    stored.holder = mode == McpControlMode::view ? McpControlHolder::none : McpControlHolder::agent;
  }
  {
    std::lock_guard lock(leases_lock_);
    // Lengths are clamped, not refused: 50 becomes 100 and 100,000,000 becomes 86,400,000. The
    // clamped value is stored as well, because each slide reuses it. A new lease replaces the old
    // one whole. Without a length, or with 0, the mode holds until something changes it, so an
    // older lease must go or it would later end this mode.
    if (mode != McpControlMode::view && ttl_ms && *ttl_ms != 0) {
      const std::uint64_t ttl = std::clamp(*ttl_ms, kMinModeLeaseMs, kMaxModeLeaseMs);
      mode_leases_.insert_or_assign(std::string(host_id),
                                    McpModeLease{clock_now() + std::chrono::milliseconds(ttl), ttl, fallback});
    } else if (const auto found = mode_leases_.find(host_id); found != mode_leases_.end()) {
      mode_leases_.erase(found);
    }
  }
  // Read back after both locks are released, so the answer carries the remaining time of the lease
  // just installed.
  return triad_for(host_id);
}

// ---- Device listings ---------------------------------------------------------------------

void McpControlSessions::enrich_device_session_fields(std::string_view host_id,
                                                      const std::optional<proto::records::KnownUserPaths>& known_paths,
                                                      boost::json::object& device) {
  std::pair<McpSessionTriad, std::optional<std::uint64_t>> session;
  // With an empty id the default session stays in place and no table is searched.
  if (!host_id.empty()) session = effective_triad_and_lease(host_id, false);
  device["mode"] = control_mode_name(session.first.mode);
  device["mode_lease_remaining_ms"] = session.second ? boost::json::value(*session.second) : nullptr;
  device["session_state"] = session.first.to_json();
  if (known_paths) {
    device["known_paths"] = json::write_record(*known_paths);
    return;
  }
  // Presence of the key is what counts: a device that carries "known_paths" as null keeps that
  // null, and its targets are not searched.
  if (device.contains("known_paths")) return;
  boost::json::value found = nullptr;
  if (const auto* targets = device.if_contains("targets"); targets && targets->is_array()) {
    for (const auto& target : targets->get_array()) {
      const auto* capabilities = object_member(target, "capabilities");
      const auto* terminal = capabilities ? object_member(*capabilities, "terminal") : nullptr;
      const auto* paths = terminal ? object_member(*terminal, "known_paths") : nullptr;
      // A null entry does not end the search, so a later target can still supply the folders.
      if (paths && !paths->is_null()) {
        found = *paths;
        break;
      }
    }
  }
  device["known_paths"] = std::move(found);
}

// ---- Bound hosts -----------------------------------------------------------------------------

void McpControlSessions::mark_host_bound(std::string_view host_id) {
  {
    std::unique_lock lock(bound_lock_);
    // Binding a host twice leaves the set as it is, but still makes that host the last active one
    // below.
    bound_hosts_.emplace(host_id);
  }
  std::lock_guard lock(last_active_lock_);
  last_active_host_ = std::string(host_id);
}

void McpControlSessions::unmark_host_bound(std::string_view host_id) {
  const std::string_view id = trim_white_space(host_id);
  if (id.empty()) return;
  {
    std::unique_lock lock(bound_lock_);
    if (const auto found = bound_hosts_.find(id); found != bound_hosts_.end()) bound_hosts_.erase(found);
  }
  {
    std::lock_guard lock(last_active_lock_);
    // Cleared only when it names this host. The host bound before it is not brought back.
    if (last_active_host_ == id) last_active_host_.reset();
  }
  {
    std::lock_guard lock(leases_lock_);
    // The lease has to go along with the mode: left behind, a lease with fallback background would
    // on expiry lift the host out of view again.
    if (const auto found = mode_leases_.find(id); found != mode_leases_.end()) mode_leases_.erase(found);
  }
  terminals_.drop_host(id);
  std::unique_lock lock(sessions_lock_);
  // The row is reset and kept, not erased. A fresh row would start again at epoch 1, and tokens
  // from before the unbinding could match it. The pause flag is left alone, so letting a host go
  // does not resume it.
  auto& stored = sessions_.try_emplace(std::string(id)).first->second;
  stored.mode = McpControlMode::view;
  stored.holder = stored.paused ? McpControlHolder::human : McpControlHolder::none;
  raise_epoch(stored);
}

bool McpControlSessions::has_active_bound_session(std::string_view host_id) {
  const std::string_view id = trim_white_space(host_id);
  if (id.empty()) return false;
  {
    std::shared_lock lock(bound_lock_);
    if (bound_hosts_.contains(id)) return true;
  }
  {
    std::shared_lock lock(sessions_lock_);
    const auto found = sessions_.find(id);
    // Looks at the stored row, not the effective session: the global pause alone does not count
    // here, and an expired lease counts as out of view until some read applies its fallback.
    if (found != sessions_.end() && (found->second.mode != McpControlMode::view || found->second.paused)) return true;
  }
  // A terminal the agent attached keeps its host too.
  return terminals_.has_host(id);
}

std::optional<std::string> McpControlSessions::last_active_host() {
  std::lock_guard lock(last_active_lock_);
  return last_active_host_;
}

void McpControlSessions::reset() {
  {
    std::unique_lock lock(bound_lock_);
    bound_hosts_.clear();
  }
  {
    std::lock_guard lock(last_active_lock_);
    last_active_host_.reset();
  }
  {
    std::lock_guard lock(leases_lock_);
    mode_leases_.clear();
  }
  std::unique_lock lock(sessions_lock_);
  if (!ui_global_human_paused()) {
    sessions_.clear();
    return;
  }
  // Copied before the table is cleared and put back afterwards, so its epoch goes on from the old
  // value. The index form adds the row if it is missing.
  McpSessionTriad global = sessions_[std::string(kGlobalSessionKey)];
  global.mode = McpControlMode::view;
  global.paused = true;
  global.holder = McpControlHolder::human;
  raise_epoch(global);
  sessions_.clear();
  sessions_.emplace(kGlobalSessionKey, global);
}

// ---- The human's switches ----------------------------------------------------------------

void McpControlSessions::set_allow_agent_operate(bool allow) {
  // Stored before the tables are lowered, so a request that starts meanwhile already meets the
  // switch and is refused.
  allow_agent_operate_.store(allow, std::memory_order_release);
  // Switching on gives nothing back: sessions lowered earlier stay in view until a mode is set
  // again.
  if (allow) return;
  {
    std::lock_guard lock(leases_lock_);
    // A lease kept here could expire later and write a background fallback over the view mode set
    // below.
    mode_leases_.clear();
  }
  std::unique_lock lock(sessions_lock_);
  for (auto& [id, stored] : sessions_) {
    if (stored.mode == McpControlMode::view) continue;
    stored.mode = McpControlMode::view;
    // A human holder marks a paused host and stays.
    if (stored.holder == McpControlHolder::agent) stored.holder = McpControlHolder::none;
    raise_epoch(stored);
  }
}

void McpControlSessions::set_global_pause(bool paused, const std::vector<std::string>& connected_hosts) {
  // The flag is set first and the waiters are woken last, so a woken call that checks the session
  // finds the new state.
  global_paused_.store(paused, std::memory_order_release);
  {
    std::unique_lock lock(sessions_lock_);
    // A connected host without a row would read epoch 1 before and after the pause. Adding the row
    // first lets the loop below raise it from 1 to 2, so tokens from before stop matching.
    for (const auto& host : connected_hosts) sessions_.try_emplace(host);
    sessions_.try_emplace(std::string(kGlobalSessionKey));
    for (auto& [key, stored] : sessions_) raise_epoch(stored);
    auto& row = sessions_[std::string(kGlobalSessionKey)];
    row.paused = paused;
    row.holder = paused ? McpControlHolder::human : McpControlHolder::none;
  }
  pause_signal_.notify_all();
}

void McpControlSessions::set_host_pause(std::string_view host_id, bool paused) {
  const std::string_view id = trim_white_space(host_id);
  {
    std::unique_lock lock(sessions_lock_);
    auto& stored = sessions_.try_emplace(std::string(id)).first->second;
    stored.paused = paused;
    // Raised on pausing and on resuming, and also when the flag already had this value.
    raise_epoch(stored);
    if (paused) {
      stored.holder = McpControlHolder::human;
    } else if (stored.holder == McpControlHolder::human) {
      // The holder before the pause is not remembered but follows from the mode: a host paused in
      // operate goes back to the agent, one in view to nobody.
      stored.holder = stored.mode == McpControlMode::view ? McpControlHolder::none : McpControlHolder::agent;
    }
  }
  pause_signal_.notify_host(id);
}

boost::json::array McpControlSessions::list_control_states(const std::vector<std::string>& connected_hosts) {
  const bool global = ui_global_human_paused();
  std::vector<std::string> ids;
  if (global) ids.emplace_back(kGlobalSessionKey);
  {
    // The ids are copied out so that this lock is free again when the sessions are read below.
    // That read takes the same lock, exclusively if a lease has expired.
    std::shared_lock lock(sessions_lock_);
    for (const auto& [key, stored] : sessions_) {
      // Skips the global row when it was already put first. Without a global pause it comes
      // through here and, idle after a resume, is dropped by the filter below.
      if (key != kGlobalSessionKey || !global) ids.push_back(key);
    }
  }
  if (global) {
    for (const auto& host : connected_hosts) {
      if (std::ranges::find(ids, host) == ids.end()) ids.push_back(host);
    }
  }
  boost::json::array out;
  for (const auto& id : ids) {
    // Reading each session this way applies expired leases, so a host that just fell back to view
    // and isn't paused drops out of the list.
    const auto [triad, remaining] = effective_triad_and_lease(id, false);
    if (!triad.paused && triad.mode == McpControlMode::view && triad.holder == McpControlHolder::none) continue;
    out.push_back(boost::json::object{{"host_id", id},
                                      {"mode", control_mode_name(triad.mode)},
                                      {"mode_lease_remaining_ms", remaining ? boost::json::value(*remaining) : nullptr},
                                      {"paused", triad.paused},
                                      {"holder", control_holder_name(triad.holder)},
                                      {"epoch", triad.epoch}});
  }
  return out;
}

}  // namespace tavo::remote::mcp_core
