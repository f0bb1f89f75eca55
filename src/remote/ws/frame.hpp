#pragma once
// WebSocket framing (RFC 6455, no extensions, no subprotocol). Writing is stateless: every
// frame is final. Reading is a pure function of the caller's receive buffer and a small
// per-connection fragment state; fragmented messages and control frames between their
// fragments are accepted, masked and unmasked frames alike. Size limits come from the
// caller, so a connection that has not authenticated yet can be held to a small one.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>
#include <string>
#include <string_view>

#include "base/byte_buffer.hpp"
#include "remote/net/io_error.hpp"
#include "remote/ws/read_buffer.hpp"

namespace tavo::remote::ws {

namespace opcode {
inline constexpr std::uint8_t continuation = 0;
inline constexpr std::uint8_t text = 1;
inline constexpr std::uint8_t binary = 2;
inline constexpr std::uint8_t close = 8;
inline constexpr std::uint8_t ping = 9;
inline constexpr std::uint8_t pong = 10;
}  // namespace opcode

enum class WsFrameKind : std::uint8_t { text, binary, ping, pong, close };

/// One complete message (text or binary) or control frame. `payload` owns the bytes: the
/// checked UTF-8 of a text message, the data of a binary message, the application data
/// of a ping or pong (at most 125 bytes). A close carries no payload: the peer's code and
/// reason are dropped.
struct WsFrame {
  WsFrameKind kind = WsFrameKind::binary;
  std::string payload;

