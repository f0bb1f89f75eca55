#include "app/state/cloud_seams.hpp"

#include <atomic>
#include <mutex>
#include <utility>

#include "base/crypto.hpp"
#include "base/utf8.hpp"

namespace tavo::app {
namespace {

struct LeaseSlot {
  std::mutex lock;
  std::optional<proto::records::DeviceMeshLease> lease;
};

LeaseSlot& lease_slot() {
  static LeaseSlot slot;
  return slot;
}

struct CacheDirSlot {
  std::mutex lock;
  std::filesystem::path dir;
};

CacheDirSlot& cache_dir_slot() {
  static CacheDirSlot slot;
  return slot;
}

std::atomic<bool> official_relays_only{false};

}  // namespace

void set_active_cloud_lease(std::optional<proto::records::DeviceMeshLease> lease) {
  auto& slot = lease_slot();
  std::optional<proto::records::DeviceMeshLease> previous;
  {
    std::lock_guard guard(slot.lock);
    previous = std::exchange(slot.lease, std::move(lease));
  }
  // The previous lease is released outside the lock.
}

std::optional<proto::records::DeviceMeshLease> active_cloud_lease() {
  auto& slot = lease_slot();
  std::lock_guard guard(slot.lock);
  return slot.lease;
}

void init_cloud_authority_cache_dir(const std::filesystem::path& data_dir) {
  auto& slot = cache_dir_slot();
  std::lock_guard guard(slot.lock);
  slot.dir = data_dir;
}

std::filesystem::path cloud_authority_cache_dir() {
  auto& slot = cache_dir_slot();
  std::lock_guard guard(slot.lock);
  return slot.dir;
}

void set_prefer_official_relay_only(bool only_official) {
  official_relays_only.store(only_official, std::memory_order_relaxed);
}

bool prefer_official_relay_only() { return official_relays_only.load(std::memory_order_relaxed); }

std::optional<std::string> derive_peer_code(std::string_view device_id) {
  const std::string_view id = trim_white_space(device_id);
  if (id.empty()) return std::nullopt;
  const auto digest = sha256(id);
  std::uint64_t n = 0;
  for (int k = 7; k >= 0; --k) n = (n << 8) | digest[static_cast<std::size_t>(k)];
  return std::to_string(n % 900'000'000 + 100'000'000);
}

}  // namespace tavo::app
