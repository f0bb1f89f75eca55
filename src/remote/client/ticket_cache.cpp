/*
 * Files each reconnect ticket under up to two keys in one in-memory map, each key with its own
 * copy of the text and its time of storing. The two key functions decide what can be filed, and
 * callers use them to build the key for a lookup. Storing prunes by age first and then inserts
 * within the size limit; lookups and counts share the lock, while storing and clearing hold it
 * alone. Entries leave or are replaced only after their text is wiped.
 */
#include "remote/client/ticket_cache.hpp"

#include <algorithm>
#include <mutex>

#include "base/utf8.hpp"
#include "remote/e2ee/zeroize.hpp"

namespace tavo::remote::client {

ReconnectTicketCache::~ReconnectTicketCache() {
  for (auto& [key, entry] : map_) e2ee::zeroize_string(entry.ticket);
}

std::optional<std::string> endpoint_ticket_key(std::string_view address) {
  // A "?" anywhere after trimming rules the address out, so such a connection can be remembered by
  // its host id only.
  const std::string_view a = trim_white_space(address);
  if (a.empty() || a.find('?') != std::string_view::npos) return std::nullopt;
  return "ep:" + std::string(a);
}

std::optional<std::string> host_ticket_key(std::string_view host_id) {
  const std::string_view h = trim_white_space(host_id);
  if (h.empty()) return std::nullopt;
  return "hid:" + std::string(h);
}

std::optional<std::string> ReconnectTicketCache::lookup(std::string_view key,
                                                        Clock::time_point now) const {
  std::shared_lock lock(lock_);
  const auto it = map_.find(std::string(key));
  // The age limit is exclusive: at 85,799 s the ticket is returned, at exactly 85,800 s it is not.
  // The lock is shared here, so the expired entry cannot be erased on the spot.
  if (it == map_.end() || now - it->second.stored_at >= kUsableFor) return std::nullopt;
  return it->second.ticket;
}

// Wiping comes first because erasing frees the string's memory with whatever it still holds. The
// write lock must be held, and the iterator is dead afterwards.
void ReconnectTicketCache::erase_wiped(std::unordered_map<std::string, Entry>::iterator it) {
  e2ee::zeroize_string(it->second.ticket);
  map_.erase(it);
}

void ReconnectTicketCache::insert_bounded(std::string key, Entry entry) {
  // An existing key is handled before the size check, so refreshing one in a full map pushes
  // nobody out.
  if (auto it = map_.find(key); it != map_.end()) {
    // The old text is wiped before the move assignment lets go of its buffer.
    e2ee::zeroize_string(it->second.ticket);
    it->second = std::move(entry);
    return;
  }
  while (map_.size() >= kMaxEntries) {
    auto oldest = std::min_element(map_.begin(), map_.end(), [](const auto& a, const auto& b) {
      return a.second.stored_at < b.second.stored_at;
    });
    erase_wiped(oldest);
  }
  map_.emplace(std::move(key), std::move(entry));
}

void ReconnectTicketCache::store(std::string_view ticket, std::string_view address,
                                 std::string_view host_id, bool via_relay,
                                 Clock::time_point now) {
  // Trimming serves the blank test only; the ticket itself is stored as given.
  if (trim_white_space(ticket).empty()) return;
  std::optional<std::string> ep = via_relay ? std::nullopt : endpoint_ticket_key(address);
  std::optional<std::string> hid = host_ticket_key(host_id);
  if (!ep && !hid) return;
  std::unique_lock lock(lock_);
  for (auto it = map_.begin(); it != map_.end();) {
    // Erasing invalidates the iterator to that entry, so the successor is taken beforehand.
    auto next = std::next(it);
    if (now - it->second.stored_at >= kKeptFor) erase_wiped(it);
    it = next;
  }
  if (ep) insert_bounded(std::move(*ep), Entry{std::string(ticket), now});
  if (hid) insert_bounded(std::move(*hid), Entry{std::string(ticket), now});
}

void ReconnectTicketCache::clear(std::string_view address, std::string_view host_id) {
  std::unique_lock lock(lock_);
  // There is no relay flag here: the address key is removed too, even if the latest session was
  // relayed. Unusable keys come back empty and are skipped.
  for (const auto& key : {endpoint_ticket_key(address), host_ticket_key(host_id)}) {
    if (!key) continue;
    if (auto it = map_.find(*key); it != map_.end()) erase_wiped(it);
  }
}

// Counts keys, not tickets: one store can add two, and expired entries count until they are
// pruned.
std::size_t ReconnectTicketCache::size() const {
  std::shared_lock lock(lock_);
  return map_.size();
}

}  // namespace tavo::remote::client
