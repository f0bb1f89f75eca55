#include "app/base/connection_shares.hpp"

#include <algorithm>
#include <utility>

namespace tavo::app {

struct ConnectionShares::Entry {
  std::function<void()> give_way;
  bool counted = false;   // under the lock: holds a place, until it goes or gives way
  bool trusted = false;   // under the lock
};

ConnectionShares::ConnectionShares(std::size_t max_connections, std::size_t trusted_reserve)
    : max_(std::max<std::size_t>(max_connections, 1)),
      untrusted_max_(max_ - std::min(trusted_reserve, max_ - 1)) {}

std::shared_ptr<ConnectionShares> ConnectionShares::create(std::size_t max_connections, std::size_t trusted_reserve) {
  return std::shared_ptr<ConnectionShares>(new ConnectionShares(max_connections, trusted_reserve));
}

ConnectionShares::Place ConnectionShares::take(std::function<void()> give_way) {
  auto entry = std::make_shared<Entry>();
  entry->give_way = std::move(give_way);
  std::function<void()> displace;
  {
    std::lock_guard guard(lock_);
    if (open_ >= max_ || untrusted_.size() >= untrusted_max_) {
      if (untrusted_.empty()) return {};
      const std::shared_ptr<Entry> displaced = std::move(untrusted_.front());
      untrusted_.pop_front();
      displaced->counted = false;
      displace = std::exchange(displaced->give_way, nullptr);
      --open_;
    }
    ++open_;
    entry->counted = true;
    untrusted_.push_back(entry);
  }
  if (displace) displace();
  return Place(shared_from_this(), std::move(entry));
}

std::size_t ConnectionShares::open_connections() const {
  std::lock_guard guard(lock_);
  return open_;
}

ConnectionShares::Place::Place(std::shared_ptr<ConnectionShares> shares, std::shared_ptr<Entry> entry)
    : shares_(std::move(shares)), entry_(std::move(entry)) {}

ConnectionShares::Place& ConnectionShares::Place::operator=(Place&& other) noexcept {
  if (this != &other) {
    give_back();
    shares_ = std::move(other.shares_);
    entry_ = std::move(other.entry_);
  }
  return *this;
}

ConnectionShares::Place::~Place() { give_back(); }

void ConnectionShares::Place::trust() {
  if (!entry_) return;
  std::lock_guard guard(shares_->lock_);
  if (!entry_->counted || entry_->trusted) return;
  entry_->trusted = true;
  std::erase(shares_->untrusted_, entry_);
}

void ConnectionShares::Place::give_back() {
  if (!entry_) return;
  {
    std::lock_guard guard(shares_->lock_);
    if (entry_->counted) {
      entry_->counted = false;
      --shares_->open_;
      if (!entry_->trusted) std::erase(shares_->untrusted_, entry_);
    }
    entry_->give_way = nullptr;
  }
  entry_.reset();
  shares_.reset();
}

}  // namespace tavo::app
