// Terminal traffic through the manager: input, signals, sizes and acknowledgements by a
// connection's terminal number, and reads, writes and signals by session id.

#include <algorithm>

#include "remote/pty/output_clean.hpp"
#include "remote/pty/pty_session.hpp"
#include "remote/pty/session_manager.hpp"

namespace tavo::remote::pty {
namespace {

constexpr std::size_t kReadScrollbackLines = 40;

std::string not_found_by_id(std::string_view term_id) {
  return "terminal '" + std::string(term_id) + "' not found";
}

/// The first session (table order) with an attachment under `key`, with its control.
template <class Fn>
bool visit_attachment(PtyRegistry& registry, const ViewerKey& key, Fn&& fn) {
  for (auto& [id, entry] : registry.sessions) {
    std::unique_lock lock(entry.shared->mu);
    auto it = entry.shared->inner.viewers.find(key);
    if (it == entry.shared->inner.viewers.end()) continue;
    fn(entry, it->second, lock);
    return true;
  }
  return false;
}

}  // namespace

Result<std::shared_ptr<NativePtyControl>> PtySessionManager::find_control_by_term_num(
    std::string_view connection_id, std::uint16_t term_num, bool clear_bell) {
  std::lock_guard table(registry_->table_mu);
  std::shared_ptr<NativePtyControl> control;
  const bool found = visit_attachment(
      *registry_, ViewerKey{std::string(connection_id), term_num},
      [&](ManagedPtyEntry& entry, ViewerAttachment&, auto&) {
        if (clear_bell) entry.shared->inner.bell_pending = false;
        control = entry.control;
      });
  if (!found) return fail("no attached terminal for term_num " + std::to_string(term_num));
  if (!control) return fail("terminal session has exited");
  return control;
}

Result<void> PtySessionManager::write_by_term_num(std::string_view connection_id,
                                                  std::uint16_t term_num,
                                                  std::span<const std::uint8_t> bytes) {
  TRY(auto control, find_control_by_term_num(connection_id, term_num, true));
  return control->write(bytes);
}

Result<void> PtySessionManager::signal_by_term_num(std::string_view connection_id,
                                                   std::uint16_t term_num, std::uint8_t code) {
  TRY(auto control, find_control_by_term_num(connection_id, term_num, false));
  return control->signal(code);
}

Result<void> PtySessionManager::resize_by_term_num(std::string_view connection_id,
                                                   std::uint16_t term_num, std::uint16_t cols,
                                                   std::uint16_t rows, std::uint16_t pixel_width,
                                                   std::uint16_t pixel_height) {
  const std::uint16_t c = std::clamp<std::uint16_t>(cols, 10, 500);
  const std::uint16_t r = std::clamp<std::uint16_t>(rows, 4, 240);
  std::shared_ptr<NativePtyControl> control;
  {
    std::lock_guard table(registry_->table_mu);
    visit_attachment(*registry_, ViewerKey{std::string(connection_id), term_num},
                     [&](ManagedPtyEntry& entry, ViewerAttachment&, auto&) {
                       if (entry.shared->inner.exited) return;
                       entry.shared->inner.vt.resize(c, r);
                       control = entry.control;
                     });
  }
  if (!control) return {};
  return control->resize(c, r, pixel_width, pixel_height);
}

void PtySessionManager::ack_by_term_num(std::string_view connection_id, std::uint16_t term_num,
                                        std::uint64_t offset, std::uint32_t window) {
  std::lock_guard table(registry_->table_mu);
  PtySharedState* woken = nullptr;
  visit_attachment(*registry_, ViewerKey{std::string(connection_id), term_num},
                   [&](ManagedPtyEntry& entry, ViewerAttachment& v, auto&) {
                     apply_viewer_ack(v, offset, window, std::chrono::steady_clock::now());
                     woken = entry.shared.get();
                   });
  if (woken != nullptr) woken->cv.notify_all();
}

Result<void> PtySessionManager::write_by_term_id(std::string_view term_id,
                                                 std::span<const std::uint8_t> bytes) {
  std::shared_ptr<NativePtyControl> control;
  {
    std::lock_guard table(registry_->table_mu);
    const auto it = registry_->sessions.find(std::string(term_id));
    if (it == registry_->sessions.end()) return fail(not_found_by_id(term_id));
    {
      std::lock_guard lock(it->second.shared->mu);
      if (it->second.shared->inner.exited) return fail("terminal process has already exited");
      it->second.shared->inner.bell_pending = false;
    }
    control = it->second.control;
  }
  if (!control) return fail("terminal has already exited");
  return control->write(bytes);
}

Result<void> PtySessionManager::signal_by_term_id(std::string_view term_id, std::uint8_t code) {
  std::shared_ptr<NativePtyControl> control;
  {
    std::lock_guard table(registry_->table_mu);
    const auto it = registry_->sessions.find(std::string(term_id));
    if (it == registry_->sessions.end()) return fail(not_found_by_id(term_id));
    control = it->second.control;
  }
  if (!control) return fail("terminal has already exited");
  return control->signal(code);
}

Result<TerminalReadout> PtySessionManager::read_by_term_id(std::string_view term_id, bool screen,
                                                          std::optional<std::uint64_t> start_offset) {
  std::shared_ptr<PtySharedState> shared;
  {
    std::lock_guard table(registry_->table_mu);
    const auto it = registry_->sessions.find(std::string(term_id));
    if (it == registry_->sessions.end()) return fail(not_found_by_id(term_id));
    shared = it->second.shared;
  }
  std::vector<std::uint8_t> raw;
  TerminalReadout out;
  {
    std::lock_guard lock(shared->mu);
    PtyInnerState& s = shared->inner;
    s.bell_pending = false;
    if (screen) {
      out.text = s.vt.render_plain_text(kReadScrollbackLines);
    } else {
      const std::uint64_t start = start_offset && *start_offset >= s.ring_base_offset()
                                      ? *start_offset
                                      : s.ring_base_offset();
      if (start < s.current_offset()) raw = s.ring.tail_from(start);
    }
    out.summary = summarize(s);
    out.next_offset = s.current_offset();
  }
  if (!screen) out.text = strip_ansi_for_incremental(raw);
  return out;
}

}  // namespace tavo::remote::pty
