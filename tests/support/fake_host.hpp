#pragma once
// A scripted host for the controller's tests: a WebSocket listener on 127.0.0.1 (port 0)
// that speaks the remote protocol's framing and end-to-end records with the system's own
// transport and crypto code, driven step by step by a test. It records every frame the
// controller sends, so tests can check what went over the wire.
//
// Every wait is bounded (kStepLimit), so a script whose peer misbehaves fails instead of
// hanging.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/result.hpp"
#include "proto/messages/event.hpp"
#include "proto/messages/request.hpp"
#include "remote/e2ee/handshake.hpp"
#include "remote/e2ee/identity.hpp"
#include "remote/ws/connection.hpp"

namespace tavo::test {

namespace asio = boost::asio;
namespace ws = remote::ws;
namespace net = remote::net;
namespace e2ee = remote::e2ee;

inline constexpr std::chrono::seconds kStepLimit{10};

/// One frame the controller sent, as the host's parser delivered it.
struct RecordedFrame {
  ws::WsFrameKind kind;
  std::string payload;

  std::span<const std::uint8_t> bytes() const {
    return {reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size()};
  }
};

/// One opened record.
struct FakeRecord {
  std::uint8_t kind = 0;
  std::string plain;
};

class FakeHostConn {
 public:
  FakeHostConn(net::WsStream stream, std::string path, std::vector<std::uint8_t> leftover);
  FakeHostConn(FakeHostConn&&) noexcept;
  ~FakeHostConn();

  /// The path the controller asked for in its upgrade request.
  const std::string& path() const { return path_; }
  /// Every frame received so far, in order.
  const std::vector<RecordedFrame>& received() const { return received_; }
  const e2ee::TranscriptId& transcript() const { return keys_->transcript_id; }

  /// Whether pings the controller sends are answered while the script reads (default on).
  void set_answer_pings(bool on) { answer_pings_ = on; }

  /// The next frame (pings answered as configured), within `limit`.
  asio::awaitable<Result<ws::WsFrame>> recv_frame(std::chrono::milliseconds limit = kStepLimit);
  /// Reads the controller's init frame and answers it.
  asio::awaitable<Result<void>> accept_e2ee();
  /// The next sealed record (control frames skipped; a text or close frame is an error).
  asio::awaitable<Result<FakeRecord>> recv_record(std::chrono::milliseconds limit = kStepLimit);
  /// The next JSON record (binary records skipped).
  asio::awaitable<Result<std::string>> recv_json(std::chrono::milliseconds limit = kStepLimit);
  /// The next request, read by the host's request reader, and its "req_id".
  asio::awaitable<Result<std::pair<proto::messages::TrpRpcRequest, std::optional<std::uint64_t>>>>
  recv_request(std::chrono::milliseconds limit = kStepLimit);

  asio::awaitable<Result<void>> send_json(std::string_view json);
  asio::awaitable<Result<void>> send_event(const proto::messages::TrpRpcMessage& event,
                                           std::optional<std::uint64_t> req_id = std::nullopt);
  asio::awaitable<Result<void>> send_packet(std::span<const std::uint8_t> packet);
  asio::awaitable<Result<void>> send_record(std::uint8_t kind, std::span<const std::uint8_t> plain);
  asio::awaitable<Result<void>> send_frame(std::uint8_t opcode, std::span<const std::uint8_t> payload);
  asio::awaitable<Result<void>> send_raw(std::span<const std::uint8_t> bytes);
  /// A Close frame, then the end of the write side.
  asio::awaitable<Result<void>> send_close();
  /// Ends the write side without a Close frame (the controller reads the end of stream).
  asio::awaitable<Result<void>> end_stream();
  /// Drops the connection at once (TCP reset).
  void drop();
  /// Holds the socket's receive buffer at `bytes`: a peer that writes while the host does
  /// not read is then soon stuck.
  void shrink_receive_buffer(int bytes);
  /// Waits until the kernel has sent every byte written so far (its send queue is empty),
  /// within `limit`; false when it has not.
  asio::awaitable<bool> wait_sent(std::chrono::milliseconds limit = kStepLimit);

  /// Waits, reading nothing, until the controller has closed or reset the connection,
  /// within `limit`; false when it has not.
  asio::awaitable<bool> wait_peer_gone(std::chrono::milliseconds limit = kStepLimit);

  /// Reads until the controller's Close frame (true) or the end of the stream (false).
  asio::awaitable<Result<bool>> wait_end(std::chrono::milliseconds limit = kStepLimit);

  /// A welcome for this connection, signed by `identity` over the transcript.
  proto::messages::evt::Welcome welcome(std::string host_id,
                                        const e2ee::HostIdentityKeypair& identity) const;

 private:
  std::unique_ptr<ws::WsConnection> conn_;
  std::string path_;
  std::vector<RecordedFrame> received_;
  std::optional<e2ee::E2eeSessionKeys> keys_;
  bool answer_pings_ = true;
};

class FakeHost {
 public:
  /// Listens on 127.0.0.1 with an ephemeral port. `ex` should be a strand.
  explicit FakeHost(asio::any_io_executor ex);
  ~FakeHost();

  std::uint16_t port() const;
  /// "127.0.0.1:<port>".
  std::string address() const;
  /// The next controller connection, upgraded.
  asio::awaitable<Result<FakeHostConn>> accept(std::chrono::milliseconds limit = kStepLimit);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

/// A host identity made for one test.
e2ee::HostIdentityKeypair fresh_host_identity();

}  // namespace tavo::test
