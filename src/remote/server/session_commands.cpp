#include "remote/server/session_commands.hpp"

#include <signal.h>

#include <algorithm>
#include <mutex>
#include <utility>
#include <vector>

namespace tavo::remote::server {

struct SessionCommands::Slot::State {
  std::mutex mu;
  std::size_t taken = 0;
  bool ended = false;
  std::vector<pid_t> groups;  // of the tracked commands, none reaped yet

  void forget_locked(pid_t group) { std::erase(groups, group); }
};

SessionCommands::SessionCommands() : state_(std::make_shared<Slot::State>()) {}

std::optional<SessionCommands::Slot> SessionCommands::try_take() {
  std::lock_guard lock(state_->mu);
  if (state_->taken >= kMaxRunning) return std::nullopt;
  ++state_->taken;
  return Slot(state_);
}

void SessionCommands::end_session() {
  std::lock_guard lock(state_->mu);
  state_->ended = true;
  for (pid_t g : state_->groups) ::kill(-g, SIGKILL);
}

SessionCommands::Slot& SessionCommands::Slot::operator=(Slot&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
    group_ = std::exchange(other.group_, -1);
  }
  return *this;
}

SessionCommands::Slot::~Slot() { release(); }

void SessionCommands::Slot::release() noexcept {
  if (!state_) return;
  {
    std::lock_guard lock(state_->mu);
    if (group_ > 0) state_->forget_locked(group_);
    --state_->taken;
  }
  state_.reset();
  group_ = -1;
}

bool SessionCommands::Slot::track(pid_t group) {
  std::lock_guard lock(state_->mu);
  if (state_->ended) return false;
  state_->groups.push_back(group);
  group_ = group;
  return true;
}

void SessionCommands::Slot::untrack() {
  std::lock_guard lock(state_->mu);
  if (group_ > 0) state_->forget_locked(group_);
  group_ = -1;
}

}  // namespace tavo::remote::server
