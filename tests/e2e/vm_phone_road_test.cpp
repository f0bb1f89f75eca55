// The VM manager with phones as its live instances, across processes: two copies of the
// program host on this build's phone rules, each in a network namespace of its own and fed
// by a screen-sharing producer; our controller reaches both over a LAN segment with their
// PIN, and the manager attaches each session through the phone launcher. Input, a sync
// group's broadcast, frames, frame caps and the end of both sessions are checked where the
// hosts see them: their status as their own page reports it.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <boost/json/parse.hpp>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/manager.hpp"
#include "remote/bridge/phone_control.hpp"
#include "remote/client/controller_context.hpp"
#include "remote/client/stream_requests.hpp"
#include "remote/client/trp_remote_client.hpp"
#include "remote/client/typed_requests.hpp"
#include "remote/frame_ws/frame_store.hpp"
#include "support/app_program.hpp"
#include "support/eventually.hpp"
#include "support/netns.hpp"
#include "support/netns_runtime.hpp"
#include "support/peer_program.hpp"
#include "support/temp_dir.hpp"

namespace tavo::test {
namespace {

using namespace std::chrono_literals;
namespace bridge = remote::bridge;
namespace client = remote::client;
namespace fs = std::filesystem;

struct Rgb {
  std::uint8_t r, g, b;
};
/// Quadrants in reading order: top-left, top-right, bottom-left, bottom-right.
constexpr Rgb kQuadrants[4] = {{250, 40, 40}, {40, 250, 40}, {40, 40, 250}, {240, 240, 240}};

/// A picture of four coloured quadrants.
RgbaPicture quadrant_picture(std::uint32_t width, std::uint32_t height) {
  RgbaPicture p{width, height, std::vector<std::uint8_t>(std::size_t{width} * height * 4)};
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      const Rgb& c = kQuadrants[(y < height / 2 ? 0 : 2) + (x < width / 2 ? 0 : 1)];
      std::uint8_t* px = &p.rgba[(std::size_t{y} * width + x) * 4];
      px[0] = c.r, px[1] = c.g, px[2] = c.b, px[3] = 255;
    }
  }
  return p;
}

/// Checks the quadrants' colours of a frame of `width` x `height` (the ring carries NV12: a
/// few levels of rounding).
void expect_quadrants(const core::VmFrame& f, std::uint32_t width, std::uint32_t height) {
  ASSERT_EQ(f.meta.width, width);
  ASSERT_EQ(f.meta.height, height);
  ASSERT_EQ(f.bytes.size(), std::size_t{width} * height * 4);
  const std::uint32_t xs[2] = {width / 4, width * 3 / 4};
  const std::uint32_t ys[2] = {height / 4, height * 3 / 4};
  for (int q = 0; q < 4; ++q) {
    SCOPED_TRACE("quadrant " + std::to_string(q));
    const std::uint8_t* px = f.bytes.data() + (std::size_t{ys[q / 2]} * width + xs[q % 2]) * 4;
    EXPECT_NEAR(px[0], kQuadrants[q].r, 12);
    EXPECT_NEAR(px[1], kQuadrants[q].g, 12);
    EXPECT_NEAR(px[2], kQuadrants[q].b, 12);
  }
}

/// Forwards everything to the phone's control and keeps the touches it was given.
class TouchLog final : public core::VmInstanceControl {
 public:
  struct Touch {
    std::uint32_t x, y;
    std::uint16_t pressure;
    friend bool operator==(const Touch&, const Touch&) = default;
  };
  TouchLog(std::unique_ptr<core::VmInstanceControl> inner, std::shared_ptr<std::vector<Touch>> seen)
      : inner_(std::move(inner)), seen_(std::move(seen)) {}

  core::CoreResult<void> send_touch(std::uint32_t x, std::uint32_t y, std::uint16_t pressure) override {
    seen_->push_back({x, y, pressure});  // the manager serialises the calls of one instance
    return inner_->send_touch(x, y, pressure);
  }
  core::CoreResult<void> send_multitouch_batch(const std::vector<core::TouchSlotCommand>& commands) override {
    return inner_->send_multitouch_batch(commands);
  }
  std::optional<core::VmFrame> latest_frame() const override { return inner_->latest_frame(); }
  std::optional<std::uint64_t> latest_frame_seq() const override { return inner_->latest_frame_seq(); }
  core::CoreResult<void> shutdown() override { return inner_->shutdown(); }

 private:
  std::unique_ptr<core::VmInstanceControl> inner_;
  std::shared_ptr<std::vector<Touch>> seen_;
};

