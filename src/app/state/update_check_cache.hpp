#pragma once
// The last update check: the base URL and display version it was made for, its result,
// and when; its lock inside (readers share it).

#include <chrono>
#include <functional>
#include <optional>
#include <shared_mutex>
#include <string>
#include <tuple>

#include "proto/cloud/release_records.hpp"

namespace tavo::app {

class UpdateCheckCache {
 public:
  using Entry = std::tuple<std::string, std::string, proto::cloud::AppUpdateCheckView,
                           std::chrono::steady_clock::time_point>;

  /// Replaces the entry; none forgets it.
  void put(std::optional<Entry> entry);
  std::optional<Entry> get() const;
  /// Runs `change` on the entry under the lock; false when there is none.
  bool change(const std::function<void(Entry&)>& change);

 private:
  mutable std::shared_mutex mu_;
  std::optional<Entry> entry_;
};

}  // namespace tavo::app
