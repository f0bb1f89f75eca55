// The instance control interface: what a minimal control answers by default, the dry run,
// and a handle passing calls through unchanged.

#include <gtest/gtest.h>

#include "core/vm_control.hpp"

namespace tavo::core {
namespace {

// Provides only the two operations every control must have, and records keys it was given
// through a subclass below.
class MinimalControl : public VmInstanceControl {
 public:
  CoreResult<void> send_touch(std::uint32_t, std::uint32_t, std::uint16_t) override { return {}; }
  CoreResult<void> shutdown() override { return {}; }
};

TEST(VmInstanceControl, DefaultsSucceedOrAnswerNone) {
  MinimalControl c;
  EXPECT_TRUE(c.send_multitouch_batch({{0, 1, 2, 3, 4}}));
  EXPECT_TRUE(c.set_balloon(1));
  EXPECT_TRUE(c.set_network_link(false));
  EXPECT_TRUE(c.screendump("/nonexistent/x.png"));
  EXPECT_TRUE(c.send_key("Home", true));
  EXPECT_TRUE(c.set_rotation(90));
  EXPECT_FALSE(c.latest_frame());
  EXPECT_FALSE(c.latest_frame_shared());
  EXPECT_FALSE(c.latest_frame_packet());
  EXPECT_FALSE(c.latest_iosurface_frame());
  EXPECT_FALSE(c.latest_frame_meta());
  EXPECT_FALSE(c.latest_frame_seq());
  EXPECT_FALSE(c.adb_serial());
}

TEST(DryRun, LaunchAndAdoptFillTheHandleFromTheConfigAndRecord) {
  VmConfig config;
  config.id = VmId::from("vm-a");
  DryRunLauncher launcher;
  auto launched = launcher.launch(config);
  ASSERT_TRUE(launched);
  EXPECT_EQ(launched->id, config.id);
  EXPECT_EQ(launched->qmp_socket, "/tmp/tavovm-vm-a.qmp.sock");
  EXPECT_FALSE(launched->pid);
  EXPECT_FALSE(launched->frame_cap);
  EXPECT_FALSE(launched->adb_serial());
  EXPECT_TRUE(launched->send_touch(1, 2, 3));
  EXPECT_TRUE(launched->shutdown());

  VmRuntime runtime;
  runtime.vm_id = config.id;
  runtime.qmp_socket = "/run/q.sock";
  runtime.qemu_pid = 4242;
  runtime.serial = "emulator-5556";
  auto adopted = launcher.adopt(config, runtime);
  ASSERT_TRUE(adopted);
  EXPECT_EQ(adopted->qmp_socket, "/run/q.sock");
  EXPECT_EQ(adopted->pid, 4242u);
  EXPECT_EQ(adopted->adb_serial(), "emulator-5556");

  auto bare = launcher.adopt(config, VmRuntime{});
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->qmp_socket, "/tmp/tavovm-vm-a.qmp.sock");
  EXPECT_FALSE(bare->pid);
  EXPECT_FALSE(bare->adb_serial());
}

class KeyRecorder final : public MinimalControl {
 public:
  CoreResult<void> send_key(std::string_view key, bool pressed) override {
    keys.emplace_back(key, pressed);
    return fail(TavoError::invalid_config("no keys here"));
  }
  std::vector<std::pair<std::string, bool>> keys;
};

TEST(VmHandle, PassesArgumentsAndAnswersThroughUnchanged) {
  auto recorder = std::make_unique<KeyRecorder>();
  auto* seen = recorder.get();
  VmHandle h = VmHandle::make(VmId::from("k"), "/s", 7, std::move(recorder));
  const auto r = h.send_key("Home", false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "Invalid VM configuration: no keys here");
  EXPECT_EQ(seen->keys, (std::vector<std::pair<std::string, bool>>{{"Home", false}}));
  EXPECT_EQ(h.pid, 7u);
  EXPECT_FALSE(h.frame_cap);
}

}  // namespace
}  // namespace tavo::core
