#include "app/state/mcp_engine_slot.hpp"

#include <utility>

namespace tavo::app {

void McpEngineSlot::install(std::shared_ptr<Engine> engine) {
  {
    std::lock_guard guard(mu_);
    engine_.swap(engine);
  }
  // `engine` now holds the one replaced and lets it go here, after the lock.
}

std::shared_ptr<McpEngineSlot::Engine> McpEngineSlot::current() const {
  std::lock_guard guard(mu_);
  return engine_;
}

void McpEngineSlot::clear() { install(nullptr); }

}  // namespace tavo::app
