/*
 * Answers the server's service interfaces from fields a test sets, and gives a fixed value or an
 * "unsupported" error where no state backs the call. FakeLock is a virtual base, so a
 * FakeHostBackend has a single `mu`, while the objects made by fake_host_services() each have
 * their own. Two paths run between server and test: an approval request leaves a sender here that
 * decide() uses to answer the waiting server, and a dispatched input wakes a test blocked in
 * wait_inputs(). Atomic fields are read without the lock.
 */
#pragma once
// Fakes of the host's services for tests: one fake per service, each with the state a test
// sets and the records a test reads, and FakeHostBackend, the default set of all of them in
// one object for tests that drive a whole host. A test of one group of requests fakes only
// the services that group uses (fake_host_services() gives the defaults to start from).
// Thread-safe like a real host (the server calls it from its connection tasks and its
// blocking pool): the fakes of one object share one lock, `mu`.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "remote/e2ee/binding.hpp"
#include "remote/server/backend.hpp"
#include "remote/server/brute_force_guard.hpp"

namespace tavo::test {

namespace srv = tavo::remote::server;
using proto::records::RemoteTargetSummary;
using proto::records::TrustedControllerEntry;

/// The lock the fakes of one object share; fields a test sets or reads are under it.
class FakeLock {
 public:
  // Not recursive: code that holds it must not call locked() or another locking method of the same
  // object. In a FakeHostBackend that includes the methods of its other services.
  std::mutex mu;
  // The `auto` return type drops references, so `return targets;` copies the value while the lock
  // is still held, and the caller gets a snapshot that later changes do not touch.
  template <class Fn>
  auto locked(Fn fn) {
    std::lock_guard lock(mu);
    return fn();
  }
};

// Starts as a host with no bound account and no authority key; both getters answer nullopt until a
// test fills the fields.
class FakeIdentity : public srv::IdentityService, public virtual FakeLock {
 public:
  srv::HostIdentity identity{"host-test-1", "Test Host", "linux"};
  std::optional<std::string> bound_account;
  std::optional<std::string> authority_key;

  srv::HostIdentity host_identity() override { return locked([&] { return identity; }); }
  std::optional<std::string> bound_account_user_id() override { return locked([&] { return bound_account; }); }
  std::optional<std::string> trusted_cloud_authority_pubkey() override {
    return locked([&] { return authority_key; });
  }
  // This is the system's shared temporary directory, not one per object, and the fake removes
  // nothing from it. Tests that run in parallel see the same directory.
  std::filesystem::path staging_dir() override { return std::filesystem::temp_directory_path(); }
};

// Only the target list is backed by state. The other operations fail, so a test that needs one to
// succeed derives from this class and overrides it.
class FakeTargets : public srv::TargetService, public virtual FakeLock {
 public:
  std::vector<RemoteTargetSummary> targets;

