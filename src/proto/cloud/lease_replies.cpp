/*
 * Defines the two readers that the header declares for the lease replies.
 */
#include "proto/cloud/lease_replies.hpp"

#include "json/read_record.hpp"

namespace tavo::json {
TAVO_DEFINE_RECORD_READER(proto::cloud::CloudPolicyRefreshResponse)
TAVO_DEFINE_RECORD_READER(proto::cloud::CloudDeviceEnrollCreateResponse)
}  // namespace tavo::json
