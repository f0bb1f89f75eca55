#include "proto/records/trp_error.hpp"

namespace tavo::proto::records {

std::string_view trp_error_prefix(TrpError::Kind kind) {
  switch (kind) {
    case TrpError::Kind::InvalidWirePacket: return "invalid TRP wire packet: ";
    case TrpError::Kind::Protocol: return "TRP protocol error: ";
    case TrpError::Kind::Unauthorized: return "unauthorized or invalid security PIN: ";
  }
  return "TRP error: ";
}

std::string TrpError::text() const {
  std::string out(trp_error_prefix(kind_));
  out += detail_;
  return out;
}

}  // namespace tavo::proto::records
