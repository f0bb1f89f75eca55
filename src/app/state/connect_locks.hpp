#pragma once
// One asynchronous lock per host id or derived key ("peer:...", "silent_upgrade:..."),
// made unlocked on first use; an entry stays for the life of its owner, so the same key
// always gives the same lock. The table keeps its own lock inside.

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace tavo {
class AsyncLock;
}

namespace tavo::app {

class ConnectLocks {
 public:
  /// The lock of `key`.
  std::shared_ptr<AsyncLock> for_key(std::string_view key);
  bool contains(std::string_view key) const;
  std::size_t size() const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<AsyncLock>, std::less<>> by_key_;
};

}  // namespace tavo::app
