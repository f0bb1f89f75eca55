// The VM manager with the dry run and with fake launchers: registry, admission, ports,
// lifecycle and its refusals, adoption, attached instances, configuration updates,
// clones, order, listing, broadcasts across sync groups, focus and frame caps.

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "core/manager.hpp"
#include "core_test_support.hpp"

namespace tavo::core {
namespace {

using core_test::error_text;
using Kind = VmStatus::Kind;

VmId vm_id(const char* s) { return VmId::from(s); }

// Builds a stopped-VM configuration with the id doubling as the name unless one is given. The
// stable console port stays unset, so tests about port conflicts set it themselves.
VmConfig vm(const char* id, const char* name = nullptr, std::uint32_t memory = 4096, Resolution res = {1080, 1920}) {
  VmConfig c;
  c.id = vm_id(id);
  c.name = name != nullptr ? name : id;
  c.memory_mb = memory;
  c.resolution = res;
  c.image = {ImageSelection::Strategy::pure_aosp, 34};
  return c;
}

// What a fake instance was asked, shared with the test.
struct Calls {
  // Guards the log, because the concurrency test reaches it from several threads at once.
  std::mutex mu;
  std::vector<std::string> log;
  void add(std::string s) {
    std::lock_guard l(mu);
    log.push_back(std::move(s));
  }
  // Returns the log and empties it in one locked step, so each check sees just the calls made
  // since the previous one.
  std::vector<std::string> take() {
    std::lock_guard l(mu);
    return std::exchange(log, {});
  }
};

// Records every call with its instance's name; fails where told to.
class FakeControl final : public VmInstanceControl {
 public:
  FakeControl(std::string name, std::shared_ptr<Calls> calls, bool fail_input = false, bool fail_shutdown = false)
      : name_(std::move(name)), calls_(std::move(calls)), fail_input_(fail_input), fail_shutdown_(fail_shutdown) {}
  CoreResult<void> send_touch(std::uint32_t x, std::uint32_t y, std::uint16_t p) override {
    return record("touch " + std::to_string(x) + "," + std::to_string(y) + "," + std::to_string(p));
  }
  // Writes one "slot:x,y" item per touch. The other fields of a command are not logged, so these
  // tests cannot notice a change in them.
  CoreResult<void> send_multitouch_batch(const std::vector<TouchSlotCommand>& cs) override {
    std::string s = "batch";
    for (const auto& c : cs) s += " " + std::to_string(c.slot) + ":" + std::to_string(c.x) + "," + std::to_string(c.y);
    return record(s);
  }
  CoreResult<void> send_key(std::string_view key, bool pressed) override {
    return record("key " + std::string(key) + (pressed ? " down" : " up"));
  }
  CoreResult<void> set_balloon(std::uint64_t bytes) override { return record("balloon " + std::to_string(bytes)); }
  // All fakes report the same serial, from which the manager is expected to derive adb port 5555.
  std::optional<std::string> adb_serial() const override { return "emulator-5554"; }
  std::optional<std::uint64_t> latest_frame_seq() const override { return 7; }
  // Does not go through record(), since a failing shutdown has its own flag and error text,
  // independent of failing input.
  CoreResult<void> shutdown() override {
    calls_->add(name_ + " shutdown");
    if (fail_shutdown_) return fail(TavoError::with_text(ErrorKind::qemu_backend, "guest hung"));
    return {};
  }

 private:
  CoreResult<void> record(std::string what) {
    // Logged before the failure check, so a refused call still shows that it reached the instance.
    calls_->add(name_ + " " + what);
    if (fail_input_) return fail(TavoError::with_text(ErrorKind::qemu_backend, name_ + " refused"));
    return {};
  }
  std::string name_;
  std::shared_ptr<Calls> calls_;
  bool fail_input_, fail_shutdown_;
};

// A launcher whose outcome per id the test sets.
class FakeLauncher final : public VmLauncher {
 public:
  explicit FakeLauncher(std::shared_ptr<Calls> calls) : calls_(std::move(calls)) {}
  CoreResult<VmHandle> launch(const VmConfig& config) override {
    launches.fetch_add(1);
    // Looked up at each launch, so a test can make one start fail and let the next succeed.
    if (failing.contains(config.id.text)) return fail(TavoError::with_text(ErrorKind::qemu_backend, "no kvm"));
    // Whether shutdown fails is fixed here, at launch: a test must fill bad_shutdown before it
    // starts the VM. The pid 11 tells a launched instance from an adopted one.
    return VmHandle::make(config.id, "/q", 11,
                          std::make_unique<FakeControl>(config.id.text, calls_, false, bad_shutdown.contains(config.id.text)));
  }
  // Takes the socket and pid from the runtime record and never fails, whatever the two sets hold.
  CoreResult<VmHandle> adopt(const VmConfig& config, const VmRuntime& runtime) override {
    return VmHandle::make(config.id, runtime.qmp_socket.value_or("/a"), runtime.qemu_pid,
                          std::make_unique<FakeControl>(config.id.text, calls_));
  }
  // Both sets hold id texts, and they are not locked, so they are to be changed from the test's
  // own thread between calls.
  std::set<std::string> failing, bad_shutdown;
  std::atomic<int> launches{0};

