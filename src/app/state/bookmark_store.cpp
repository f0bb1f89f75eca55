#include "app/state/bookmark_store.hpp"

#include <mutex>
#include <utility>

#include "remote/e2ee/zeroize.hpp"

namespace tavo::app {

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

void BookmarkStore::remember(Bookmark bookmark) {
  std::lock_guard guard(lock_);
  std::erase_if(list_, [&](Bookmark& old) {
    const bool gone = old.host_id == bookmark.host_id || old.addr == bookmark.addr;
    if (gone && old.security_pin) remote::e2ee::zeroize_string(*old.security_pin);
    return gone;
  });
  list_.push_back(std::move(bookmark));
  remote::vault::save_saved_host_bookmarks(data_dir_, list_);
}

std::vector<BookmarkStore::Bookmark> BookmarkStore::remove_if(const Pick& matches,
                                                              const std::function<void(const Bookmark&)>& forget) {
  std::lock_guard guard(lock_);
  for (const auto& b : list_) {
    if (matches(b)) forget(b);
  }
  std::erase_if(list_, matches);
  remote::vault::save_saved_host_bookmarks(data_dir_, list_);
  return list_;
}

void BookmarkStore::hold(std::vector<Bookmark> list) {
  std::lock_guard guard(lock_);
  list_ = std::move(list);
}

}  // namespace tavo::app
