#include "remote/client/session_inbox.hpp"

#include <algorithm>
#include <cstdint>

namespace tavo::remote::client {

SessionInbox::SessionInbox(std::vector<proto::records::RemoteTargetSummary> targets)
    : targets_(std::move(targets)) {}

// ---- The reader's side -----------------------------------------------------------------

void SessionInbox::on_targets(std::vector<proto::records::RemoteTargetSummary> targets) {
  std::vector<proto::records::RemoteTargetSummary> old;  // released after the lock
  std::lock_guard lock(lock_);
  old.swap(targets_);
  targets_ = std::move(targets);
}

void SessionInbox::on_pushed_clipboard(const std::string& text) {
  std::lock_guard lock(lock_);
  if (clipboard_.second == text) return;
  if (clipboard_.first != UINT64_MAX) ++clipboard_.first;
  clipboard_.second = text;
}

void SessionInbox::on_terminals_snapshot(std::vector<proto::records::RemoteTerminalSummary> terminals) {
  set_terminals(std::move(terminals));
  terminal_events_.bump();
}

void SessionInbox::on_terminal_output(std::uint16_t term_num, std::uint64_t offset,
                                      std::span<const std::uint8_t> bytes) {
  {
    std::lock_guard lock(lock_);
    if (bytes.size() > kTerminalOutputBytesMax) return;
    auto it = terminal_output_.find(term_num);
    if (it == terminal_output_.end()) {
      if (terminal_output_.size() >= kBufferedTerminalsMax) return;
      it = terminal_output_.emplace(term_num, TerminalBuffer{}).first;
    }
    if (it->second.chunks.size() >= kTerminalChunksKept) drop_oldest_terminal_chunk(it->second);
    while (terminal_output_bytes_ + bytes.size() > kTerminalOutputBytesMax) {
      // The terminal nobody reads is the one holding the most: it gives way first.
      auto fullest = std::ranges::max_element(terminal_output_, {},
                                              [](const auto& entry) { return entry.second.bytes; });
      drop_oldest_terminal_chunk(fullest->second);
      if (fullest != it && fullest->second.chunks.empty()) terminal_output_.erase(fullest);
    }
    terminal_output_bytes_ += bytes.size();
    it->second.bytes += bytes.size();
    it->second.chunks.emplace_back(offset, std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
  }
  terminal_events_.bump();
}

void SessionInbox::drop_oldest_terminal_chunk(TerminalBuffer& buffer) {
  const std::size_t n = buffer.chunks.front().second.size();
  buffer.bytes -= n;
  terminal_output_bytes_ -= n;
  buffer.chunks.pop_front();
}

void SessionInbox::on_terminal_exit(std::uint16_t term_num, TerminalExit exit) {
  {
    std::lock_guard lock(lock_);
    if (terminal_exits_.size() < kBufferedTerminalsMax || terminal_exits_.contains(term_num)) {
      terminal_exits_[term_num] = std::move(exit);
    }
  }
  terminal_events_.bump();
}

bool SessionInbox::on_loopback_data(std::string_view tunnel_id, std::span<const std::uint8_t> bytes) {
  std::vector<std::uint8_t> dropped;  // released after the lock
  std::lock_guard lock(lock_);
  auto it = loopback_.find(tunnel_id);
  if (it == loopback_.end()) {
    if (loopback_.size() >= kBufferedTunnelsMax) return false;
    it = loopback_.emplace(std::string(tunnel_id), LoopbackBuffer{}).first;
  }
  LoopbackBuffer& buffer = it->second;
  if (buffer.overflowed) return false;
  if (buffer.bytes.size() + bytes.size() <= kLoopbackBufferMax) {
    buffer.bytes.insert(buffer.bytes.end(), bytes.begin(), bytes.end());
    return false;
  }
  // Dropping bytes would corrupt the stream: the tunnel ends instead.
  buffer.overflowed = true;
  dropped.swap(buffer.bytes);
  return true;
}

void SessionInbox::on_input_ack(const proto::wire::InputAckPacket& ack) {
  {
    std::lock_guard lock(lock_);
    input_ack_.first = input_ack_.second ? input_ack_.first + 1 : 1;
    input_ack_.second = ack;
  }
  input_acks_.notify();
}

// ---- The users' side -------------------------------------------------------------------

std::vector<proto::records::RemoteTargetSummary> SessionInbox::targets() const {
  std::lock_guard lock(lock_);
  return targets_;
}

std::pair<std::uint64_t, std::string> SessionInbox::pushed_clipboard() const {
  std::lock_guard lock(lock_);
  return clipboard_;
}

std::vector<proto::records::RemoteTerminalSummary> SessionInbox::terminals() const {
  std::lock_guard lock(lock_);
  return terminals_;
}

void SessionInbox::set_terminals(std::vector<proto::records::RemoteTerminalSummary> terminals) {
  std::vector<proto::records::RemoteTerminalSummary> old;  // released after the lock
  std::lock_guard lock(lock_);
  old.swap(terminals_);
  terminals_ = std::move(terminals);
}

void SessionInbox::upsert_terminal(const proto::records::RemoteTerminalSummary& summary) {
  std::lock_guard lock(lock_);
  for (auto& t : terminals_) {
    if (t.term_id == summary.term_id) {
      t = summary;
      return;
    }
  }
  terminals_.push_back(summary);
}

std::deque<TerminalChunk> SessionInbox::take_terminal_output(std::uint16_t term_num) {
  std::lock_guard lock(lock_);
  auto it = terminal_output_.find(term_num);
  if (it == terminal_output_.end()) return {};
  std::deque<TerminalChunk> out = std::move(it->second.chunks);
  terminal_output_bytes_ -= it->second.bytes;
  terminal_output_.erase(it);
  return out;
}

std::optional<TerminalExit> SessionInbox::take_terminal_exit(std::uint16_t term_num) {
  std::lock_guard lock(lock_);
  auto it = terminal_exits_.find(term_num);
  if (it == terminal_exits_.end()) return std::nullopt;
  TerminalExit out = std::move(it->second);
  terminal_exits_.erase(it);
  return out;
}

Result<std::vector<std::uint8_t>> SessionInbox::take_loopback_data(std::string_view tunnel_id) {
  std::lock_guard lock(lock_);
  auto it = loopback_.find(tunnel_id);
  if (it == loopback_.end()) return std::vector<std::uint8_t>{};
  if (it->second.overflowed) {
    loopback_.erase(it);
    return fail("LOOPBACK_TUNNEL_OVERFLOW: more than 1 MiB of tunnel data was waiting; the tunnel was closed");
  }
  return std::exchange(it->second.bytes, {});
}

void SessionInbox::forget_loopback_data(std::string_view tunnel_id) {
  std::lock_guard lock(lock_);
  if (auto it = loopback_.find(tunnel_id); it != loopback_.end()) loopback_.erase(it);
}

std::pair<std::uint64_t, std::optional<proto::wire::InputAckPacket>> SessionInbox::latest_input_ack() const {
  std::lock_guard lock(lock_);
  return input_ack_;
}

}  // namespace tavo::remote::client
