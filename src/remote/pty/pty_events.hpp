#pragma once
// What a terminal session sends to a connection, and the queue end it sends through.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "proto/records/targets.hpp"

namespace tavo::remote::pty {

struct PtyOutboundEvent {
  /// Output of an attached terminal: binary terminal data packet(s) 0x20.
  struct Output {
    std::uint16_t term_num = 0;
    std::uint64_t offset = 0;  // absolute offset of bytes[0]
    std::vector<std::uint8_t> bytes;  // at most kMaxOutputChunk
    friend bool operator==(const Output&, const Output&) = default;
  };
  /// A clipboard text that a program in the terminal set: `clipboard_data` event.
  struct Clipboard {
    std::string target;
    std::string text;
    friend bool operator==(const Clipboard&, const Clipboard&) = default;
  };
  /// The session list: `terminals_snapshot` event with target id "host".
  struct Metadata {
    std::vector<proto::records::RemoteTerminalSummary> sessions;
    friend bool operator==(const Metadata&, const Metadata&) = default;
  };
  /// An attached terminal's process ended: `terminal_exited` event with target id "host".
  struct Exited {
    std::string term_id;
    std::uint16_t term_num = 0;
    std::optional<std::int32_t> exit_code;
    std::string reason;
    friend bool operator==(const Exited&, const Exited&) = default;
  };

  /// The data packet's limit: one Output event never carries more.
  static constexpr std::size_t kMaxOutputChunk = 32768;

  std::variant<Output, Clipboard, Metadata, Exited> value;
};

/// The sending end of a connection's unbounded event queue. `push` may be called from any
/// thread and must not block; it answers false once the receiving side is gone.
class PtyEventSink {
 public:
  virtual ~PtyEventSink() = default;
  virtual bool push(PtyOutboundEvent event) = 0;
};

using PtyEventSender = std::shared_ptr<PtyEventSink>;

/// A sink over any queue type with `bool push(PtyOutboundEvent)` (such as a connection's
/// wake queue), holding the queue alive as long as the sink lives.
template <class Queue>
class QueueEventSink final : public PtyEventSink {
 public:
  explicit QueueEventSink(std::shared_ptr<Queue> queue) : queue_(std::move(queue)) {}
  bool push(PtyOutboundEvent event) override { return queue_->push(std::move(event)); }

 private:
  std::shared_ptr<Queue> queue_;
};

}  // namespace tavo::remote::pty
