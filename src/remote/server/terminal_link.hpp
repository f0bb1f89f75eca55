#pragma once
// What a host connection needs of the host's terminal manager: a way to be told about its
// terminals (output, clipboard texts, lists, exits) and the four per-packet operations.
// The terminal manager implements PtySessionManager; the backend hands it out.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/result.hpp"
#include "proto/records/targets.hpp"
#include "proto/wire/terminal.hpp"
#include "remote/server/wake.hpp"

namespace tavo::remote::server {

/// One thing a terminal tells the connection that watches it.
struct PtyOutboundEvent {
  struct Output {
    std::uint16_t term_num = 0;
    std::uint64_t offset = 0;
    std::vector<std::uint8_t> bytes;
  };
  struct Clipboard {
    std::string target_id;
    std::string text;
  };
  struct Snapshot {
    std::vector<proto::records::RemoteTerminalSummary> sessions;
  };
  struct Exited {
    std::string term_id;
    std::uint16_t term_num = 0;
    std::optional<std::int32_t> exit_code;
    std::string reason;
  };
  std::variant<Output, Clipboard, Snapshot, Exited> value;
};

using PtyEventQueue = WakeQueue<PtyOutboundEvent>;

class PtySessionManager {
 public:
  virtual ~PtySessionManager() = default;
  /// From now on the session's terminal traffic goes to `events`.
  virtual void register_connection_listener(std::string_view session_id,
                                            std::shared_ptr<PtyEventQueue> events) = 0;
  /// The session's connection is gone; its terminals keep running.
  virtual void on_connection_disconnected(std::string_view session_id) = 0;
  virtual Result<void> write_by_term_num(std::string_view session_id, std::uint16_t term_num,
                                         std::span<const std::uint8_t> bytes) = 0;
  virtual Result<void> resize_by_term_num(std::string_view session_id, std::uint16_t term_num,
                                          std::uint16_t cols, std::uint16_t rows) = 0;
  virtual Result<void> ack_by_term_num(std::string_view session_id, std::uint16_t term_num,
                                       std::uint64_t offset) = 0;
  virtual Result<void> signal_by_term_num(std::string_view session_id, std::uint16_t term_num,
                                          proto::wire::TermSignalCode signal) = 0;
};

}  // namespace tavo::remote::server
