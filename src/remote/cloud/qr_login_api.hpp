#pragma once
// The cloud's side of a QR sign-in: the desktop creates a code and polls its status with
// the secret only the create reply gave it; the phone, signed in, notifies the scan and
// confirms. `qr_id` in a path and the secret in the query are percent-encoded; error
// texts show URLs with query values hidden.

#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/result.hpp"
#include "json/raw_json.hpp"
#include "proto/cloud/sign_in_records.hpp"
#include "remote/cloud/cloud_client.hpp"

namespace tavo::remote::cloud {

/// POST "/v1/auth/qr/create", resilient, no token. Errors: "QR create failed: ",
/// "qr_create_<status>: <message>", "invalid QR create JSON: ".
boost::asio::awaitable<Result<proto::cloud::CloudQrCreateResponse>> qr_create(
    const CloudClient& cloud, const proto::cloud::CloudQrCreateRequest& request);

/// GET "/v1/auth/qr/{qr_id}/status?secret={secret}", resilient, no token. Errors:
/// "QR status failed: ", the error reply's text alone, "invalid QR status JSON: ".
boost::asio::awaitable<Result<proto::cloud::CloudQrStatusResponse>> qr_status(const CloudClient& cloud,
                                                                             std::string_view qr_id,
                                                                             std::string_view secret);

/// Bearer POST "/v1/auth/qr/{qr_id}/scan" without a body, once on the general client;
/// the reply is any one JSON value. Errors: "QR scan notify failed: ",
/// "qr_scan_<status>: <message>", the decode text alone.
boost::asio::awaitable<Result<json::RawJson>> qr_scan(const CloudClient& cloud, std::string_view qr_id,
                                                     std::string_view access_token);

/// Bearer JSON POST "/v1/auth/qr/{qr_id}/confirm", once on the general client; the reply
/// is not read. Errors: "QR confirm failed: ", "qr_confirm_<status>: <message>".
boost::asio::awaitable<Result<void>> qr_confirm(const CloudClient& cloud, std::string_view qr_id,
                                               std::string_view access_token,
                                               const proto::cloud::CloudQrConfirmRequest& request);

}  // namespace tavo::remote::cloud