  std::vector<RemoteTargetSummary> list_targets() override { return locked([&] { return targets; }); }
  Result<void> start_target(std::string_view) override { return fail("unsupported"); }
  Result<void> stop_target(std::string_view) override { return fail("unsupported"); }
  Result<std::string> clone_target(std::string_view, std::optional<std::string_view>) override {
    return fail("unsupported");
  }
  Result<std::vector<proto::records::RemoteAppEntry>> list_apps(std::string_view) override {
    return fail("unsupported");
  }
  Result<std::string> launch_app(std::string_view, std::string_view, bool, std::optional<std::string_view>) override {
    return fail("unsupported");
  }
  Result<srv::StagedInstallOutcome> install_staged_package(std::string_view, const std::filesystem::path&,
                                                           bool) override {
    return fail("unsupported");
  }
  Result<std::string> push_staged_file_to(std::string_view, const std::filesystem::path&, std::string_view,
                                          std::optional<std::string_view>) override {
    return fail("unsupported");
  }
};

// Holds no state, and each operation fails.
class FakeFiles : public srv::FileService, public virtual FakeLock {
 public:
  Result<proto::records::RemoteFilesListing> list_remote_files(std::string_view,
                                                               std::optional<std::string_view>) override {
    return fail("unsupported");
  }
  Result<void> create_remote_dir(std::string_view, std::string_view) override { return fail("unsupported"); }
  Result<void> delete_remote_file(std::string_view, std::string_view) override { return fail("unsupported"); }
  // An error, not an empty optional: an empty optional would be a successful answer.
  Result<std::optional<proto::records::RemoteFileEntry>> stat_remote_file(std::string_view,
                                                                          std::string_view) override {
    return fail("unsupported");
  }
  Result<srv::StagedDownload> stage_remote_file_for_download(std::string_view, std::string_view) override {
    return fail("unsupported");
  }
};

// Each call fails, setters included, so a test that expects a clipboard round trip has to bring
// its own service.
class FakeClipboard : public srv::ClipboardService, public virtual FakeLock {
 public:
  Result<void> set_blackout_keepawake(std::string_view, bool) override { return fail("unsupported"); }
  Result<std::string> get_clipboard(std::string_view) override { return fail("unsupported"); }
  Result<void> set_clipboard(std::string_view, std::string_view) override { return fail("unsupported"); }
};

// A screen reduced to a number: frame_seq says which picture is showing, and the pixels are
// derived from it. Storing 5 makes latest_frame_seq answer 5 and latest_rgba_frame return a
// picture filled with byte 5. Encoded video, audio and cursor shapes are never supplied.
class FakeFrames : public srv::FrameService, public virtual FakeLock {
 public:
  // Null until a test sets it, and frame_notify() then hands out that null pointer.
  std::shared_ptr<srv::Notifier> notifier;
  std::atomic<std::uint64_t> topology_epoch{1};
  // The device shows frame `frame_seq` (0: nothing captured yet).
  std::atomic<std::uint32_t> frame_seq{0};
  // Read without the lock and not atomic, like the frame size and frame_cost below, so set these
  // before the server starts using the object.
  bool advance_frames = false;  // every look at the sequence finds a new frame
  std::uint32_t frame_width = 4, frame_height = 2;
  // Counts pictures really handed out; a call made while frame_seq is 0 does not add to it.
  std::atomic<int> rgba_frames_taken{0};
  // What looking at the screen costs the caller: a picture converted on a slow or busy
  // machine, when it is taken and when its size is looked at.
  std::chrono::milliseconds frame_cost{0};

  std::optional<std::uint32_t> latest_frame_seq(std::string_view) override {
    // fetch_add returns the old value, so the added 1 gives the new one: starting from 0, the
    // first look answers 1 and the second 2. The "nothing captured" answer is skipped in this
    // mode.
    if (advance_frames) return frame_seq.fetch_add(1) + 1;
    const auto s = frame_seq.load();
    if (s == 0) return std::nullopt;
    return s;
  }
  std::optional<remote::video::CapturedFrame> latest_rgba_frame(std::string_view) override {
    // Loaded once, so the sequence number and the pixels of a picture agree even if a test moves
    // frame_seq during the sleep below.
    const auto s = frame_seq.load();
    if (s == 0) return std::nullopt;
    ++rgba_frames_taken;
    // Sleeps without holding `mu`, so only the calling thread is slowed. The counter has already
    // gone up, so a test can see that a picture is being taken.
    if (frame_cost.count() > 0) std::this_thread::sleep_for(frame_cost);
    remote::video::CapturedFrame f;
    f.width = frame_width;
    f.height = frame_height;
    f.seq = s;
    // Four bytes per pixel, so the default 4 x 2 picture has 32 bytes. Each byte is the low 8 bits
    // of the sequence: frame 258 is filled with 2, the same as frame 2, so pixels alone cannot
    // tell frames 256 apart. The size_t operand comes first so that the product is not computed in
    // 32 bits.
    f.rgba = std::make_shared<std::vector<std::uint8_t>>(std::size_t{frame_width} * frame_height * 4,
                                                         static_cast<std::uint8_t>(s));
    return f;
  }
  // Together with the empty latest_video_frame below, this leaves the RGBA pictures as the only
  // video source.
  bool has_native_h264_ring(std::string_view) override { return false; }
  void request_h264_keyframe(std::string_view) override {}
  void set_h264_bitrate(std::string_view, std::uint32_t) override {}
  void set_h264_fps(std::string_view, std::uint32_t) override {}
  void set_h264_max_height(std::string_view, std::uint32_t) override {}
  void set_preferred_stream_h264(std::string_view, bool) override {}
  void set_preferred_stream_hevc(std::string_view, bool) override {}
  std::shared_ptr<srv::Notifier> frame_notify() override { return locked([&] { return notifier; }); }
  std::uint64_t targets_topology_epoch() override {
    // Charged here as well as for the picture, so a caller that polls the epoch often pays the
    // cost each time.
    if (frame_cost.count() > 0) std::this_thread::sleep_for(frame_cost);
    return topology_epoch.load();
  }
  std::uint32_t last_capture_tenths_ms(std::string_view) override { return 0; }
  std::optional<srv::EncodedVideoFrame> latest_video_frame(std::string_view, std::uint32_t) override {
    return std::nullopt;
  }
  std::optional<proto::wire::CursorShapeSync> latest_cursor_shape(std::string_view) override {
    return std::nullopt;
  }
  // Hands `after` back with no frame, so a caller polling from 7 stays at 7.
  srv::AudioPoll next_audio_frame(std::string_view, std::uint32_t after) override { return {after, nullptr}; }
  void wake_capture(std::string_view, std::uint32_t) override {}
};

// Admission rules held in flags and sets, plus a record of what the server reported or asked. By
// default verification is required while no PIN, no trusted key and no manual approval is set up,
// so a test has to enable the route it wants a controller to take.
class FakeSecurity : public srv::SecurityService, public virtual FakeLock {
 public:
  struct SecurityEvent {
    std::string event, session, detail;
  };