/// One copy of the program hosting as a phone in `ns`, reachable at `address` from the
/// controller's namespace, with its page for status questions.
class HostedPhone {
 public:
  HostedPhone(const NetNs& ns, std::string address, RgbaPicture picture, std::string curl)
      : ns_(ns), address_(std::move(address)), curl_(std::move(curl)) {
    const fs::path data = dir_ / "data";
    fs::create_directories(data);
    fs::permissions(data, fs::perms::owner_all, fs::perm_options::replace);
    store_hosting_settings(data, dir_.path());
    sharing_ = std::make_unique<LiveBroadcastProducer>(dir_ / "app-group", std::move(picture));
    program_ = std::make_unique<RunningProgram>(data, dir_.path(), ns.command(RunningProgram::argv()),
                                                std::vector<std::string>{sharing_->env()});
    const auto ready = program_->line_starting(kProgramReadyPrefix);
    if (!ready) return;
    port_ = ready_line_port(*ready, "host=");
    page_ = std::make_unique<ProgramPage>(curl_, *program_);
    if (!page_->found()) return;
    ns_.run_in([&] { token_ = ProgramPage::token_of(page_->exchange()); });
    std::ifstream id(data / "device-id.txt");
    std::getline(id, device_id_);
  }

  /// Started, hosting, its page open to us: else what it printed.
  std::optional<std::string> failure() const {
    if (port_ != 0 && !token_.empty() && !device_id_.empty()) return std::nullopt;
    return "the program did not come up hosting:\n" + program_->seen();
  }
  std::string endpoint() const { return address_ + ":" + std::to_string(port_); }
  const std::string& device_id() const { return device_id_; }

  /// The host's status as its page answers it (a null value when the call failed).
  boost::json::value status() const {
    std::string answer;
    ns_.run_in([&] { answer = page_->post("/__tavo/invoke/get_agent_host_status", "{}", token_); });
    if (!answer.ends_with("\n200")) return nullptr;
    boost::system::error_code ec;
    auto v = boost::json::parse(std::string_view(answer).substr(0, answer.size() - 4), ec);
    return ec ? boost::json::value(nullptr) : v;
  }
  std::uint64_t input_events() const {
    const auto s = status();
    return s.is_object() ? s.at("input_events_received").to_number<std::uint64_t>() : 0;
  }
  /// Controllers connected now; -1 when the status did not answer.
  std::int64_t controllers() const {
    const auto s = status();
    return s.is_object() ? static_cast<std::int64_t>(s.at("active_controllers").as_array().size()) : -1;
  }

  /// Ends it with SIGTERM: whether it exited cleanly.
  bool stop() {
    sharing_->stop();
    const auto status = program_->stop();
    return status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
  }

 private:
  const NetNs& ns_;
  TempDir dir_{"tavo-vm-phone"};
  std::string address_;
  std::string curl_;
  std::unique_ptr<LiveBroadcastProducer> sharing_;
  std::unique_ptr<RunningProgram> program_;
  std::unique_ptr<ProgramPage> page_;
  std::uint16_t port_ = 0;
  std::string token_;
  std::string device_id_;
};

/// Our controller's session to a hosted phone, subscribed to its screen: the phone target.
struct PhoneSession {
  client::TrpRemoteClient::Ptr client;
  std::string target;
};

/// Ends the sessions when it goes: whatever fails on the way, before the runtime does.
struct SessionsEnd {
  std::vector<client::TrpRemoteClient::Ptr> sessions;
  ~SessionsEnd() {
    for (const auto& s : sessions) s->disconnect();
  }
};

std::variant<PhoneSession, std::string> open_session(NsRuntime& rt, const HostedPhone& phone,
                                                     std::shared_ptr<client::ControllerContext> controller) {
  client::ConnectRequest request;
  request.controller = std::move(controller);
  request.address = phone.endpoint();
  request.client_name = "VM Manager";
  request.client_platform = "linux";
  request.secret.emplace(kStoredHostPin);
  request.expected_host_id = phone.device_id();
  auto connected = rt.run(client::TrpRemoteClient::connect_with_account(std::move(request)));
  if (!connected) return "connect " + phone.endpoint() + ": " + connected.error();
  PhoneSession s{*connected, {}};
  auto targets = rt.run(client::refresh_targets(*s.client));
  if (!targets || targets->empty()) return "no target on " + phone.endpoint();
  s.target = (*targets)[0].id;
  std::vector<proto::records::VideoFrameCodec> codecs = {proto::records::VideoFrameCodec::ZlibRgba};
  auto subscribed = rt.run(client::subscribe_stream_with_codecs(*s.client, s.target, 30, std::move(codecs)));
  if (!subscribed) return "subscribe: " + subscribed.error();
  return s;
}

