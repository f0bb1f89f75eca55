#pragma once
// The error of the protocol library: a kind and a detail text. Packet decoders fail with
// `InvalidWirePacket`; the session layers use the other kinds.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace tavo::proto::records {

class TrpError {
 public:
  enum class Kind : std::uint8_t {
    InvalidWirePacket,  // a binary packet that does not decode
    Protocol,           // a violation of the protocol
    Unauthorized,       // a peer that is not authorised, or whose security PIN is invalid
  };

  TrpError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}

  static TrpError invalid_wire_packet(std::string detail) {
    return {Kind::InvalidWirePacket, std::move(detail)};
  }
  static TrpError protocol(std::string detail) { return {Kind::Protocol, std::move(detail)}; }
  static TrpError unauthorized(std::string detail) {
    return {Kind::Unauthorized, std::move(detail)};
  }

  Kind kind() const { return kind_; }
  const std::string& detail() const { return detail_; }

  /// The kind's fixed prefix followed by the detail ("invalid TRP wire packet: ...").
  std::string text() const;

  friend bool operator==(const TrpError&, const TrpError&) = default;

 private:
  Kind kind_;
  std::string detail_;
};

/// The display prefix of a kind, its closing blank included.
std::string_view trp_error_prefix(TrpError::Kind kind);

}  // namespace tavo::proto::records
