// The slot of the agent engine lets go of the engine it held after its lock: the last
// reference may tear the engine down, which must never run under the lock.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>

#include "app/state/mcp_engine_slot.hpp"
#include "support/release_probe.hpp"
#include "support/scripted_mcp.hpp"
#include "support/temp_dir.hpp"

namespace tavo::app {
namespace {

TEST(McpEngineSlot, TheEngineItLetsGoIsReleasedAfterItsLock) {
  test::TempDir dir("tavo-engine-slot");
  const auto next = test::engine_without_devices(dir.path());
  struct Case {
    const char* name;
    std::function<void(McpEngineSlot&)> let_go;
    std::shared_ptr<McpEngineSlot::Engine> after;
  };
  const Case cases[] = {
      {"another engine is installed", [&](McpEngineSlot& slot) { slot.install(next); }, next},
      {"the slot is cleared", [](McpEngineSlot& slot) { slot.clear(); }, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto slot = std::make_shared<McpEngineSlot>();
    const auto seen = std::make_shared<std::atomic<test::Release>>(test::Release::kNotYet);
    slot->install(test::release_probe(slot, test::engine_without_devices(dir.path()),
                                      [](McpEngineSlot& s) { (void)s.current(); }, seen));
    ASSERT_EQ(seen->load(), test::Release::kNotYet);
    c.let_go(*slot);
    EXPECT_EQ(seen->load(), test::Release::kLockFree);
    EXPECT_EQ(slot->current(), c.after);
  }
}

}  // namespace
}  // namespace tavo::app