TEST(VmPhoneRoad, TheManagerDrivesTwoHostedPhonesThroughTheirSessions) {
  TAVO_REQUIRE_PROGRAM(curl, "curl");
  TAVO_NETNS_OR_SKIP(controller_ns, "vm-ctl");
  TAVO_NETNS_OR_SKIP(ns_a, "vm-a");
  TAVO_NETNS_OR_SKIP(ns_b, "vm-b");
  ASSERT_EQ(connect_veth(*controller_ns, "pa", "10.81.1.1/24", *ns_a, "eth0", "10.81.1.2/24"), "");
  ASSERT_EQ(connect_veth(*controller_ns, "pb", "10.81.2.1/24", *ns_b, "eth0", "10.81.2.2/24"), "");

  // Phones of 1080 x 1920 and 720 x 1280 whose screens are shared at half their size.
  HostedPhone phone_a(*ns_a, "10.81.1.2", quadrant_picture(540, 960), curl);
  HostedPhone phone_b(*ns_b, "10.81.2.2", quadrant_picture(360, 640), curl);
  ASSERT_FALSE(phone_a.failure()) << *phone_a.failure();
  ASSERT_FALSE(phone_b.failure()) << *phone_b.failure();

  TempDir controller_dir{"tavo-vm-controller"};
  const auto controller = std::make_shared<client::ControllerContext>(controller_dir.path());
  NsRuntime rt(*controller_ns);  // the sessions' timers belong to it: it goes last
  auto opened_a = open_session(rt, phone_a, controller);
  ASSERT_TRUE(std::holds_alternative<PhoneSession>(opened_a)) << std::get<std::string>(opened_a);
  auto opened_b = open_session(rt, phone_b, controller);
  ASSERT_TRUE(std::holds_alternative<PhoneSession>(opened_b)) << std::get<std::string>(opened_b);
  const auto session_a = std::get<PhoneSession>(opened_a).client;
  const auto session_b = std::get<PhoneSession>(opened_b).client;
  const SessionsEnd sessions_end{{session_a, session_b}};
  ASSERT_TRUE(eventually([&] { return phone_a.controllers() == 1 && phone_b.controllers() == 1; }));

  core::VmManager manager;
  const auto id_a = core::VmId::from("phone-a");
  const auto id_b = core::VmId::from("phone-b");
  auto touches_a = std::make_shared<std::vector<TouchLog::Touch>>();
  auto touches_b = std::make_shared<std::vector<TouchLog::Touch>>();
  struct Attach {
    core::VmId id;
    const char* name;
    std::uint32_t width, height;
    const PhoneSession& session;
    std::shared_ptr<std::vector<TouchLog::Touch>> touches;
  } attaches[] = {{id_a, "Phone A", 1080, 1920, std::get<PhoneSession>(opened_a), touches_a},
                  {id_b, "Phone B", 720, 1280, std::get<PhoneSession>(opened_b), touches_b}};
  for (auto& a : attaches) {
    SCOPED_TRACE(a.name);
    const auto config = bridge::build_phone_shadow_vm_config(a.id, a.name, a.width, a.height, 30);
    bridge::SingleRemotePhoneLauncher launcher(a.session.target, a.session.client);
    auto handle = launcher.launch(config);
    ASSERT_TRUE(handle) << handle.error().text();
    EXPECT_EQ(handle->qmp_socket, "trp://" + a.session.client->address() + "/" + a.session.target);
    handle->control = std::make_unique<TouchLog>(std::move(handle->control), a.touches);
    auto attached = manager.attach_external_running(config, std::move(*handle));
    ASSERT_TRUE(attached) << attached.error().text();
    EXPECT_TRUE(manager.is_external_instance(a.id));
  }
  ASSERT_EQ(manager.list().size(), 2u);
  for (const auto& s : manager.list()) {
    EXPECT_EQ(s.status, core::VmStatus{core::VmStatus::Kind::running}) << s.id.text;
  }

  // A tap in the middle of the first phone reaches its host, and only its host.
  const std::uint64_t inputs_b = phone_b.input_events();
  const std::uint64_t inputs_a = phone_a.input_events();
  ASSERT_TRUE(manager.send_domain_event(id_a, core::InputDomainEvent{core::Tap{0, 0.5f, 0.5f, true}}));
  ASSERT_TRUE(manager.send_domain_event(id_a, core::InputDomainEvent{core::Tap{0, 0.5f, 0.5f, false}}));
  EXPECT_TRUE(eventually([&] { return phone_a.input_events() >= inputs_a + 2; }));
  EXPECT_EQ(phone_b.input_events(), inputs_b);

  // With both in one sync group, a touch on the first reaches the second scaled to its screen.
  manager.set_sync_groups({core::SyncGroup{"pair", "Pair", true, id_a, {id_a, id_b}}});
  const auto targets = manager.collect_broadcast_targets(id_a);
  ASSERT_TRUE(targets);
  EXPECT_EQ(targets->second, (std::vector<core::BroadcastTarget>{{id_a, {1080, 1920}}, {id_b, {720, 1280}}}));
  const std::uint64_t before_a = phone_a.input_events();
  const std::uint64_t before_b = phone_b.input_events();
  auto reached = manager.broadcast_touch(id_a, 540, 960, 1000);
  ASSERT_TRUE(reached) << reached.error().text();
  EXPECT_EQ(*reached, 2u);
  reached = manager.broadcast_touch(id_a, 540, 960, 0);
  ASSERT_TRUE(reached) << reached.error().text();
  EXPECT_EQ(*touches_a, (std::vector<TouchLog::Touch>{{540, 960, 1000}, {540, 960, 0}}));
  EXPECT_EQ(*touches_b, (std::vector<TouchLog::Touch>{{360, 640, 1000}, {360, 640, 0}}));
  EXPECT_TRUE(eventually([&] { return phone_a.input_events() >= before_a + 2 && phone_b.input_events() >= before_b + 2; }));

  // Each phone's frames are the pictures its producer shares.
  std::optional<core::VmFrame> frame_a, frame_b;
  EXPECT_TRUE(eventually([&] {
    frame_a = manager.latest_frame(id_a);
    frame_b = manager.latest_frame(id_b);
    return frame_a && frame_b && !frame_a->bytes.empty() && !frame_b->bytes.empty();
  }));
  ASSERT_TRUE(frame_a && frame_b);
  {
    SCOPED_TRACE("phone A");
    expect_quadrants(*frame_a, 540, 960);
  }
  {
    SCOPED_TRACE("phone B");
    expect_quadrants(*frame_b, 360, 640);
  }
  EXPECT_TRUE(manager.latest_frame_seq(id_a));

  // Frame caps land in the handles: the group's primary stays uncapped in the background,
  // the other takes the policy's cap, then its own.
  const auto cap_in_handle = [&](const core::VmId& id) {
    auto handle = manager.get_handle(id);
    return handle ? (*handle)->with([](core::VmHandle& h) { return h.frame_cap; }) : std::optional<std::uint32_t>(999);
  };
  EXPECT_EQ(manager.background_all(), (std::vector<core::VmId>{id_a, id_b}));
  EXPECT_EQ(cap_in_handle(id_a), std::nullopt);
  EXPECT_EQ(cap_in_handle(id_b), 15u);
  ASSERT_TRUE(manager.set_background_frame_cap(id_b, 5u));
  EXPECT_EQ(cap_in_handle(id_b), 5u);
  ASSERT_TRUE(manager.set_focus_state(id_b, core::FocusState::foreground));
  EXPECT_EQ(cap_in_handle(id_b), std::nullopt);
  const auto listed = manager.list();
  ASSERT_EQ(listed.size(), 2u);
  for (const auto& s : listed) EXPECT_EQ(s.frame_cap, std::nullopt) << s.id.text;

  // Stopping the first phone ends its session; detaching the second ends its one and
  // forgets it. Each host sees its controller go.
  ASSERT_TRUE(manager.stop(id_a));
  EXPECT_EQ(manager.get_config(id_a)->id, id_a);
  EXPECT_FALSE(manager.get_handle(id_a));
  EXPECT_FALSE(session_a->is_connected());
  EXPECT_TRUE(eventually([&] { return phone_a.controllers() == 0; }));
  EXPECT_EQ(phone_b.controllers(), 1);
  ASSERT_TRUE(manager.detach_external(id_b));
  EXPECT_FALSE(manager.config(id_b));
  EXPECT_FALSE(session_b->is_connected());
  EXPECT_TRUE(eventually([&] { return phone_b.controllers() == 0; }));
  ASSERT_EQ(manager.list().size(), 1u);
  EXPECT_EQ(manager.list()[0].status, core::VmStatus{core::VmStatus::Kind::stopped});

  EXPECT_TRUE(phone_a.stop());
  EXPECT_TRUE(phone_b.stop());
}

}  // namespace
}  // namespace tavo::test
