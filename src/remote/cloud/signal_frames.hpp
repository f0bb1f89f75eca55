#pragma once
// The device's reader of the signalling socket: the bytes the socket delivered, in reads of
// any size, become messages, pings and the cloud's close. A frame is at most 4 MiB and the
// bytes not yet taken at most 8 MiB; more, or broken framing, ends the session (the reader
// answers an error and is not used again). Text that does not read as a message is handed
// on as such, to be counted and dropped.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>

#include "base/result.hpp"
#include "proto/cloud/signal_envelope.hpp"
#include "remote/ws/frame.hpp"
#include "remote/ws/read_buffer.hpp"

namespace tavo::remote::cloud {

inline constexpr std::size_t kMaxSignalFrame = 4 * 1024 * 1024;
inline constexpr std::size_t kMaxSignalPending = 8 * 1024 * 1024;

struct SignalUndecodable {
  std::string error;
};
struct SignalPing {
  std::string payload;
};
struct SignalClose {};
using SignalEvent = std::variant<proto::cloud::SignalEnvelope, SignalUndecodable, SignalPing, SignalClose>;

class SignalFrameReader {
 public:
  /// Appends bytes read from the socket. An error once more than 8 MiB wait to be taken.
  Result<void> feed(std::span<const std::uint8_t> bytes);
  /// The next event; none until more bytes come. Errors: broken framing, a frame over the
  /// bound (the session ends). Binary frames and pongs are skipped.
  Result<std::optional<SignalEvent>> next();

 private:
  ws::WsReadBuffer pending_;
  ws::WsFragmentState frames_;
};

}  // namespace tavo::remote::cloud
