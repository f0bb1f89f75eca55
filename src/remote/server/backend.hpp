#pragma once
// The host's services: the interfaces through which the host server asks the device for
// everything device-specific, one per kind of work (identity, targets, files, clipboard,
// frames, security, displays, the controllers' log, control), held together in
// HostServices. Each part of the server gets only the services it uses. The server calls
// them from its connection tasks and from the blocking pool at the same time: every operation must be
// safe to call concurrently, keeps its own state behind its own locks and never receives
// a lock from the caller. Operations marked "blocking" are called on the blocking pool
// only (they may wait on files, packages, displays); the streaming operations
// (frame_notify, latest_frame_seq, latest_rgba_frame, latest_video_frame,
// latest_cursor_shape, next_audio_frame, wake_capture) must not block.
//
// Failures are values: an error text either plain or "CODE: text". Optional results are
// absent when the thing is not available now (no frame yet, no key pair), which callers
// treat as a normal state.

#include <concepts>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "base/unique_fd.hpp"
#include "proto/records/entries.hpp"
#include "proto/records/targets.hpp"
#include "proto/records/trust.hpp"
#include "proto/wire/cursor.hpp"
#include "proto/wire/input.hpp"
#include "proto/wire/video.hpp"
#include "remote/e2ee/handshake.hpp"
#include "remote/e2ee/identity.hpp"
#include "remote/server/terminal_link.hpp"
#include "remote/server/wake.hpp"
#include "remote/video/stream_source.hpp"

namespace tavo::remote::server {

using proto::records::RemoteTargetSummary;
class AuthBruteForceGuard;
using SharedBytes = std::shared_ptr<const std::vector<std::uint8_t>>;

struct HostIdentity {
  std::string host_id;
  std::string host_name;
  std::string platform;
};

/// What a host did with an input packet it took.
enum class InputDelivery : std::uint8_t { applied, not_performed };

/// The host user's answer to a manual approval request.
enum class ApprovalDecision : std::uint8_t { approve, reject };

/// What enqueue_manual_approval is told about the waiting controller.
struct ManualApprovalAsk {
  std::string controller_id;
  std::string controller_name;
  std::string controller_platform;
  std::string label;   // "{origin} [E2EE #{SAS}{ · Key fingerprint}]"
  std::string origin;  // peer address, "self-hosted-relay" or "cloud-relay"
};

/// A request shown to the host user: its id and the receiver of the decision.
struct ManualApprovalTicket {
  std::string approval_id;
  OneShot<ApprovalDecision>::Receiver decision;
};

/// A refusal from check_connection_allowed, or the content of session_kicked.
struct CodeMessage {
  std::string code;
  std::string message;
};

/// One frame of a device's own encoded stream.
struct EncodedVideoFrame {
  proto::wire::VideoFrameHeader header;  // codec, size, sequence; keyframe flag
  SharedBytes bytes;                     // the payload; empty is skipped
};

/// next_audio_frame: the sequence reached and the next audio packet, if one waits.
struct AudioPoll {
  std::uint32_t seq = 0;
  SharedBytes packet;  // a whole audio packet (type 0x13 and its data), or null
};

struct HostLockState {
  bool user_logged_in = true;
  bool screen_locked = false;
};

struct StagedInstallOutcome {
  std::optional<std::string> package_name;
  std::string status;
};

struct StagedDownload {
  std::filesystem::path local_path;
  std::string file_name;
  bool remove_after = false;
  /// The file as the backend opened it inside its filesystem scope; the download reads
  /// this handle to its end, whatever later happens to the path. Null: the host opens
  /// `local_path` once at the start of the download.
  std::shared_ptr<UniqueFd> opened;
};

struct DisplayModes {
  std::uint32_t current_width = 0;
  std::uint32_t current_height = 0;
  std::uint32_t native_width = 0;
  std::uint32_t native_height = 0;
  std::vector<proto::records::DisplayResolutionOption> options;
};

struct UiTreeOutcome {
  std::string window;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<proto::records::UiNodeSummary> nodes;
  bool truncated = false;
};

/// The device's name, its account and its staging folder.
class IdentityService {
 public:
  virtual ~IdentityService() = default;

  virtual HostIdentity host_identity() = 0;
  virtual std::optional<std::string> bound_account_user_id() = 0;
  virtual std::optional<std::string> trusted_cloud_authority_pubkey() = 0;
  virtual std::filesystem::path staging_dir() = 0;
};

/// The targets (screens, devices) and the apps and packages on them.
class TargetService {
 public:
  virtual ~TargetService() = default;

