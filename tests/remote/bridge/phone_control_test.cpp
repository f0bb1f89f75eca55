// A phone reached over our controller session, driven as a VM instance: what each control
// operation sends to the host (checked where the host hands input to its device), the
// refusals of virtual hardware, the frames of the session's store, and shutdown.

#include "remote/bridge/phone_control.hpp"

#include "remote/frame_ws/frame_store.hpp"
#include "remote/road/real_client_fixture.hpp"

namespace tavo::test {
namespace {

namespace bridge = remote::bridge;
using proto::wire::NavActionCode;
using proto::wire::TrpInputPacket;
using WireSlot = proto::wire::TouchSlotCommand;

TEST(PhoneShadowConfig, SidesAndRateAreKeptWithinWhatAPhoneCanBe) {
  struct Case {
    std::uint32_t width, height, fps;
    std::pair<std::uint32_t, std::uint32_t> resolution;
    std::uint32_t refresh;
  } cases[] = {
      {200, 100, 0, {320, 320}, 1},
      {1080, 2400, 240, {1080, 2400}, 144},
      {320, 319, 144, {320, 320}, 144},
      {1920, 1080, 60, {1920, 1080}, 60},
  };
  for (const auto& c : cases) {
    const auto cfg = bridge::build_phone_shadow_vm_config(core::VmId::from("phone-a"), "Pixel", c.width, c.height, c.fps);
    EXPECT_EQ(cfg.resolution, c.resolution) << c.width << "x" << c.height;
    EXPECT_EQ(cfg.refresh_rate, c.refresh) << c.fps;
    EXPECT_EQ(cfg.id, core::VmId::from("phone-a"));
    EXPECT_EQ(cfg.name, "Pixel");
    EXPECT_EQ(cfg.cores, 4);
    EXPECT_EQ(cfg.memory_mb, 2048u);
    EXPECT_EQ(cfg.image, (core::ImageSelection{core::ImageSelection::Strategy::pure_aosp, 35}));
    EXPECT_FALSE(cfg.root_enabled);
    EXPECT_FALSE(cfg.stable_serial);
    EXPECT_EQ(cfg.window_mode, core::WindowMode::automatic);
    EXPECT_TRUE(cfg.push_dex_readonly);
    EXPECT_EQ(cfg.root_mode, core::RootMode::su_only);
  }
}

TEST(PhoneLauncher, APhoneIsAttachedNeverAdopted) {
  bridge::SingleRemotePhoneLauncher launcher("phone-1", nullptr);  // adopt reaches no session
  core::VmRuntime runtime;
  runtime.vm_id = core::VmId::from("vm-phone");
  runtime.serial = "emulator-5554";
  const auto adopted = launcher.adopt(bridge::build_phone_shadow_vm_config(runtime.vm_id, "Phone", 1080, 2400, 60), runtime);
  ASSERT_FALSE(adopted);
  EXPECT_EQ(adopted.error().kind(), core::ErrorKind::invalid_config);
  EXPECT_EQ(adopted.error().text(), "Invalid VM configuration: a remote phone is attached, not adopted");
}

class PhoneBridge : public RealClientTest {
 protected:
  void SetUp() override {
    RealClientTest::SetUp();
    options_.bind_udp = false;  // every input on the ordered session queue
    backend_->targets = {target_named("phone-1")};
    ASSERT_TRUE(start());
    auto s = connect(request("246810"));
    ASSERT_TRUE(s) << s.error();
    client_ = *s;
    bridge::SingleRemotePhoneLauncher launcher("phone-1", client_);
    auto h = launcher.launch(bridge::build_phone_shadow_vm_config(core::VmId::from("vm-phone"), "Phone", 1080, 2400, 60));
    ASSERT_TRUE(h);
    handle_ = std::move(*h);
  }
  void TearDown() override {
    // The session's timers belong to the runtime: it goes before the runtime does.
    if (client_) client_->disconnect();
    handle_.control.reset();
    client_.reset();
    RealClientTest::TearDown();
  }