  // ---- what tests set ----
  std::optional<std::string> pin;  // a static PIN, checked against the channel binding
  bool manual_approval = false;
  bool requires_verification = true;
  // While this is set, check_connection_allowed() returns it for each connection.
  std::optional<srv::CodeMessage> refuse_connection;
  std::set<std::string> trusted_keys;
  std::set<std::string> denied_scopes;  // scopes every controller is refused
  // Read without the lock. A test that also changes kick_message should set the message first, so
  // that a reader who sees the new epoch finds the new message.
  std::atomic<std::uint64_t> kick_epoch{1};
  srv::CodeMessage kick_message{"kicked_by_host", "the host ended this session"};
  // One guard for the object's whole life: what it has recorded carries over from one connection
  // to the next, so a test that wants a clean start needs a new object.
  const std::shared_ptr<srv::AuthBruteForceGuard> guard = std::make_shared<srv::AuthBruteForceGuard>();

  // ---- what tests read ----
  std::vector<SecurityEvent> security_events;
  std::vector<srv::ManualApprovalAsk> approval_asks;
  std::vector<std::string> cancelled_approvals;
  std::vector<std::string> enrolled;

  /// The decision of an open approval request.
  bool decide(const std::string& approval_id, srv::ApprovalDecision d) {
    // Finding, sending and erasing happen under one lock, so an approval is settled once: after a
    // decision, a drop or a cancel, a further decide() for that id returns false.
    std::lock_guard lock(mu);
    auto it = approvals_.find(approval_id);
    if (it == approvals_.end()) return false;
    it->second.send(d);
    approvals_.erase(it);
    return true;
  }
  /// Drops an approval's sender without deciding (the decision channel closes).
  void drop_approval(const std::string& approval_id) {
    std::lock_guard lock(mu);
    approvals_.erase(approval_id);
  }
  std::vector<std::string> security_event_names() {
    std::lock_guard lock(mu);
    std::vector<std::string> out;
    for (auto& e : security_events) out.push_back(e.event);
    return out;
  }

