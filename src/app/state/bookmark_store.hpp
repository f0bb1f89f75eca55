#pragma once
// The saved host bookmarks, in memory under their own lock and stored in the data
// directory with every change. The lock is held through the file write, and a change
// takes effect only once the file holds it, so that the file always matches the list a
// concurrent connect sees.

#include <filesystem>
#include <functional>
#include <shared_mutex>
#include <vector>

#include "remote/vault/bookmarks.hpp"

namespace tavo::app {

class BookmarkStore {
 public:
  using Bookmark = remote::vault::SavedHostBookmark;
  using Reader = std::function<void(const std::vector<Bookmark>&)>;
  using Pick = std::function<bool(const Bookmark&)>;

  BookmarkStore(std::filesystem::path data_dir, std::vector<Bookmark> saved);

  /// Runs `read` over the list under a shared lock: it copies what it needs (a PIN into
  /// a SecretText) and takes no other lock.
  void read(const Reader& read) const;
  /// A copy of the list.
  std::vector<Bookmark> list() const;
  /// Puts `bookmark` in the place of every bookmark of its host id or its address (their
  /// PINs wiped), at the end of the list, once the list with it is stored. Error: the
  /// save's, the list then unchanged.
  Result<void> remember(Bookmark bookmark);
  /// Takes out the bookmarks `matches` picks once the list without them is stored, then
  /// calls `forget` for each (under the lock: it takes only locks of its own); returns what
  /// remains. Error: the save's, nothing taken out or forgotten.
  Result<std::vector<Bookmark>> remove_if(const Pick& matches, const std::function<void(const Bookmark&)>& forget);
  /// Replaces the list held in memory and nothing else (a state set up with known
  /// bookmarks).
  void hold(std::vector<Bookmark> list);

 private:
  const std::filesystem::path data_dir_;
  mutable std::shared_mutex lock_;
  std::vector<Bookmark> list_;
};

}  // namespace tavo::app
