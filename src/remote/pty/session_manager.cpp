// The session table's life cycle: open, attach, detach, rename, close, connections coming
// and going, and the session list.

#include "remote/pty/session_manager.hpp"

#include <algorithm>
#include <array>
#include <system_error>
#include <utility>

#include "base/crypto.hpp"
#include "base/hex.hpp"
#include "base/log.hpp"
#include "base/time.hpp"
#include "base/utf8.hpp"
#include "remote/pty/pty_session.hpp"

namespace tavo::remote::pty {
namespace {

constexpr std::uint16_t kDefaultCols = 80;
constexpr std::uint16_t kDefaultRows = 24;
constexpr std::size_t kMaxCustomTitleChars = 64;

/// "term-" and 12 hexadecimal digits of a random (version 4) UUID.
Result<std::string> new_term_id() {
  std::array<std::uint8_t, 16> uuid{};
  TRY_VOID(random_bytes(uuid));
  uuid[6] = static_cast<std::uint8_t>((uuid[6] & 0x0F) | 0x40);
  uuid[8] = static_cast<std::uint8_t>((uuid[8] & 0x3F) | 0x80);
  return "term-" + hex_encode(uuid).substr(0, 12);
}

std::optional<std::string> trimmed_title(const std::optional<std::string>& title,
                                         std::size_t max_chars) {
  if (!title) return std::nullopt;
  const std::string valid = to_utf8_lossy(*title);
  const std::string_view t = first_chars(trim_white_space(valid), max_chars);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

std::string not_found(std::string_view term_id) {
  return "terminal session '" + std::string(term_id) + "' not found";
}

struct Removed {
  std::string term_id;
  ManagedPtyEntry entry;
};

/// Marks a removed session closed and ends its terminal. No lock held.
void shut_down(ManagedPtyEntry& entry, bool force) {
  {
    std::lock_guard lock(entry.shared->mu);
    entry.shared->inner.close_requested = true;
    entry.shared->inner.viewers.clear();
  }
  entry.shared->cv.notify_all();
  if (entry.control) entry.control->close(force);
}

}  // namespace

PtySessionManager::PtySessionManager() : PtySessionManager(resolve_default_mux_dir()) {}

PtySessionManager::PtySessionManager(std::filesystem::path mux_dir,
                                     std::shared_ptr<PtyBackend> backend)
    : mux_dir_(std::move(mux_dir)),
      backend_(backend ? std::move(backend) : mobile_pty_backend()),
      registry_(std::make_shared<PtyRegistry>()) {
  if (auto made = ensure_private_mux_dir(mux_dir_); !made) {
    mux_dir_error_ = made.error();
    TAVO_LOG(log::Level::warn, "tavo::remote::pty", "terminal multiplexer directory not usable",
             {log::field("error", made.error())});
  }
}

std::shared_ptr<PtySessionManager> PtySessionManager::with_mux_dir(std::filesystem::path mux_dir) {
  return std::make_shared<PtySessionManager>(std::move(mux_dir));
}

PtySessionManager::~PtySessionManager() {
  close_all_terminals(true);
  registry_->join_all_readers();
}

void PtySessionManager::set_clipboard_from_terminals(bool allowed) {
  registry_->clipboard_from_terminals.store(allowed);
}

std::size_t PtySessionManager::active_count() {
  std::lock_guard table(registry_->table_mu);
  std::size_t n = 0;
  for (const auto& [id, entry] : registry_->sessions) {
    std::lock_guard lock(entry.shared->mu);
    if (!entry.shared->inner.exited) ++n;
  }
  return n;
}

std::vector<proto::records::RemoteTerminalSummary> PtySessionManager::list_terminals() {
  return registry_->list_terminals();
}

void PtySessionManager::broadcast_metadata() { registry_->broadcast_metadata(); }

Result<HydratedTerminalSession> PtySessionManager::open_terminal(std::string_view connection_id,
                                                                 std::uint16_t term_num,
                                                                 PtyOpenParams params,
                                                                 PtyEventSender sender) {
  registry_->join_finished_readers();
  std::vector<Removed> pruned;
  {
    std::lock_guard table(registry_->table_mu);
    std::vector<std::pair<std::uint64_t, std::string>> tombstones;
    std::size_t live = 0;
    for (const auto& [id, entry] : registry_->sessions) {
      std::lock_guard lock(entry.shared->mu);
      if (entry.shared->inner.exited) {
        tombstones.emplace_back(entry.shared->inner.created_at_ms, id);
      } else {
        ++live;
      }
    }
    if (tombstones.size() > kMaxTombstonesKept) {
      std::stable_sort(tombstones.begin(), tombstones.end(),
                       [](const auto& a, const auto& b) { return a.first < b.first; });
      for (std::size_t i = 0; i + kMaxTombstonesKept < tombstones.size(); ++i) {
        auto node = registry_->sessions.extract(tombstones[i].second);
        pruned.push_back({std::move(node.key()), std::move(node.mapped())});
      }
    }
    if (live + registry_->pending_opens >= kMaxLiveSessions)
      return fail("SESSION_TERMINAL_LIMIT: reached maximum " + std::to_string(kMaxLiveSessions) +
                  " concurrent PTY sessions");
    ++registry_->pending_opens;
  }
  pruned.clear();  // tombstones hold no terminal; released outside the lock

  auto release_slot = [&] {
    std::lock_guard table(registry_->table_mu);
    --registry_->pending_opens;
  };
  auto id = new_term_id();
  if (!id) {
    release_slot();
    return fail(id.error());
  }
  const std::uint64_t created_at_ms = static_cast<std::uint64_t>(now_epoch_ms());
  std::optional<std::string> title = trimmed_title(params.custom_title, kMaxCustomTitleChars);

  PtySpawnRequest request;
  request.shell = params.shell;
  request.cwd = params.cwd;
  request.env = std::move(params.env);
  if (params.cols == 0 || params.rows == 0) {
    request.cols = kDefaultCols;
    request.rows = kDefaultRows;
  } else {
    request.cols = std::clamp<std::uint16_t>(params.cols, 20, 400);
    request.rows = std::clamp<std::uint16_t>(params.rows, 6, 200);
  }
  auto spawned = backend_->spawn_native_pty(request);
  if (!spawned) {
    release_slot();
    return fail(spawned.error());
  }

  auto shared = std::make_shared<PtySharedState>(request.cols, request.rows);
  PtyInnerState& s = shared->inner;
  s.term_id = *id;
  s.shell = spawned->shell;
  s.initial_cwd = spawned->cwd;
  s.custom_title = title;
  s.created_at_ms = created_at_ms;
  s.pid = spawned->pid;
  s.persistent = params.persistent;
  ViewerAttachment viewer;
  viewer.connection_id = std::string(connection_id);
  viewer.last_ack_at = std::chrono::steady_clock::now();
  viewer.sender = std::move(sender);
  viewer.term_num = term_num;
  s.viewers.emplace(ViewerKey{viewer.connection_id, term_num}, std::move(viewer));
  const proto::records::RemoteTerminalSummary summary = summarize(s);

  {
    std::lock_guard table(registry_->table_mu);
    --registry_->pending_opens;
    registry_->sessions.emplace(*id, ManagedPtyEntry{shared, spawned->control});
  }
  try {
    spawn_pty_reader_loop(*id, shared, registry_, backend_, std::move(spawned->output));
  } catch (const std::system_error& e) {
    {
      std::lock_guard table(registry_->table_mu);
      registry_->sessions.erase(*id);
    }
    spawned->control->close(true);
    return fail(std::string("cannot start the terminal's output reader: ") + e.what());
  }
  registry_->broadcast_metadata();
  // The viewer is attached before the first byte: it receives all output from offset 0.
  return HydratedTerminalSession{summary, std::string(kHydrateDelta), {}, term_num};
}

Result<HydratedTerminalSession> PtySessionManager::attach_terminal(
    std::string_view connection_id, std::string_view term_id, std::uint16_t term_num,
    std::uint16_t cols, std::uint16_t rows, std::optional<std::uint64_t> known_offset,
    PtyEventSender sender) {
  ManagedPtyEntry entry;
  {
    std::lock_guard table(registry_->table_mu);
    const auto it = registry_->sessions.find(std::string(term_id));
    if (it == registry_->sessions.end()) return fail(not_found(term_id));
    entry = it->second;
  }
  const bool resize_asked = cols != 0 && rows != 0;
  const std::uint16_t want_cols = std::clamp<std::uint16_t>(cols, 20, 400);
  const std::uint16_t want_rows = std::clamp<std::uint16_t>(rows, 6, 200);

  HydratedTerminalSession out;
  out.term_num = term_num;
  bool resized = false;
  PtyEventSender replaced;  // dropped after the lock
  {
    std::lock_guard lock(entry.shared->mu);
    PtyInnerState& s = entry.shared->inner;
    s.bell_pending = false;
    if (resize_asked && !s.exited && (want_cols != s.vt.cols() || want_rows != s.vt.rows())) {
      s.vt.resize(want_cols, want_rows);
      resized = true;
    }
    if (known_offset && *known_offset <= s.current_offset() &&
        *known_offset >= s.ring_base_offset() && !resized) {
      out.hydrate_mode = std::string(kHydrateDelta);
      out.payload = s.ring.tail_from(*known_offset);
    } else {
      out.hydrate_mode = std::string(kHydrateSnapshot);
      out.payload = s.vt.serialize_ansi_snapshot();
    }
    ViewerAttachment viewer;
    viewer.connection_id = std::string(connection_id);
    viewer.last_ack_at = std::chrono::steady_clock::now();
    viewer.sender = std::move(sender);
    viewer.acked_offset = s.current_offset();
    viewer.sent_offset = s.current_offset();
    viewer.term_num = term_num;
    ViewerKey key{viewer.connection_id, term_num};
    if (auto old = s.viewers.find(key); old != s.viewers.end()) {
      replaced = std::move(old->second.sender);
      old->second = std::move(viewer);
    } else {
      s.viewers.emplace(std::move(key), std::move(viewer));
    }
    out.summary = summarize(s);
  }
  entry.shared->cv.notify_all();
  if (resized && entry.control) (void)entry.control->resize(want_cols, want_rows, 0, 0);
  registry_->broadcast_metadata();
  return out;
}

Result<void> PtySessionManager::detach_terminal(std::string_view connection_id,
                                                std::string_view term_id) {
  std::vector<PtyEventSender> dropped;  // released after the locks
  {
    std::lock_guard table(registry_->table_mu);
    const auto it = registry_->sessions.find(std::string(term_id));
    if (it != registry_->sessions.end()) {
      auto& shared = *it->second.shared;
      {
        std::lock_guard lock(shared.mu);
        std::erase_if(shared.inner.viewers, [&](auto& kv) {
          if (kv.first.first != connection_id) return false;
          dropped.push_back(std::move(kv.second.sender));
          return true;
        });
      }
      shared.cv.notify_all();
    }
  }
  registry_->broadcast_metadata();
  return {};
}

Result<std::vector<proto::records::RemoteTerminalSummary>> PtySessionManager::rename_terminal(
    std::string_view term_id, const std::optional<std::string>& title) {
  const std::optional<std::string> new_title = trimmed_title(title, kMaxCustomTitleChars);
  std::shared_ptr<NativePtyControl> control;
  {
    std::lock_guard table(registry_->table_mu);
    const auto it = registry_->sessions.find(std::string(term_id));
    if (it == registry_->sessions.end()) return fail(not_found(term_id));
    {
      std::lock_guard lock(it->second.shared->mu);
      it->second.shared->inner.custom_title = new_title;
    }
    control = it->second.control;
  }
  if (new_title && control) control->set_title(*new_title);
  registry_->broadcast_metadata();
  return registry_->list_terminals();
}

Result<void> PtySessionManager::close_terminal(std::string_view term_id, bool force) {
  std::optional<ManagedPtyEntry> removed;
  {
    std::lock_guard table(registry_->table_mu);
    auto node = registry_->sessions.extract(std::string(term_id));
    if (!node.empty()) removed = std::move(node.mapped());
  }
  if (removed) shut_down(*removed, force);
  removed.reset();
  registry_->broadcast_metadata();
  return {};
}

void PtySessionManager::close_all_terminals(bool force) {
  std::map<std::string, ManagedPtyEntry> all;
  {
    std::lock_guard table(registry_->table_mu);
    all.swap(registry_->sessions);
  }
  for (auto& [id, entry] : all) shut_down(entry, force);
  all.clear();
  registry_->broadcast_metadata();
}

void PtySessionManager::register_connection_listener(std::string_view connection_id,
                                                     PtyEventSender sender,
                                                     bool holds_terminal_exec) {
  PtyEventSender dropped;
  std::lock_guard lock(registry_->listeners_mu);
  auto it = registry_->listeners.find(connection_id);
  if (!holds_terminal_exec || !sender) {
    if (it != registry_->listeners.end()) {
      dropped = std::move(it->second);
      registry_->listeners.erase(it);
    }
    return;
  }
  if (it != registry_->listeners.end()) {
    dropped = std::exchange(it->second, std::move(sender));
  } else {
    registry_->listeners.emplace(std::string(connection_id), std::move(sender));
  }
}

void PtySessionManager::on_connection_disconnected(std::string_view connection_id) {
  {
    PtyEventSender dropped;
    std::lock_guard lock(registry_->listeners_mu);
    if (auto it = registry_->listeners.find(connection_id); it != registry_->listeners.end()) {
      dropped = std::move(it->second);
      registry_->listeners.erase(it);
    }
  }
  std::vector<std::string> orphans;
  std::vector<PtyEventSender> dropped;
  {
    std::lock_guard table(registry_->table_mu);
    for (auto& [id, entry] : registry_->sessions) {
      auto& shared = *entry.shared;
      bool removed_any = false;
      {
        std::lock_guard lock(shared.mu);
        removed_any = std::erase_if(shared.inner.viewers, [&](auto& kv) {
                        if (kv.first.first != connection_id) return false;
                        dropped.push_back(std::move(kv.second.sender));
                        return true;
                      }) > 0;
        if (removed_any && !shared.inner.persistent && shared.inner.viewers.empty())
          orphans.push_back(id);
      }
      if (removed_any) shared.cv.notify_all();
    }
  }
  dropped.clear();
  for (const auto& id : orphans) (void)close_terminal(id, true);
  registry_->broadcast_metadata();
}

Result<std::string> PtySessionManager::open_local_co_view(std::string_view term_id) {
  if (!is_valid_mux_session_name(term_id)) return fail("invalid terminal session identifier");
  {
    std::lock_guard table(registry_->table_mu);
    if (!registry_->sessions.contains(std::string(term_id))) return fail(not_found(term_id));
  }
  return backend_->open_local_co_view(term_id, mux_dir_);
}

TerminalMuxInfo PtySessionManager::probe_mux_info() {
  TerminalMuxInfo info = backend_->probe_mux_info(mux_dir_);
  if (mux_dir_error_) info.detail = mux_dir_error_;
  return info;
}

}  // namespace tavo::remote::pty
