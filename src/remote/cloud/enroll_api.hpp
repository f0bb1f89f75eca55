#pragma once
// The enrolment token a signed-in user hands to another device so that it joins the
// account: one bearer JSON POST through `send_resilient`.

#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/result.hpp"
#include "proto/cloud/sign_in_records.hpp"
#include "remote/cloud/cloud_client.hpp"

namespace tavo::remote::cloud {

/// POST "/v1/mesh/devices/enroll-token" with `request`. Errors: "create enroll token
/// failed: ", "invalid enroll token JSON: ", the error reply's text. The client must
/// outlive the await.
boost::asio::awaitable<Result<proto::cloud::CloudDeviceEnrollCreateResponse>> create_device_enroll_token(
    const CloudClient& cloud, std::string_view access_token, const proto::cloud::CloudDeviceEnrollCreateRequest& request);

}  // namespace tavo::remote::cloud
