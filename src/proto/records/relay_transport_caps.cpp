#include "proto/records/relay_transport_caps.hpp"

#include "json/read_record.hpp"

namespace tavo::proto::records {

Result<RelayTransportCapabilities> read_relay_transport_capabilities(std::string_view text) {
  return json::read_json<RelayTransportCapabilities>(text);
}

}  // namespace tavo::proto::records