  /// Cheap and non-blocking.
  virtual std::vector<RemoteTargetSummary> list_targets() = 0;
  virtual Result<void> start_target(std::string_view target_id) = 0;                   // blocking
  virtual Result<void> stop_target(std::string_view target_id) = 0;                    // blocking
  virtual Result<std::string> clone_target(std::string_view target_id,
                                           std::optional<std::string_view> new_name) = 0;  // blocking
  virtual Result<std::vector<proto::records::RemoteAppEntry>> list_apps(
      std::string_view target_id) = 0;  // blocking
  virtual Result<std::string> launch_app(std::string_view target_id, std::string_view package,
                                         bool flag, std::optional<std::string_view> text) = 0;
  virtual Result<StagedInstallOutcome> install_staged_package(
      std::string_view target_id, const std::filesystem::path& staged, bool flag) = 0;
  virtual Result<std::string> push_staged_file_to(std::string_view target_id,
                                                  const std::filesystem::path& staged,
                                                  std::string_view file_name,
                                                  std::optional<std::string_view> dest_dir) = 0;
  /// As push_staged_file_to for a staged file the caller gives up: it may be moved into
  /// place instead of copied. The caller removes whatever is left at `staged`.
  virtual Result<std::string> move_staged_file_to(std::string_view target_id, const std::filesystem::path& staged,
                                                  std::string_view file_name,
                                                  std::optional<std::string_view> dest_dir) {
    return push_staged_file_to(target_id, staged, file_name, dest_dir);
  }
};

/// The files of a target, inside the host's filesystem scope.
class FileService {
 public:
  virtual ~FileService() = default;

  virtual Result<proto::records::RemoteFilesListing> list_remote_files(
      std::string_view target_id, std::optional<std::string_view> dir) = 0;
  virtual Result<void> create_remote_dir(std::string_view target_id, std::string_view path) = 0;
  virtual Result<void> delete_remote_file(std::string_view target_id, std::string_view path) = 0;
  virtual Result<std::optional<proto::records::RemoteFileEntry>> stat_remote_file(
      std::string_view target_id, std::string_view path) = 0;
  virtual Result<StagedDownload> stage_remote_file_for_download(std::string_view target_id,
                                                                std::string_view path) = 0;
};

/// A target's clipboard and its privacy blackout.
class ClipboardService {
 public:
  virtual ~ClipboardService() = default;

  virtual Result<void> set_blackout_keepawake(std::string_view target_id, bool on) = 0;
  virtual Result<std::string> get_clipboard(std::string_view target_id) = 0;
  virtual Result<void> set_clipboard(std::string_view target_id, std::string_view text) = 0;
};

/// Frames, video encoding, audio and the cursor of a target: the media pipeline's source.
class FrameService {
 public:
  virtual ~FrameService() = default;

  virtual std::optional<std::uint32_t> latest_frame_seq(std::string_view target_id) = 0;
  virtual std::optional<video::CapturedFrame> latest_rgba_frame(std::string_view target_id) = 0;
  /// The frame an agent's capture shows: the newest one, only when it is the screen as it
  /// is now. Errors: "SCREEN_NOT_SHARED: ..." while the device shares no screen,
  /// "SCREEN_PICTURE_PENDING: ..." while no picture of the screen at its size now has come
  /// (it changed size a moment ago, or sharing just began), else "no frame captured yet for
  /// target {}". Default: the newest frame, whatever it shows.
  virtual Result<video::CapturedFrame> capture_frame(std::string_view target_id) {
    auto frame = latest_rgba_frame(target_id);
    if (!frame || !frame->rgba) return fail("no frame captured yet for target " + std::string(target_id));
    return std::move(*frame);
  }
  virtual bool has_native_h264_ring(std::string_view target_id) = 0;
  virtual void request_h264_keyframe(std::string_view target_id) = 0;
  virtual void set_h264_bitrate(std::string_view target_id, std::uint32_t bps) = 0;
  virtual void set_h264_fps(std::string_view target_id, std::uint32_t fps) = 0;
  /// Default: nothing (a device that encodes no video ignores the bounds).
  virtual void set_h264_quality_bounds(std::string_view target_id, std::uint8_t min_qp,
                                       std::uint8_t max_qp, float quality) {
    (void)target_id, (void)min_qp, (void)max_qp, (void)quality;
  }
  virtual void set_h264_max_height(std::string_view target_id, std::uint32_t height) = 0;
  virtual void set_preferred_stream_h264(std::string_view target_id, bool on) = 0;
  virtual void set_preferred_stream_hevc(std::string_view target_id, bool on) = 0;
  /// Signalled on each new captured frame; null when the device has none.
  virtual std::shared_ptr<Notifier> frame_notify() = 0;
  virtual std::uint64_t targets_topology_epoch() = 0;
  /// Duration of the last capture in tenths of a millisecond; 0 when unknown.
  virtual std::uint32_t last_capture_tenths_ms(std::string_view target_id) = 0;
  virtual std::optional<EncodedVideoFrame> latest_video_frame(std::string_view target_id,
                                                              std::uint32_t after_seq) = 0;
  virtual std::optional<proto::wire::CursorShapeSync> latest_cursor_shape(
      std::string_view target_id) = 0;
  virtual AudioPoll next_audio_frame(std::string_view target_id, std::uint32_t after_seq) = 0;
  virtual void wake_capture(std::string_view target_id, std::uint32_t fps) = 0;
};

/// Who may connect and with which rights: credentials, trusted controllers, scopes,
/// manual approval and the host's kicks.
class SecurityService {
 public:
  virtual ~SecurityService() = default;

