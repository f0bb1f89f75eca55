#pragma once
// The pieces of a host session that its requests keep, one per family of operations: the
// stream slots (stream and input requests), the clipboard sync (clipboard requests), the
// terminal access (terminal requests) and the transfer tables (uploads, downloads, loopback
// and TCP tunnels). The session owns them and reads them on its strand; the request
// handling gets each family only its own piece to change.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>

#include "proto/records/enums.hpp"
#include "remote/server/downloads.hpp"
#include "remote/server/outbound.hpp"
#include "remote/server/session_commands.hpp"
#include "remote/server/uploads.hpp"

namespace tavo::remote::server {

/// A stream quality change asked for by the controller, applied by the media pump.
struct StreamQualityRequest {
  proto::records::StreamQualityPreset preset{};
  std::optional<std::uint32_t> max_height_px;
  std::optional<std::uint32_t> bitrate_kbps;
  std::optional<bool> dynamic_fps;
  friend bool operator==(const StreamQualityRequest&, const StreamQualityRequest&) = default;
};

/// Stream slots that the stream requests set and the media pump follows.
struct StreamSlots {
  std::optional<std::string> target;         // subscribed stream target
  std::optional<std::string> default_input;  // input target without a subscription
  std::uint32_t requested_fps = 60;
  bool prefer_h264 = false;
  bool prefer_hevc = false;
  std::uint32_t stream_counter = 0;
  /// The controller's last quality choice, if any.
  std::optional<StreamQualityRequest> quality;
  /// Any request that changes the above sets this; the loop restarts the pump.
  bool restart_requested = false;
};

/// The last clipboard text sent, shared with the clipboard watcher (suppresses echoes).
struct SharedClipboardText {
  std::mutex mu;
  std::string text;
};

/// The clipboard requests' piece: whether the session pushes the host's clipboard by
/// itself, and the last text either way (so a text the controller set is not echoed back).
struct ClipboardSync {
  bool automatic = false;
  std::shared_ptr<SharedClipboardText> last = std::make_shared<SharedClipboardText>();
};

/// The terminal requests' piece: the screen-lock check (which also opens files and tunnels
/// on an MCP request), the guesses spent on it, the number the next terminal gets, and the
/// one-shot commands running.
struct TerminalAccess {
  bool lock_verified = false;
  std::uint8_t lock_verify_attempts = 0;
  std::uint16_t next_term_num = 1;
  SessionCommands commands;
};

/// The session's TCP tunnel table.
class SessionTcpTunnels {
 public:
  virtual ~SessionTcpTunnels() = default;
  virtual void handle_inbound_data(std::uint32_t stream_id, std::span<const std::uint8_t> bytes,
                                   const std::shared_ptr<ControlQueue>& control) = 0;
  virtual void handle_inbound_ack(std::uint32_t stream_id, std::uint32_t credit) = 0;
  virtual void handle_inbound_close(std::uint32_t stream_id, std::uint8_t flags) = 0;
  /// Wakes the streams that data was handed to since the last call: the session calls it
  /// once its run of packets is handled, so a stream takes the run in one wake-up.
  virtual void wake_streams() = 0;
  /// The session ended: every tunnel is closed.
  virtual void close_all() = 0;
};

class HostLoopbackTunnels;

/// The session's transfer tables. Background work holds its own copies of what it needs.
struct SessionTransfers {
  SessionUploads uploads;
  std::shared_ptr<SessionDownloads> downloads = std::make_shared<SessionDownloads>();
  std::shared_ptr<HostLoopbackTunnels> loopback;  // made by the first loopback request
  std::unique_ptr<SessionTcpTunnels> tcp;               // made by the first open_tcp_tunnel

  /// Session end: the staging files of uploads still in flight and the temporary copies
  /// of downloads are deleted; loopback tunnels stop, then TCP tunnels.
  void end_session();
};

}  // namespace tavo::remote::server