 private:
  std::shared_ptr<Calls> calls_;
};

// Gives each test a fresh manager with an in-memory launcher and a call log shared by all its
// fakes.
class Manager : public ::testing::Test {
 protected:
  Manager() {
    auto l = std::make_unique<FakeLauncher>(calls_);
    // Ownership moves to the manager two lines below. This raw pointer is kept to steer the
    // launcher and is valid only as long as manager_ lives.
    launcher_ = l.get();
    manager_ = std::make_unique<VmManager>(std::move(l), HostAdmissionPolicy{});
  }
  // A handle for attach_external_running, whose control logs to the same list as launched
  // instances.
  VmHandle external(const char* name) { return VmHandle::make(vm_id(name), "trp://x", 0, std::make_unique<FakeControl>(name, calls_)); }
  VmStatus status(const char* id) {
    for (const auto& s : manager_->list()) {
      if (s.id == vm_id(id)) return s.status;
    }
    // A missing VM must not look like a stopped one, which is the default status, so it gets a
    // failed status with its own text.
    return VmStatus::failed("not listed");
  }
  std::shared_ptr<Calls> calls_ = std::make_shared<Calls>();
  FakeLauncher* launcher_;
  std::unique_ptr<VmManager> manager_;
};

TEST(ManagerAdmission, MemoryAndCountLimits) {
  // A VM larger than the whole budget is refused already at creation, since it could never start.
  VmManager small(HostAdmissionPolicy{128, 4096});
  EXPECT_EQ(error_text(small.create(vm("big", "Big", 6144))),
            "Hypervisor admission denied: Requested VM memory (6144 MiB) exceeds host total memory budget (4096 MiB)");

  VmManager two(HostAdmissionPolicy{2, 65536});
  // Three VMs may exist under a limit of two: the count is checked at start.
  for (const char* id : {"a", "b", "c"}) ASSERT_TRUE(two.create(vm(id)));
  // An attached external instance does not use up a place, as a and b can both start after it.
  ASSERT_TRUE(two.attach_external_running(vm("ext"), VmHandle::make(vm_id("ext"), "", {}, std::make_unique<DryRunControl>())));
  ASSERT_TRUE(two.start(vm_id("a")));
  ASSERT_TRUE(two.start(vm_id("b")));
  EXPECT_EQ(error_text(two.start(vm_id("c"))),
            "Hypervisor admission denied: Active VM count (2) reached Hypervisor address space limit "
            "(kern.hv.max_address_spaces = 2)");
  // Two active VMs of 4096 MiB each make 8192, and the external one is left out of both figures.
  EXPECT_EQ(two.admission_snapshot(), (AdmissionSnapshot{2, 2, 8192, 65536}));

  // With a running at 4096 MiB, b would need 4096 + 6144 = 10240 and is refused. The 4096 of c
  // brings the sum to exactly 8192, which is allowed, so the limit is inclusive and the refused
  // start holds no memory back.
  VmManager budget(HostAdmissionPolicy{128, 8192});
  ASSERT_TRUE(budget.create(vm("a", "A", 4096)));
  ASSERT_TRUE(budget.create(vm("b", "B", 6144)));
  ASSERT_TRUE(budget.create(vm("c", "C", 4096)));
  ASSERT_TRUE(budget.start(vm_id("a")));
  EXPECT_EQ(error_text(budget.start(vm_id("b"))),
            "Hypervisor admission denied: Starting 'B' (6144 MiB) would exceed host memory budget (4096 / 8192 MiB in use)");
  EXPECT_TRUE(budget.start(vm_id("c")));
}

TEST_F(Manager, RegistryPrimaryAndPorts) {
  // The first VM created becomes primary; the next one does not take its place.
  ASSERT_EQ(manager_->create(vm("one")), vm_id("one"));
  EXPECT_EQ(manager_->primary_id(), vm_id("one"));
  ASSERT_TRUE(manager_->create(vm("two")));
  EXPECT_EQ(manager_->primary_id(), vm_id("one"));
  EXPECT_EQ(error_text(manager_->create(vm("two"))), "VM already exists: two");
  EXPECT_EQ(status("one"), VmStatus{});
  EXPECT_EQ(error_text(manager_->get_config(vm_id("nope"))), "VM not found: nope");
  EXPECT_EQ(error_text(manager_->create(vm("bad", " "))), "Invalid VM configuration: VM name must not be empty");

  VmConfig b = vm("vm-b"), a = vm("vm-a");
  // Two attached VMs now hold the same port, a state that create would refuse.
  b.stable_serial = a.stable_serial = 5554;
  ASSERT_TRUE(manager_->attach_external_running(b, external("vm-b")));
  ASSERT_TRUE(manager_->attach_external_running(a, external("vm-a")));  // attaching checks no port
  VmConfig third = vm("vm-c");
  third.stable_serial = 5554;
  // The conflict names vm-a even though vm-b was attached first.
  EXPECT_EQ(error_text(manager_->create(third)), "Stable console port 5554 is already bound to VM 'vm-a'");
  // A VM's own port is no conflict with itself, so the one named is the other holder. The check
  // runs even though b is unchanged.
  EXPECT_EQ(error_text(manager_->update_config(b)), "Stable console port 5554 is already bound to VM 'vm-a'");

  ASSERT_TRUE(manager_->remove(vm_id("one")));
  // Removing the primary leaves none; "two" is not promoted in its place.
  EXPECT_FALSE(manager_->primary_id());
  EXPECT_EQ(error_text(manager_->remove(vm_id("one"))), "VM not found: one");
  EXPECT_EQ(error_text(manager_->set_primary(vm_id("one"))), "VM not found: one");
  ASSERT_TRUE(manager_->set_primary(vm_id("two")));
  // An empty id clears the primary and, unlike an unknown id, is not an error.
  ASSERT_TRUE(manager_->set_primary(std::nullopt));
  EXPECT_FALSE(manager_->primary_id());
}

TEST_F(Manager, LifecycleTransitionsAndTheirRefusals) {
  ASSERT_TRUE(manager_->create(vm("a")));
  // Asking for the handle of a stopped VM is refused as an input operation, hence io_dispatch in
  // the text.
  EXPECT_EQ(error_text(manager_->get_handle(vm_id("a"))),
            "Invalid VM state transition for 'a': cannot io_dispatch while in stopped state");
  EXPECT_EQ(error_text(manager_->stop(vm_id("a"))), "Invalid VM state transition for 'a': cannot stop while in stopped state");
  ASSERT_TRUE(manager_->start(vm_id("a")));
  EXPECT_EQ(status("a"), (VmStatus{Kind::running, {}}));
  EXPECT_TRUE(manager_->list()[0].started_at_ms);
  EXPECT_EQ(error_text(manager_->start(vm_id("a"))), "Invalid VM state transition for 'a': cannot start while in running state");
  EXPECT_EQ(error_text(manager_->remove(vm_id("a"))), "Invalid VM state transition for 'a': cannot remove while in running state");
  // These values come from the fakes: pid 11 from the launcher, port 5555 from serial
  // emulator-5554, and frame 7 from the control.
  EXPECT_EQ(manager_->get_pid(vm_id("a")), 11u);
  EXPECT_EQ(manager_->adb_endpoint(vm_id("a"))->port, 5555);
  EXPECT_EQ(manager_->latest_frame_seq(vm_id("a")), 7u);
  ASSERT_TRUE(manager_->stop(vm_id("a")));
  EXPECT_EQ(status("a"), VmStatus{});
  EXPECT_FALSE(manager_->get_handle(vm_id("a")));
  // Taking the log also empties it, so the later checks in this test start from nothing.
  EXPECT_EQ(calls_->take(), std::vector<std::string>{"a shutdown"});

  // A failed launch leaves the VM failed with the launcher's text; it may start again.
  launcher_->failing.insert("a");
  EXPECT_EQ(error_text(manager_->start(vm_id("a"))), "QEMU backend error: no kvm");
  EXPECT_EQ(status("a"), VmStatus::failed("QEMU backend error: no kvm"));
  launcher_->failing.clear();
  ASSERT_TRUE(manager_->start(vm_id("a")));

  // A failed shutdown keeps the handle: the VM is failed and can be stopped again.
  ASSERT_TRUE(manager_->create(vm("h")));
  // Must precede the start, because the launcher reads this set when it builds the control.
  launcher_->bad_shutdown.insert("h");
  ASSERT_TRUE(manager_->start(vm_id("h")));
  EXPECT_EQ(error_text(manager_->stop(vm_id("h"))), "QEMU backend error: guest hung");
  EXPECT_EQ(status("h"), VmStatus::failed("shutdown failed: QEMU backend error: guest hung"));
  // A failed VM still gives out its handle as long as it has one, unlike a stopped VM.
  EXPECT_TRUE(manager_->get_handle(vm_id("h")));
  EXPECT_FALSE(manager_->stop(vm_id("h")));  // tried again, reaches the instance again
  EXPECT_EQ(calls_->take(), (std::vector<std::string>{"h shutdown", "h shutdown"}));

  // Detaching is reserved for attached instances; a was launched by the manager and must be
  // stopped instead.
  EXPECT_EQ(error_text(manager_->detach_external(vm_id("a"))),
            "Invalid VM configuration: instance 'a' is not an external tavo-remote device");
  ASSERT_TRUE(manager_->attach_external_running(vm("ext"), external("ext")));
  EXPECT_TRUE(manager_->is_external_instance(vm_id("ext")));
  EXPECT_NE(manager_->primary_id(), vm_id("ext"));
  ASSERT_TRUE(manager_->detach_external(vm_id("ext")));
  // Detaching an external instance drops its whole registry entry, where stopping keeps the
  // configuration.
  EXPECT_FALSE(manager_->config(vm_id("ext")));
  EXPECT_EQ(calls_->take(), std::vector<std::string>{"ext shutdown"});

  // Requests run in order and each gets a result, even after a failure. The second "a" finds the
  // VM already stopped by the first.
  const auto batch = manager_->batch_stop({vm_id("a"), vm_id("a"), vm_id("zz")});
  ASSERT_EQ(batch.size(), 3u);
  EXPECT_TRUE(batch[0].second);
  EXPECT_EQ(error_text(batch[1].second), "Invalid VM state transition for 'a': cannot stop while in stopped state");
  EXPECT_EQ(error_text(batch[2].second), "VM not found: zz");
}

TEST_F(Manager, AdoptionAndDetachingWithoutStopping) {
  for (const char* id : {"a", "b"}) ASSERT_TRUE(manager_->create(vm(id)));
  VmRuntime r;
  r.vm_id = vm_id("a");
  r.started_at_ms = 1234;
  // Differs from the launcher's 11, so the pid check below proves that the record was used.
  r.qemu_pid = 99;
  ASSERT_TRUE(manager_->adopt(r));
  EXPECT_TRUE(manager_->is_adopted(vm_id("a")));
  EXPECT_EQ(manager_->get_pid(vm_id("a")), 99u);
  // The start time is taken from the record and not from the clock at adoption.
  EXPECT_EQ(manager_->list()[0].started_at_ms, 1234u);
  r.started_at_ms = 5678;
  ASSERT_TRUE(manager_->adopt(r));  // running with a handle: only the time changes
  EXPECT_EQ(manager_->list()[0].started_at_ms, 5678u);
  r.vm_id = vm_id("b");
  // Here the caller brings the handle, so the launcher's adopt is not needed.
  ASSERT_TRUE(manager_->adopt_with_handle(r, VmHandle::make(vm_id("b"), "", {}, std::make_unique<FakeControl>("b", calls_))));
  r.vm_id = vm_id("none");
  EXPECT_EQ(error_text(manager_->adopt(r)), "VM not found: none");
  // Both ways of adopting must be released alike: the VMs return to stopped, lose their handles
  // and are no longer marked as adopted.
  manager_->detach_adopted_without_stopping();
  for (const char* id : {"a", "b"}) {
    EXPECT_EQ(status(id), VmStatus{}) << id;
    EXPECT_FALSE(manager_->is_adopted(vm_id(id)));
    EXPECT_FALSE(manager_->get_handle(vm_id(id)));
  }
  EXPECT_TRUE(calls_->take().empty());  // no shutdown
  // The status comes from the configuration, as nothing runs any more. An unknown id gives no
  // status instead of an error.
  EXPECT_EQ(manager_->root_status_if_disabled(vm_id("a")), RootStatus::disabled());
  EXPECT_FALSE(manager_->root_status_if_disabled(vm_id("none")));
}

TEST_F(Manager, ConfigurationUpdatesClonesOrderAndListing) {
  ASSERT_TRUE(manager_->create(vm("p", "Phone")));
  ASSERT_TRUE(manager_->start(vm_id("p")));
  // Differs from the running configuration in window_mode alone, which may change while the VM
  // runs. The memory size below may not.
  VmConfig window = vm("p", "Phone");
  window.window_mode = WindowMode::hidden;
  EXPECT_TRUE(manager_->update_config(window));
  VmConfig memory = window;
  memory.memory_mb = 6144;
  EXPECT_EQ(error_text(manager_->update_config(memory)),
            "Invalid VM state transition for 'p': cannot update_config while in running state");
  // The first patch is empty and succeeds without its id being looked up; the second changes
  // something, so the unknown id matters.
  const auto batch = manager_->batch_update_config({{vm_id("unknown"), {}}, {vm_id("unknown"), {.cores = 5}}});
  EXPECT_TRUE(batch[0].second);
  EXPECT_EQ(error_text(batch[1].second), "VM not found: unknown");
  EXPECT_EQ(error_text(manager_->prepare_clone_config(vm_id("p"), vm_id("c"), std::nullopt)),
            "Invalid VM state transition for 'p': cannot clone while in running state");
  ASSERT_TRUE(manager_->stop(vm_id("p")));
  EXPECT_TRUE(manager_->update_config(memory));

  // Each clone is created before the next is prepared, so repeated requests meet taken names and
  // count up: "Phone 副本", then 2, then 3. A blank suffix falls back to "Copy", and a requested
  // name is trimmed and used without a suffix.
  const struct {
    std::optional<std::string_view> requested;
    std::string_view suffix;
    std::string name;
  } clones[] = {{std::nullopt, "副本", "Phone 副本"}, {std::nullopt, "副本", "Phone 副本 2"},
                {std::nullopt, "副本", "Phone 副本 3"}, {std::nullopt, "  ", "Phone Copy"},
                {"  Work  ", "副本", "Work"}};
  int n = 0;
  for (const auto& c : clones) {
    const VmId id = VmId::from("clone-" + std::to_string(n++));
    auto clone = manager_->prepare_clone_config_with_suffix(vm_id("p"), id, c.requested, c.suffix);
    ASSERT_TRUE(clone) << clone.error().text();
    EXPECT_EQ(clone->name, c.name);
    EXPECT_EQ(clone->id, id);
    // A clone must not carry a fixed console port, because create refuses a port that another VM
    // holds.
    EXPECT_FALSE(clone->stable_serial);
    // Registers the name, without which the numbering in the next round would not advance.
    ASSERT_TRUE(manager_->create(*clone));
  }
  EXPECT_EQ(error_text(manager_->prepare_clone_config(vm_id("p"), vm_id("../x"), std::nullopt)),
            R"(Invalid VM configuration: vm_id contains unsafe path characters: "../x")");

  VmManager order;
  // Created in the order d, c, b, a; b is named "B" and the other three share the name "a".
  for (const char* id : {"d", "c", "b", "a"}) ASSERT_TRUE(order.create(vm(id, id[0] == 'b' ? "B" : "a")));
  // The unknown x and the second c are dropped. The ids left out of the request, b and d, are
  // appended, so no VM is lost from the order.
  EXPECT_EQ(order.reorder_instances({vm_id("c"), vm_id("x"), vm_id("a"), vm_id("c")}),
            (std::vector<VmId>{vm_id("c"), vm_id("a"), vm_id("b"), vm_id("d")}));
  EXPECT_EQ(order.ordered_ids(), (std::vector<VmId>{vm_id("c"), vm_id("a"), vm_id("b"), vm_id("d")}));
  std::vector<std::string> by_name, ordered;
  for (const auto& s : order.list()) by_name.push_back(s.id.text);
  for (const auto& s : order.list_ordered()) ordered.push_back(s.id.text);
  // The shared names stay in creation order d, c, a, although the reordering above put c first.
  // The custom order shows in list_ordered alone.
  EXPECT_EQ(by_name, (std::vector<std::string>{"b", "d", "c", "a"}));  // "B" < "a"; equal names keep their order
  EXPECT_EQ(ordered, (std::vector<std::string>{"c", "a", "b", "d"}));
}

// Starts from four running VMs, of which q alone has a smaller screen, so scaling shows in its log
// entries.
class Broadcast : public Manager {
 protected:
  // Set up here and not in a constructor because a fatal ASSERT returns from its function, which a
  // constructor does not allow.
  void SetUp() override {
    for (const char* id : {"p", "q", "r", "s"}) {
      ASSERT_TRUE(manager_->create(vm(id, id, 2048, id[0] == 'q' ? Resolution{720, 1280} : Resolution{1080, 1920})));
      ASSERT_TRUE(manager_->start(vm_id(id)));
    }
    // Drops whatever was logged during setup, so a test sees just its own calls.
    calls_->take();
  }
};

TEST_F(Broadcast, TargetsFollowEnabledSyncGroupsAndCoordinatesAreScaled) {
  // No group holds p: every running instance, scaled to its own resolution.
  EXPECT_EQ(manager_->broadcast_touch(vm_id("p"), 540, 960, 1), 4u);
  // For q the point is scaled from 1080x1920 to 720x1280: 540 * 720 / 1080 = 360 and 960 * 1280 /
  // 1920 = 640.
  EXPECT_EQ(calls_->take(), (std::vector<std::string>{"p touch 540,960,1", "q touch 360,640,1", "r touch 540,960,1",
                                                      "s touch 540,960,1"}));
  EXPECT_EQ(manager_->broadcast_touch(vm_id("p"), 1080, 0, 1), 4u);
  EXPECT_EQ(calls_->take()[1], "q touch 720,0,1");  // the upper clamp is the width itself

  // Groups A and C are enabled and both hold p, once as primary and once as member. B is disabled,
  // so its member s is not reached through it.
  manager_->set_sync_groups({{"A", "A", true, vm_id("p"), {vm_id("q"), vm_id("r")}},
                             {"B", "B", false, std::nullopt, {vm_id("p"), vm_id("s")}},
                             {"C", "C", true, std::nullopt, {vm_id("r"), vm_id("p")}}});
  const auto targets = manager_->collect_broadcast_targets(vm_id("p"));
  ASSERT_TRUE(targets);
  // The first part of the result is the source's resolution, from which the coordinates are
  // scaled.
  EXPECT_EQ(targets->first, Resolution(1080, 1920));
  std::vector<std::string> ids;
  for (const auto& t : targets->second) ids.push_back(t.id.text);
  EXPECT_EQ(ids, (std::vector<std::string>{"p", "q", "r"}));  // s only in a disabled group; r once

  // Each touch is scaled on its own: in q the bottom edge 1920 becomes 1280.
  EXPECT_EQ(manager_->broadcast_multitouch_batch(vm_id("p"), {{0, 1, 540, 960, 900}, {1, 2, 0, 1920, 900}}), 3u);
  EXPECT_EQ(calls_->take(), (std::vector<std::string>{"p batch 0:540,960 1:0,1920", "q batch 0:360,640 1:0,1280",
                                                      "r batch 0:540,960 1:0,1920"}));
  // An empty batch returns 0 before the source is looked up, so an unknown id passes here but
  // fails in the next check.
  EXPECT_EQ(manager_->broadcast_multitouch_batch(vm_id("nobody"), {}), 0u);
  EXPECT_EQ(error_text(manager_->broadcast_touch(vm_id("nobody"), 1, 1, 1)), "VM not found: nobody");
  // Without an enabled group s falls back to every running instance, which gives 4.
  EXPECT_EQ(manager_->broadcast_key_from(vm_id("s"), "Home", false), 4u);  // s is in no enabled group
  calls_->take();

  ASSERT_TRUE(manager_->stop(vm_id("q")));
  // The groups still name q, so the targets left are p and r.
  EXPECT_EQ(manager_->broadcast_touch(vm_id("p"), 1, 1, 0), 2u);  // a stopped target is skipped
  calls_->take();
  EXPECT_TRUE(manager_->set_balloon_mb(vm_id("p"), 2048));
  // Megabytes become bytes: 2048 * 1024 * 1024 = 2147483648.
  EXPECT_EQ(calls_->take(), std::vector<std::string>{"p balloon 2147483648"});
  // A tap holds fractions of the screen: 0.5 * 1080 = 540 and 0.25 * 1920 = 480. It is sent as a
  // batch with a single slot.
  EXPECT_TRUE(manager_->send_domain_event(vm_id("p"), InputDomainEvent{Tap{2, 0.5f, 0.25f, true}}));
  EXPECT_EQ(calls_->take(), std::vector<std::string>{"p batch 2:540,480"});
  EXPECT_EQ(error_text(manager_->send_domain_event(vm_id("zz"), InputDomainEvent{Tap{}})), "VM not found: zz");
}

TEST(ManagerBroadcast, FailuresCountAsNotReached) {
  auto calls = std::make_shared<Calls>();
  VmManager m;
  // Attaches a fake whose input can fail; its shutdown still succeeds, which the two stops at the
  // end rely on.
  const auto attach = [&](const char* id, bool failing) {
    return m.attach_external_running(vm(id), VmHandle::make(vm_id(id), "", {}, std::make_unique<FakeControl>(id, calls, failing)));
  };
  ASSERT_TRUE(attach("a", true));
  ASSERT_TRUE(attach("b", true));
  // When no target is reached, the first target's error is returned instead of a count of 0.
  EXPECT_EQ(error_text(m.broadcast_touch(vm_id("a"), 1, 1, 1)), "QEMU backend error: a refused");
  ASSERT_TRUE(attach("c", false));
  // One success is enough: the two refusals are left out of the count and not reported.
  EXPECT_EQ(m.broadcast_touch(vm_id("a"), 1, 1, 1), 1u);
  EXPECT_EQ(error_text(m.broadcast_key("Home", true)), "QEMU backend error: a refused");  // stops at once
  calls->take();
  ASSERT_TRUE(m.stop(vm_id("a")));
  ASSERT_TRUE(m.stop(vm_id("b")));
  // With a and b stopped, c is the one instance still running.
  EXPECT_EQ(m.broadcast_key("Home", true), 1u);
}

TEST_F(Broadcast, FocusOverridesPolicyAndCapsInHandles) {
  // Reads the cap stored in the handle, which can differ from what manager_->frame_cap computes at
  // that moment. The handle is not checked, so the VM must be running.
  const auto cap_in_handle = [&](const char* id) {
    auto h = manager_->get_handle(vm_id(id));
    return (*h)->with([](VmHandle& handle) { return handle.frame_cap; });
  };
  EXPECT_EQ(manager_->primary_id(), vm_id("p"));
  EXPECT_FALSE(manager_->frame_cap(vm_id("q")));  // no entry: foreground
  ASSERT_TRUE(manager_->set_focus_state(vm_id("q"), FocusState::background));
  // 15 is the default background cap of the policy, and setting the focus writes it into the
  // handle at once.
  EXPECT_EQ(cap_in_handle("q"), 15u);
  ASSERT_TRUE(manager_->set_focus_state(vm_id("p"), FocusState::background));
  EXPECT_FALSE(cap_in_handle("p"));  // the primary is never capped
  EXPECT_EQ(error_text(manager_->set_background_frame_cap(vm_id("q"), 0)),
            "Invalid VM configuration: background frame cap must be within 1..=144 fps, got 0");
  ASSERT_TRUE(manager_->set_background_frame_cap(vm_id("q"), 30));
  // A cap of its own overrides the policy and is applied without another focus change.
  EXPECT_EQ(cap_in_handle("q"), 30u);
  // 144 is the highest value allowed. Clearing the override afterwards brings back the policy's
  // 15.
  ASSERT_TRUE(manager_->set_background_frame_cap(vm_id("q"), 144));
  ASSERT_TRUE(manager_->set_background_frame_cap(vm_id("q"), std::nullopt));
  EXPECT_EQ(cap_in_handle("q"), 15u);
  EXPECT_EQ(error_text(manager_->set_runtime_policy(RuntimePolicy{0})),
            "Invalid VM configuration: background frame cap must be within 1..=144 fps, got 0");
  // A new policy reaches handles already in the background: q has no override left and drops from
  // 15 to 10.
  ASSERT_TRUE(manager_->set_runtime_policy(RuntimePolicy{10}));
  EXPECT_EQ(cap_in_handle("q"), 10u);
  manager_->set_sync_groups({{"g", "g", true, vm_id("q"), {}}});
  EXPECT_TRUE(manager_->is_sync_primary(vm_id("q")));
  // As primary of an enabled group q is now exempt, so the computed cap is empty while its handle
  // still holds 10.
  EXPECT_FALSE(manager_->frame_cap(vm_id("q")));
  EXPECT_EQ(cap_in_handle("q"), 10u);  // changing groups re-applies nothing
  EXPECT_EQ(manager_->background_all().size(), 4u);
  EXPECT_EQ(manager_->focus_state(vm_id("r")), FocusState::background);
  EXPECT_EQ(cap_in_handle("r"), 10u);
  // Reading the focus of an unknown id gives foreground, whereas setting it is an error.
  EXPECT_EQ(manager_->focus_state(vm_id("zz")), FocusState::foreground);
  EXPECT_EQ(error_text(manager_->set_focus_state(vm_id("zz"), FocusState::background)), "VM not found: zz");
  std::map<std::string, std::optional<std::uint32_t>> caps;
  for (const auto& s : manager_->list()) caps[s.id.text] = s.frame_cap;
  // The listing shows the computed caps and not those in the handles: p is exempt as primary and q
  // as group primary.
  EXPECT_EQ(caps, (std::map<std::string, std::optional<std::uint32_t>>{
                      {"p", std::nullopt}, {"q", std::nullopt}, {"r", 10}, {"s", 10}}));
  EXPECT_FALSE(manager_->is_vm_synced(vm_id("r")));
  manager_->set_sync_enabled(true);
  // The general switch makes r count as synced although the one group holds just q.
  EXPECT_TRUE(manager_->is_vm_synced(vm_id("r")));
}

// Eight threads create, start, stop, list, broadcast and change focus at once against slow
// and failing instances; run under ThreadSanitizer too. Every operation must end, every
// VM must end in a status that its last operation can leave, and nothing may be lost.
TEST(ManagerConcurrency, EightThreadsAtOnce) {
  // Which VMs fail depends on the id's last digit, so the launcher needs no shared mutable sets
  // that the threads would race on.
  class SlowLauncher final : public VmLauncher {
   public:
    explicit SlowLauncher(std::shared_ptr<Calls> calls) : calls_(std::move(calls)) {}
    CoreResult<VmHandle> launch(const VmConfig& c) override {
      std::this_thread::yield();  // widen the window between Starting and Running
      // vm-7 never starts, so every start of it takes the failed-launch path.
      if (c.id.text.ends_with("7")) return fail(TavoError::with_text(ErrorKind::qemu_backend, "launch failed"));
      // vm-3 does start, but refuses input and shutdown, so stopping it leaves it failed with its
      // handle kept.
      const bool failing = c.id.text.ends_with("3");
      return VmHandle::make(c.id, "", {}, std::make_unique<FakeControl>(c.id.text, calls_, failing, failing));
    }
    CoreResult<VmHandle> adopt(const VmConfig& c, const VmRuntime&) override { return launch(c); }

   private:
    std::shared_ptr<Calls> calls_;
  };
  auto calls = std::make_shared<Calls>();
  VmManager m(std::make_unique<SlowLauncher>(calls), HostAdmissionPolicy{});
  constexpr int kThreads = 8, kRounds = 60;
  std::atomic<int> done{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop goes on changing it. The rest is captured by
    // reference, which holds since the threads are joined before those objects go away.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        // Ten ids shared by all threads make them collide: thread 0 in round 0 creates vm-0, and
        // thread 1 in round 3 broadcasts a touch from the same vm-0.
        const std::string id = "vm-" + std::to_string((t * 7 + i) % 10);
        switch ((t + i) % 8) {
          // Results are ignored here and below, since many calls are bound to fail on duplicate,
          // missing or wrongly placed VMs. What counts is that they return.
          case 0: (void)m.create(vm(id.c_str())); break;
          case 1: (void)m.start(VmId::from(id)); break;
          case 2: (void)m.stop(VmId::from(id)); break;
          case 3: (void)m.list(); break;
          case 4: (void)m.broadcast_touch(VmId::from(id), 10, 10, 1); break;
          case 5: (void)m.set_focus_state(VmId::from(id), i % 2 ? FocusState::background : FocusState::foreground); break;
          case 6: (void)m.broadcast_key("Home", false); break;
          default:
            // Replaces the groups while other threads may be collecting broadcast targets from
            // them, then removes a VM the new group names as primary.
            m.set_sync_groups({{"g", "g", true, VmId::from(id), {VmId::from("vm-1"), VmId::from("vm-2")}}});
            (void)m.remove(VmId::from(id));
            break;
        }
        // Keeps the log from growing and adds contention on its lock.
        calls->take();
      }
      done.fetch_add(1);
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(done.load(), kThreads);
  // Called after the join, so no thread can start a VM behind it.
  m.stop_all();
  for (const auto& s : m.list()) {
    // Nothing is left half-way, and nothing runs after stop_all (a failed shutdown leaves Failed).
    EXPECT_TRUE(s.status.is(Kind::stopped) || s.status.is(Kind::failed)) << s.id.text << " " << s.status.text();
  }
}

}  // namespace
}  // namespace tavo::core