  /// False admits the controller without credential. `untrusted_origin`: a private
  /// account, or a relay leg without relay context; `lan_peer`: the link flag of the peer.
  virtual bool requires_verification_for(std::optional<std::string_view> account_user_id,
                                         bool untrusted_origin, bool lan_peer) = 0;
  virtual std::optional<proto::records::TrustedControllerEntry> verify_trusted_controller(
      std::string_view pubkey_hex) = 0;
  virtual std::optional<proto::records::TrustedControllerEntry> enroll_trusted_controller(
      std::string_view controller_id, std::string_view pubkey_hex, std::string_view name,
      std::string_view platform) = 0;
  /// Error texts begin with "SCOPE_DENIED" or "TERMINAL_DISABLED".
  virtual Result<void> check_controller_scope(std::optional<std::string_view> pubkey_hex,
                                              std::string_view scope) = 0;
  virtual void on_security_event(std::string_view event, std::string_view session_id,
                                 std::string_view detail) = 0;
  virtual bool has_credential_auth() = 0;
  /// Whether `proof` is the PIN or dynamic token bound to this channel.
  virtual bool verify_pin_channel_bound(const e2ee::TranscriptId& transcript_id,
                                        std::string_view proof) = 0;
  virtual bool allows_manual_approval() = 0;
  virtual std::optional<ManualApprovalTicket> enqueue_manual_approval(
      const ManualApprovalAsk& ask) = 0;
  virtual void cancel_manual_approval(std::string_view approval_id) = 0;
  virtual void set_cursor_capture(std::string_view target_id, bool on) = 0;
  /// A controller asks this device to sign its account out; `requester_platform` is that
  /// controller's platform as admitted (trimmed, lower-case).
  virtual Result<void> sign_out_host_account(std::string_view requester_platform) = 0;
  /// A refusal is answered with an `error` carrying its code and message.
  virtual std::optional<CodeMessage> check_connection_allowed() = 0;
  virtual std::uint64_t session_kick_epoch() = 0;
  virtual CodeMessage session_kick_message() = 0;
  /// The host's count of failed PIN and token attempts: one for the host's life, shared by
  /// every connection and relay leg so that parallel attempts count together.
  virtual std::shared_ptr<AuthBruteForceGuard> auth_guard() = 0;
};

/// The displays of a target (blocking).
class DisplayService {
 public:
  virtual ~DisplayService() = default;

  virtual Result<DisplayModes> list_display_modes(std::string_view target_id) = 0;
  virtual Result<void> set_display_resolution(std::string_view target_id, std::uint32_t width,
                                              std::uint32_t height) = 0;
  virtual Result<std::string> create_virtual_display(std::uint32_t width, std::uint32_t height,
                                                     std::uint32_t refresh, bool flag,
                                                     std::optional<std::string_view> name) = 0;
  virtual Result<void> remove_virtual_display(std::string_view target_id) = 0;
};

/// The controllers connected and what they do, as the host user sees it.
class ControllerLog {
 public:
  virtual ~ControllerLog() = default;

