#include "proto/cloud/sign_in_records.hpp"

#include "json/read_record.hpp"

namespace tavo::json {
TAVO_DEFINE_RECORD_READER(proto::cloud::CloudQrCreateResponse)
TAVO_DEFINE_RECORD_READER(proto::cloud::CloudQrStatusResponse)
TAVO_DEFINE_RECORD_READER(proto::cloud::CloudAppSsoStartResponse)
TAVO_DEFINE_RECORD_READER(proto::cloud::CloudAppSsoPollResponse)
TAVO_DEFINE_RECORD_READER(proto::cloud::CloudDeviceEnrollCreateResponse)
TAVO_DEFINE_RECORD_READER(proto::cloud::CloudDeviceEnrollRedeemResponse)
}  // namespace tavo::json
