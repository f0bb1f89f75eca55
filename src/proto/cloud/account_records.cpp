#include "proto/cloud/account_records.hpp"

#include "json/read_record.hpp"

namespace tavo::json {
TAVO_DEFINE_RECORD_READER(proto::cloud::CloudLoginResponse)
TAVO_DEFINE_RECORD_READER(proto::cloud::CloudUserProfileResponse)
TAVO_DEFINE_RECORD_READER(proto::cloud::CloudForgotPasswordResponse)
TAVO_DEFINE_RECORD_READER(proto::cloud::CloudPolicyRefreshResponse)
TAVO_DEFINE_RECORD_READER(proto::cloud::WhoAmIBody)
}  // namespace tavo::json