  std::span<const std::uint8_t> bytes() const {
    return {reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size()};
  }
  friend bool operator==(const WsFrame&, const WsFrame&) = default;
};

/// Size limits of the reader. The defaults are the protocol's 32 MiB per frame and per
/// reassembled message; a caller may lower them (never needed to raise them).
struct WsLimits {
  static constexpr std::size_t kProtocolMax = 33'554'432;
  std::size_t max_frame = kProtocolMax;    // payload of one frame
  std::size_t max_message = kProtocolMax;  // reassembled fragmented message
  /// A server that holds its clients to the rule that every client frame is masked:
  /// an unmasked frame is the error kUnmaskedFrame, left in the buffer.
  bool masked_only = false;
};

inline constexpr std::string_view kUnmaskedFrame = "unmasked WebSocket client frame";

/// The reassembly state of one connection's reader. New: no message open.
struct WsFragmentState {
  std::uint8_t opcode = 0;             // text or binary, of the open message
  std::optional<std::string> pending;  // payloads received so far, when a message is open
  /// Storage the reader gave back (see kWsSpareMin): the next final binary frame that
  /// fits it and is at least that large takes it over instead of faulting in fresh pages;
  /// a smaller one ends the run of large frames, and the storage is let go.
  std::string spare;
};

/// A binary frame at least this large (a file chunk) may take over the state's spare.
inline constexpr std::size_t kWsSpareMin = 262'144;

/// Parser answer: a frame, nothing (the buffer does not hold a whole frame or message
/// yet: read more), or an error of kind invalid_data (the connection is unusable).
using WsParse = net::IoResult<std::optional<WsFrame>>;

/// The parser over bytes the caller keeps: the answer, and how many bytes at the front of
/// `bytes` it used up (frames returned or moved into `state`). For zero-copy readers.
struct WsPop {
  WsParse parse;
  std::size_t consumed = 0;
};
WsPop pop_ws_frame_from(std::span<const std::uint8_t> bytes, WsFragmentState& state,
                        const WsLimits& limits = {});

/// Takes the next frame or message from the front of `buffer` and consumes its bytes;
/// fragments of an unfinished message move into `state`. Errors about a frame's header
/// (reserved bits, control frame form, length over the limit) leave that frame in the
/// buffer; the others come after it was consumed.
WsParse try_pop_ws_frame_stateful(WsReadBuffer& buffer, WsFragmentState& state,
                                  const WsLimits& limits = {});

/// The same with a fresh state. A fragmented message is returned only once all of it is
/// in the buffer; until then nothing is consumed, so no fragment is lost.
WsParse try_pop_ws_frame(WsReadBuffer& buffer, const WsLimits& limits = {});

/// Where the whole final binary frame at the front of `bytes` lies, for readers that use
/// its payload where it is: the payload's offset and length, the masking key, and the
/// bytes the frame spans. Nothing when the front holds anything else, is not whole yet,
/// or a message is open in `state`, and for a header the parser refuses (the stateful
/// parser then answers as usual).
struct WsBinaryAt {
  std::size_t offset = 0;
  std::size_t length = 0;
  std::size_t total = 0;
  std::optional<std::array<std::uint8_t, 4>> mask_key;
};
std::optional<WsBinaryAt> find_whole_binary_frame(std::span<const std::uint8_t> bytes, const WsFragmentState& state,
                                                  const WsLimits& limits = {});

/// How many bytes the frame at the front of `bytes` spans (header, masking key, payload) once
/// its header has arrived, whole frame or not; nothing before that, or for a header the
/// parser refuses. A reader makes room for a large frame at once with it.
std::optional<std::size_t> ws_frame_span_at_front(std::span<const std::uint8_t> bytes, const WsLimits& limits = {});

/// A finished data message as a frame: text (after the UTF-8 check) or binary; any other
/// opcode is the unsupported-opcode error.
net::IoResult<WsFrame> decode_completed_data_frame(std::uint8_t opcode, std::string payload);

// ---- writing -------------------------------------------------------------------------

/// The largest frame header: 2 + 8 length bytes + 4 masking key bytes.
inline constexpr std::size_t kMaxWsHeader = 14;
/// Unmasked payloads up to this size are copied behind their header and leave in one
/// write; larger ones are written from the caller's buffer without a copy.
inline constexpr std::size_t kWsSingleWriteMax = 262'144;

/// The length of a frame's header: 2, plus 2 or 8 length bytes past 125 or 65,535 bytes of
/// payload, plus 4 when masked.
constexpr std::size_t ws_frame_header_size(std::uint64_t payload_len, bool masked) {
  return 2 + (payload_len > 65'535 ? 8 : payload_len > 125 ? 2 : 0) + (masked ? 4 : 0);
}

/// Writes the header of a final frame into `out` and returns its length (2 to 14): the
/// shortest length form, the mask bit and `mask_key` when given.
std::size_t encode_ws_frame_header(std::uint8_t opcode, std::uint64_t payload_len,
                                   const std::optional<std::array<std::uint8_t, 4>>& mask_key,
                                   std::span<std::uint8_t, kMaxWsHeader> out);

/// One whole final frame (header and payload, masked with `mask_key` when given).
std::string encode_ws_frame(std::uint8_t opcode, std::span<const std::uint8_t> payload,
                            const std::optional<std::array<std::uint8_t, 4>>& mask_key);
/// The same into `out` (replacing its contents, reusing its storage).
void encode_ws_frame_into(std::string& out, std::uint8_t opcode,
                          std::span<const std::uint8_t> payload,
                          const std::optional<std::array<std::uint8_t, 4>>& mask_key);

/// The same appended to `out`: several frames then leave in one write.
void append_ws_frame(std::vector<std::uint8_t>& out, std::uint8_t opcode, std::span<const std::uint8_t> payload,
                     const std::optional<std::array<std::uint8_t, 4>>& mask_key);

/// Whole final frames gathered for one write, in storage kept from one write to the next:
/// once it has grown, adding a frame does not allocate, and growing never clears memory. A payload can be
/// produced straight into its place (a record sealed there), so it is not copied again.
class WsFrameBatch {
 public:
  /// Appends the header of a frame of `payload_len` bytes and returns the room for its
  /// payload, valid until the next change of the batch. The caller fills it, masking it in
  /// place with the same `mask_key` when one is given.
  std::span<std::uint8_t> add_frame(std::uint8_t opcode, std::size_t payload_len,
                                    const std::optional<std::array<std::uint8_t, 4>>& mask_key);
  /// Appends a frame with a copy of `payload`, masked with `mask_key` when given.
  void add_frame(std::uint8_t opcode, std::span<const std::uint8_t> payload,
                 const std::optional<std::array<std::uint8_t, 4>>& mask_key);
  /// Drops everything after the first `n` bytes (a frame whose payload could not be made).
  void truncate(std::size_t n) { used_ = std::min(used_, n); }

  std::span<const std::uint8_t> bytes() const { return std::span(storage_).first(used_); }
  std::size_t size() const { return used_; }
  bool empty() const { return used_ == 0; }
  /// Empties the batch; storage above `keep` bytes is given back.
  void clear(std::size_t keep);

 private:
  ByteBuffer storage_;
  std::size_t used_ = 0;
};

/// dst[i] = src[i] XOR key[(i + phase) % 4] for n bytes, a machine word at a time.
/// `dst` may equal `src`.
void ws_mask_copy(std::uint8_t* dst, const std::uint8_t* src, std::size_t n,
                  std::array<std::uint8_t, 4> key, std::size_t phase = 0);

}  // namespace tavo::remote::ws
