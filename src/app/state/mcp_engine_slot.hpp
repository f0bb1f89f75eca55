#pragma once
// The slot of the program's agent engine, with its lock inside: empty until start-up
// installs the engine. Callers hold the engine they get, so no lock of the slot is kept
// while the engine works; an engine the slot lets go is released after its lock, since its
// last reference may tear the engine down.

#include <memory>
#include <mutex>

namespace tavo::remote::mcp_core {
class McpAdapterEngine;
}

namespace tavo::app {

class McpEngineSlot {
 public:
  using Engine = remote::mcp_core::McpAdapterEngine;

  /// The slot now holds `engine`, in place of any engine it held.
  void install(std::shared_ptr<Engine> engine);
  /// The engine in the slot; null while it is empty.
  std::shared_ptr<Engine> current() const;
  /// Empties the slot.
  void clear();

 private:
  mutable std::mutex mu_;
  std::shared_ptr<Engine> engine_;
};

}  // namespace tavo::app