  TrpRemoteClient::Ptr client_;
  core::VmHandle handle_;
};

TEST_F(PhoneBridge, TheLauncherNamesTheHostAndTargetAndContactsNobody) {
  EXPECT_EQ(handle_.id, core::VmId::from("vm-phone"));
  EXPECT_EQ(handle_.qmp_socket, "trp://127.0.0.1:" + std::to_string(port_) + "/phone-1");
  EXPECT_EQ(handle_.pid, 0u);
  EXPECT_FALSE(handle_.frame_cap);
  ASSERT_TRUE(handle_.control);
  EXPECT_TRUE(backend_->wait_inputs(1, 0ms).empty());
}

TEST_F(PhoneBridge, ControlsReachTheHostAsTouchesAndNavigationInOrder) {
  auto nav = [](NavActionCode a) { return std::optional<TrpInputPacket>{TrpInputPacket{TrpInputPacket::Nav{a}}}; };
  auto touch = [](std::vector<WireSlot> slots) {
    return std::optional<TrpInputPacket>{TrpInputPacket{TrpInputPacket::Multitouch{std::move(slots), false}}};
  };
  struct Step {
    const char* what;
    std::function<core::CoreResult<void>(core::VmInstanceControl&)> op;
    std::optional<TrpInputPacket> sent;  // none: nothing reaches the host
  } steps[] = {
      {"finger down", [](auto& c) { return c.send_touch(100, 200, 1000); }, touch({{0, 0, 100, 200, 1000}})},
      {"finger up", [](auto& c) { return c.send_touch(100, 200, 0); }, touch({{0, -1, 100, 200, 0}})},
      {"two fingers",
       [](auto& c) {
         return c.send_multitouch_batch({{0, 3, 10, 20, 900}, {1, 4, 30, 40, 800}});
       },
       touch({{0, 3, 10, 20, 900}, {1, 4, 30, 40, 800}})},
      {"Escape", [](auto& c) { return c.send_key("Escape", false); }, nav(NavActionCode::Back)},
      {"GoBack", [](auto& c) { return c.send_key("GoBack", false); }, nav(NavActionCode::Back)},
      {"BrowserBack", [](auto& c) { return c.send_key("BrowserBack", false); }, nav(NavActionCode::Back)},
      {"Home pressed", [](auto& c) { return c.send_key("Home", true); }, std::nullopt},
      {"GoHome", [](auto& c) { return c.send_key("GoHome", false); }, nav(NavActionCode::Home)},
      {"Overview", [](auto& c) { return c.send_key("Overview", false); }, nav(NavActionCode::Recents)},
      {"AppSwitch", [](auto& c) { return c.send_key("AppSwitch", false); }, nav(NavActionCode::Recents)},
      {"F5", [](auto& c) { return c.send_key("F5", false); }, std::nullopt},
      {"home in lower case", [](auto& c) { return c.send_key("home", false); }, std::nullopt},
      {"AudioVolumeUp", [](auto& c) { return c.send_key("AudioVolumeUp", false); }, nav(NavActionCode::VolUp)},
      {"AudioVolumeDown", [](auto& c) { return c.send_key("AudioVolumeDown", false); }, nav(NavActionCode::VolDown)},
      {"rotation", [](auto& c) { return c.set_rotation(270.0); }, nav(NavActionCode::Rotate)},
  };
  std::vector<TrpInputPacket> expected;
  for (auto& s : steps) {
    auto r = s.op(*handle_.control);
    EXPECT_TRUE(r) << s.what << ": " << r.error().text();
    if (s.sent) expected.push_back(*s.sent);
  }
  EXPECT_EQ(backend_->wait_inputs(expected.size(), 10s), expected);
}

TEST_F(PhoneBridge, VirtualHardwareIsRefusedAndAnEndedSessionIsABackendError) {
  auto& c = *handle_.control;
  auto balloon = c.set_balloon(512u << 20);
  ASSERT_FALSE(balloon);
  EXPECT_EQ(balloon.error().text(),
            "Invalid VM configuration: virtio-balloon memory reclamation is not supported on physical tavo-remote devices");
  auto link = c.set_network_link(false);
  ASSERT_FALSE(link);
  EXPECT_EQ(link.error().text(),
            "Invalid VM configuration: QMP virtual NIC link toggle is not supported on physical tavo-remote devices");

  EXPECT_TRUE(c.shutdown());
  EXPECT_FALSE(client_->is_connected());
  EXPECT_TRUE(c.shutdown());  // once more, on an ended session

  struct Op {
    const char* what;
    std::function<core::CoreResult<void>()> run;
  } ops[] = {
      {"touch", [&] { return c.send_touch(1, 1, 1000); }},
      {"batch", [&] { return c.send_multitouch_batch({{0, 1, 5, 5, 1000}}); }},
      {"key", [&] { return c.send_key("Home", false); }},
      {"rotation", [&] { return c.set_rotation(0); }},
  };
  for (auto& op : ops) {
    auto r = op.run();
    ASSERT_FALSE(r) << op.what;
    EXPECT_EQ(r.error().kind(), core::ErrorKind::qemu_backend) << op.what;
    EXPECT_EQ(r.error().text(), "QEMU backend error: remote peer disconnected") << op.what;
  }
  EXPECT_TRUE(c.send_key("F5", false));  // unmapped keys send nothing, so nothing fails
}

TEST_F(PhoneBridge, FramesComeFromTheSessionsStoreShared) {
  const auto& c = *handle_.control;
  EXPECT_FALSE(c.latest_frame());
  EXPECT_FALSE(c.latest_frame_shared());
  EXPECT_FALSE(c.latest_frame_meta());
  EXPECT_FALSE(c.latest_frame_packet());
  EXPECT_FALSE(c.latest_frame_seq());

  remote::frame_ws::RemoteRgbaFrame frame;
  frame.rgba = std::make_shared<const std::vector<std::uint8_t>>(std::vector<std::uint8_t>(2 * 1 * 4, 0x7f));
  frame.width = 2;
  frame.height = 1;
  frame.seq = 41;
  client_->media().frame_store()->store(frame);

  const core::VmFrameMeta meta{2, 1, 41};
  auto copy = c.latest_frame();
  ASSERT_TRUE(copy);
  EXPECT_EQ(copy->meta, meta);
  EXPECT_EQ(copy->bytes, *frame.rgba);
  auto shared = c.latest_frame_shared();
  ASSERT_TRUE(shared);
  EXPECT_EQ(shared->meta, meta);
  EXPECT_EQ(shared->bytes, frame.rgba);  // the same buffer, not a copy
  EXPECT_EQ(c.latest_frame_meta(), meta);
  EXPECT_EQ(c.latest_frame_seq(), 41u);
  EXPECT_EQ(c.latest_frame_packet(), remote::frame_ws::encode_rgba_packet(frame));
}

}  // namespace
}  // namespace tavo::test
