#include "app/state/bookmark_store.hpp"

#include <mutex>
#include <utility>

#include "remote/e2ee/zeroize.hpp"

namespace tavo::app {
namespace {

// The PINs of copies that go, so that no plain PIN is left in freed memory.
void wipe_pins(std::vector<BookmarkStore::Bookmark>& list) {
  for (auto& b : list) {
    if (b.security_pin) remote::e2ee::zeroize_string(*b.security_pin);
  }
}

}  // namespace

BookmarkStore::BookmarkStore(std::filesystem::path data_dir, std::vector<Bookmark> saved)
    : data_dir_(std::move(data_dir)), list_(std::move(saved)) {}

void BookmarkStore::read(const Reader& read) const {
  std::shared_lock guard(lock_);
  read(list_);
}

std::vector<BookmarkStore::Bookmark> BookmarkStore::list() const {
  std::shared_lock guard(lock_);
  return list_;
}

Result<void> BookmarkStore::remember(Bookmark bookmark) {
  std::lock_guard guard(lock_);
  const auto replaced = [&](const Bookmark& old) { return old.host_id == bookmark.host_id || old.addr == bookmark.addr; };
  std::vector<Bookmark> next;
  for (const auto& b : list_) {
    if (!replaced(b)) next.push_back(b);
  }
  next.push_back(std::move(bookmark));
  if (auto saved = remote::vault::save_saved_host_bookmarks(data_dir_, next); !saved) {
    wipe_pins(next);
    return saved;
  }
  wipe_pins(list_);
  list_ = std::move(next);
  return {};
}

Result<std::vector<BookmarkStore::Bookmark>> BookmarkStore::remove_if(
    const Pick& matches, const std::function<void(const Bookmark&)>& forget) {
  std::lock_guard guard(lock_);
  std::vector<Bookmark> next;
  for (const auto& b : list_) {
    if (!matches(b)) next.push_back(b);
  }
  if (auto saved = remote::vault::save_saved_host_bookmarks(data_dir_, next); !saved) {
    wipe_pins(next);
    return std::unexpected(std::move(saved.error()));
  }
  for (const auto& b : list_) {
    if (matches(b)) forget(b);
  }
  wipe_pins(list_);
  list_ = std::move(next);
  return list_;
}

void BookmarkStore::hold(std::vector<Bookmark> list) {
  std::lock_guard guard(lock_);
  list_ = std::move(list);
}

}  // namespace tavo::app