  /// `peer`: the controller's address, or "cloud-relay" / "self-hosted-relay".
  virtual void on_controller_connected(std::string_view session_id, std::string_view name,
                                       std::string_view platform, std::string_view peer,
                                       bool relayed) = 0;
  virtual void on_controller_activity(std::string_view session_id, std::string_view label,
                                      std::optional<std::string_view> detail) = 0;
  /// Called exactly once per attached session when it ends.
  virtual void on_controller_disconnected(std::string_view session_id) = 0;
};

/// Keys, terminals, the MCP permissions, the lock state and input.
class ControlService {
 public:
  virtual ~ControlService() = default;

  /// Absent: the welcome is signed by a process-wide ephemeral key pair.
  virtual std::optional<e2ee::HostIdentityKeypair> host_identity_keypair() = 0;
  virtual std::shared_ptr<PtySessionManager> pty_manager() = 0;
  virtual bool allows_remote_terminal() = 0;
  /// Absent: the state could not be read (the gates treat it as locked).
  virtual std::optional<HostLockState> query_host_lock_state(std::string_view target_id) = 0;
  virtual bool verify_terminal_lock_credential(std::string_view target_id,
                                               std::string_view credential) = 0;  // blocking
  virtual Result<std::string> open_local_terminal_co_view(std::string_view target_id,
                                                          std::string_view terminal_id) = 0;
  /// "disabled", "loopback_only" or "routable". Default: "routable" exactly while remote
  /// terminals are allowed.
  virtual std::string tcp_tunnel_scope() {
    return allows_remote_terminal() ? "routable" : "disabled";
  }
  /// Error texts begin with "MCP_SCOPE_DENIED" or "AGENT_SHIELD_PAUSED".
  virtual Result<void> check_mcp_permission(bool mcp_origin, std::string_view capability) = 0;
  virtual std::optional<proto::records::RemoteSystemTelemetry> system_telemetry(
      std::string_view target_id) = 0;
  virtual Result<UiTreeOutcome> inspect_ui_tree(std::string_view target_id, std::uint8_t max_depth,
                                                std::uint16_t max_nodes, bool flag) = 0;
  virtual Result<std::string> send_key_combo(std::string_view target_id,
                                             std::string_view chord) = 0;  // blocking
  /// What became of the packet, acknowledged as applied or as not delivered (taken and
  /// counted, but nothing reached the target: a host that performs no input). An error
  /// whose text contains "paused" (any case) is acknowledged as paused, any other as refused.
  virtual Result<InputDelivery> dispatch_input(std::string_view target_id,
                                               proto::wire::TrpInputPacket packet) = 0;
};

/// An object that serves every service at once.
template <class T>
concept ServesEveryHostService =
    std::derived_from<T, IdentityService> && std::derived_from<T, TargetService> &&
    std::derived_from<T, FileService> && std::derived_from<T, ClipboardService> &&
    std::derived_from<T, FrameService> && std::derived_from<T, SecurityService> &&
    std::derived_from<T, DisplayService> && std::derived_from<T, ControllerLog> &&
    std::derived_from<T, ControlService>;

/// The services of one host, shared by its server, its connections and their background
/// work. Every pointer is set for a host that serves connections.
struct HostServices {
  std::shared_ptr<IdentityService> identity;
  std::shared_ptr<TargetService> targets;
  std::shared_ptr<FileService> files;
  std::shared_ptr<ClipboardService> clipboard;
  std::shared_ptr<FrameService> frames;
  std::shared_ptr<SecurityService> security;
  std::shared_ptr<DisplayService> displays;
  std::shared_ptr<ControllerLog> controllers;
  std::shared_ptr<ControlService> control;

  HostServices() = default;
  /// Every service from one object that serves them all.
  template <ServesEveryHostService T>
  HostServices(const std::shared_ptr<T>& all)  // NOLINT(google-explicit-constructor): one host, its services
      : identity(all), targets(all), files(all), clipboard(all), frames(all), security(all), displays(all),
        controllers(all), control(all) {}

  /// Whether every service is set.
  bool complete() const {
    return identity && targets && files && clipboard && frames && security && displays && controllers && control;
  }
};

/// A device that serves every service from one object.
class RemoteHostBackend : public IdentityService,
                          public TargetService,
                          public FileService,
                          public ClipboardService,
                          public FrameService,
                          public SecurityService,
                          public DisplayService,
                          public ControllerLog,
                          public ControlService {};

}  // namespace tavo::remote::server