  // Ignores its arguments, so the answer is the same for each controller.
  bool requires_verification_for(std::optional<std::string_view>, bool, bool) override {
    return locked([&] { return requires_verification; });
  }
  std::optional<TrustedControllerEntry> verify_trusted_controller(std::string_view key) override {
    std::lock_guard lock(mu);
    if (!trusted_keys.contains(std::string(key))) return std::nullopt;
    // The entry carries just the key; its other fields keep their defaults.
    TrustedControllerEntry e;
    e.pubkey_hex = std::string(key);
    return e;
  }
  std::optional<TrustedControllerEntry> enroll_trusted_controller(std::string_view, std::string_view key,
                                                                  std::string_view, std::string_view) override {
    // The key is trusted at once, so the next verify_trusted_controller() call with it succeeds.
    // Enrolling the same key twice adds two entries to `enrolled` but one to the set.
    std::lock_guard lock(mu);
    enrolled.emplace_back(key);
    trusted_keys.emplace(key);
    TrustedControllerEntry e;
    e.pubkey_hex = std::string(key);
    return e;
  }
  Result<void> check_controller_scope(std::optional<std::string_view>, std::string_view scope) override {
    std::lock_guard lock(mu);
    // The refusal names the scope: with "files" in denied_scopes, asking for "files" fails with
    // "SCOPE_DENIED: files".
    if (denied_scopes.contains(std::string(scope))) return fail("SCOPE_DENIED: " + std::string(scope));
    return {};
  }
  void on_security_event(std::string_view event, std::string_view session, std::string_view detail) override {
    std::lock_guard lock(mu);
    security_events.push_back({std::string(event), std::string(session), std::string(detail)});
  }
  bool has_credential_auth() override { return locked([&] { return pin.has_value(); }); }
  bool verify_pin_channel_bound(const remote::e2ee::TranscriptId& t, std::string_view proof) override {
    std::lock_guard lock(mu);
    // Without a PIN the check is false and `*pin` is never reached. The proof is checked against
    // the transcript, so one made for another connection does not pass.
    return pin && remote::e2ee::verify_exact_pin_channel_binding(t, proof, *pin);
  }
  bool allows_manual_approval() override { return locked([&] { return manual_approval; }); }
  // The request and its sender are stored under one lock before the ticket is returned, so a test
  // that finds the request in approval_asks can decide it at once. The manual_approval flag is not
  // consulted here.
  std::optional<srv::ManualApprovalTicket> enqueue_manual_approval(const srv::ManualApprovalAsk& ask) override {
    std::lock_guard lock(mu);
    approval_asks.push_back(ask);
    auto [tx, rx] = srv::OneShot<srv::ApprovalDecision>::make();
    // Numbered by requests so far: the first is "appr-1", the second "appr-2", even if the first
    // is already settled. Clearing approval_asks in a test would make ids repeat.
    std::string id = "appr-" + std::to_string(approval_asks.size());
    approvals_.emplace(id, std::move(tx));
    return srv::ManualApprovalTicket{id, std::move(rx)};
  }
  void cancel_manual_approval(std::string_view id) override {
    std::lock_guard lock(mu);
    // The id is recorded even when no such approval is open. Erasing an open one destroys its
    // sender, which closes the decision channel.
    cancelled_approvals.emplace_back(id);
    approvals_.erase(std::string(id));
  }
  void set_cursor_capture(std::string_view, bool) override {}
  Result<void> sign_out_host_account(std::string_view) override { return fail("unsupported"); }
  std::optional<srv::CodeMessage> check_connection_allowed() override {
    return locked([&] { return refuse_connection; });
  }
  std::uint64_t session_kick_epoch() override { return kick_epoch.load(); }
  srv::CodeMessage session_kick_message() override { return locked([&] { return kick_message; }); }
  std::shared_ptr<srv::AuthBruteForceGuard> auth_guard() override { return guard; }

 private:
  // Senders of the approvals still open, by id, under `mu`. An entry must stay until the decision,
  // because destroying the sender closes the channel.
  std::map<std::string, srv::OneShot<srv::ApprovalDecision>::Sender> approvals_;
};

// Holds no state, and each display operation fails.
class FakeDisplays : public srv::DisplayService, public virtual FakeLock {
 public:
  Result<srv::DisplayModes> list_display_modes(std::string_view) override { return fail("unsupported"); }
  Result<void> set_display_resolution(std::string_view, std::uint32_t, std::uint32_t) override {
    return fail("unsupported");
  }
  Result<std::string> create_virtual_display(std::uint32_t, std::uint32_t, std::uint32_t, bool,
                                             std::optional<std::string_view>) override {
    return fail("unsupported");
  }
  Result<void> remove_virtual_display(std::string_view) override { return fail("unsupported"); }
};

// Keeps session ids and activity labels in call order and drops the other arguments.
class FakeControllers : public srv::ControllerLog, public virtual FakeLock {
 public:
  std::vector<std::string> connected, disconnected;
  std::vector<std::string> activity;

  void on_controller_connected(std::string_view session, std::string_view, std::string_view, std::string_view,
                               bool) override {
    std::lock_guard lock(mu);
    connected.emplace_back(session);
  }
  void on_controller_activity(std::string_view, std::string_view label, std::optional<std::string_view>) override {
    std::lock_guard lock(mu);
    // The session is not kept, so labels from several controllers end up mixed in one list.
    activity.emplace_back(label);
  }
  void on_controller_disconnected(std::string_view session) override {
    std::lock_guard lock(mu);
    disconnected.emplace_back(session);
  }
};

// Records dispatched input and answers it as configured, while terminal, lock state and PTY access
// come from fields.
class FakeControl : public srv::ControlService, public virtual FakeLock {
 public:
  std::optional<std::string> input_error;  // dispatch_input fails with this text
  srv::InputDelivery input_delivery = srv::InputDelivery::applied;  // else it answers this
  bool remote_terminal = false;
  // Starts as a default lock state, not as nullopt; a test resets it to imitate a host that cannot
  // tell.
  std::optional<srv::HostLockState> lock_state = srv::HostLockState{};
  // Null by default. Turning on remote_terminal does not create a manager, so a terminal test sets
  // both.
  std::shared_ptr<srv::PtySessionManager> pty;
  std::vector<proto::wire::TrpInputPacket> inputs;

