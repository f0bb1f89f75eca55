// Summaries, the session list and its broadcast, and the reader threads' bookkeeping.

#include <algorithm>

#include "remote/pty/pty_session.hpp"

namespace tavo::remote::pty {

proto::records::RemoteTerminalSummary summarize(const PtyInnerState& s) {
  proto::records::RemoteTerminalSummary out;
  out.term_id = s.term_id;
  out.custom_title = s.custom_title;
  out.osc_title = s.vt.osc_title();
  out.shell = s.shell;
  const auto activity = proto::records::terminal_activity(
      s.exited, s.foreground_cmd.empty() ? std::nullopt : std::optional(s.foreground_cmd), s.shell);
  out.state = std::string(activity.state);
  out.foreground_cmd = activity.foreground_cmd;
  out.cwd = !s.vt.osc_cwd().empty() ? s.vt.osc_cwd() : s.initial_cwd;
  out.pid = s.pid;
  out.cols = s.vt.cols();
  out.rows = s.vt.rows();
  out.exit_code = s.exit_code;
  out.current_offset = s.current_offset();
  out.bell_pending = s.bell_pending;
  out.created_at_ms = s.created_at_ms;
  out.attached_viewers = proto::records::attached_viewer_count(s.viewers.size());
  return out;
}

std::vector<proto::records::RemoteTerminalSummary> PtyRegistry::list_terminals() {
  std::vector<proto::records::RemoteTerminalSummary> list;
  {
    std::lock_guard table(table_mu);
    list.reserve(sessions.size());
    for (const auto& [id, entry] : sessions) {
      std::lock_guard lock(entry.shared->mu);
      list.push_back(summarize(entry.shared->inner));
    }
  }
  std::stable_sort(list.begin(), list.end(), [](const auto& a, const auto& b) {
    return a.created_at_ms < b.created_at_ms;
  });
  return list;
}

void PtyRegistry::broadcast_metadata() {
  const auto list = list_terminals();
  std::lock_guard lock(listeners_mu);
  for (auto it = listeners.begin(); it != listeners.end();) {
    if (it->second->push(PtyOutboundEvent{PtyOutboundEvent::Metadata{list}})) {
      ++it;
    } else {
      it = listeners.erase(it);
    }
  }
}

void PtyRegistry::clear_control(const std::string& term_id, const PtySharedState* shared) {
  std::shared_ptr<NativePtyControl> dropped;  // released after the lock
  std::lock_guard table(table_mu);
  const auto it = sessions.find(term_id);
  if (it != sessions.end() && it->second.shared.get() == shared) dropped = std::move(it->second.control);
}

void PtyRegistry::add_reader(std::thread thread, std::shared_ptr<std::atomic<bool>> done) {
  std::lock_guard lock(readers_mu_);
  readers_.push_back({std::move(thread), std::move(done)});
}

void PtyRegistry::join_finished_readers() {
  std::vector<Reader> finished;
  {
    std::lock_guard lock(readers_mu_);
    auto keep = std::partition(readers_.begin(), readers_.end(),
                               [](const Reader& r) { return !r.done->load(); });
    std::move(keep, readers_.end(), std::back_inserter(finished));
    readers_.erase(keep, readers_.end());
  }
  for (auto& r : finished) r.thread.join();
}

void PtyRegistry::join_all_readers() {
  std::vector<Reader> all;
  {
    std::lock_guard lock(readers_mu_);
    all.swap(readers_);
  }
  for (auto& r : all) r.thread.join();
}

}  // namespace tavo::remote::pty