  /// The inputs dispatched so far, once there are `n` of them or `limit` has passed.
  std::vector<proto::wire::TrpInputPacket> wait_inputs(std::size_t n, std::chrono::milliseconds limit) {
    std::unique_lock lock(mu);
    // Waiting releases `mu`, so dispatch_input can append meanwhile. The condition is tested
    // before the first wait, so inputs that came earlier count. After a timeout the result may
    // hold fewer than `n`, so the caller checks its size.
    inputs_cv_.wait_for(lock, limit, [&] { return inputs.size() >= n; });
    return inputs;
  }

  // This host has no identity key to sign with; a test of signed welcomes overrides this.
  std::optional<remote::e2ee::HostIdentityKeypair> host_identity_keypair() override { return std::nullopt; }
  std::shared_ptr<srv::PtySessionManager> pty_manager() override { return locked([&] { return pty; }); }
  bool allows_remote_terminal() override { return locked([&] { return remote_terminal; }); }
  std::optional<srv::HostLockState> query_host_lock_state(std::string_view) override {
    return locked([&] { return lock_state; });
  }
  // Refuses each credential, whatever lock_state says.
  bool verify_terminal_lock_credential(std::string_view, std::string_view) override { return false; }
  Result<std::string> open_local_terminal_co_view(std::string_view, std::string_view) override {
    return fail("unsupported");
  }
  // Allows everything, unlike the operations nearby that fail by default.
  Result<void> check_mcp_permission(bool, std::string_view) override { return {}; }
  std::optional<proto::records::RemoteSystemTelemetry> system_telemetry(std::string_view) override {
    return std::nullopt;
  }
  Result<srv::UiTreeOutcome> inspect_ui_tree(std::string_view, std::uint8_t, std::uint16_t, bool) override {
    return fail("unsupported");
  }
  Result<std::string> send_key_combo(std::string_view, std::string_view) override { return fail("unsupported"); }
  Result<srv::InputDelivery> dispatch_input(std::string_view, proto::wire::TrpInputPacket packet) override {
    std::lock_guard lock(mu);
    // Stored before input_error is looked at, so an input answered with an error still counts for
    // wait_inputs().
    inputs.push_back(std::move(packet));
    inputs_cv_.notify_all();
    if (input_error) return fail(*input_error);
    return input_delivery;
  }

 private:
  // Used with the shared `mu`, because that is the lock that guards `inputs`.
  std::condition_variable inputs_cv_;
};

/// Every service faked in one object, under one lock: the default host of the server tests.
class FakeHostBackend : public FakeIdentity,
                        public FakeTargets,
                        public FakeFiles,
                        public FakeClipboard,
                        public FakeFrames,
                        public FakeSecurity,
                        public FakeDisplays,
                        public FakeControllers,
                        public FakeControl {};

/// The default fakes, one object per service; a test replaces the ones it fakes itself.
inline srv::HostServices fake_host_services() {
  // The members are typed as service interfaces, so the fakes' fields cannot be reached through
  // them. A test that wants to set or read fields makes its own fake, keeps that pointer and
  // assigns it over the default here.
  srv::HostServices s;
  s.identity = std::make_shared<FakeIdentity>();
  s.targets = std::make_shared<FakeTargets>();
  s.files = std::make_shared<FakeFiles>();
  s.clipboard = std::make_shared<FakeClipboard>();
  s.frames = std::make_shared<FakeFrames>();
  s.security = std::make_shared<FakeSecurity>();
  s.displays = std::make_shared<FakeDisplays>();
  s.controllers = std::make_shared<FakeControllers>();
  s.control = std::make_shared<FakeControl>();
  return s;
}

/// One target named `id`.
inline RemoteTargetSummary target_named(std::string id) {
  // Only id, name and status are filled in; a test sets whatever else it checks.
  RemoteTargetSummary t;
  t.id = std::move(id);
  t.name = "Screen";
  t.status = "running";
  return t;
}

}  // namespace tavo::test
