#pragma once
// Signing another device of the account out through the cloud.

#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/result.hpp"

namespace tavo::remote::cloud {

class CloudClient;

/// POST {base}/v1/mesh/devices/{percent-encoded device id}/signout with the bearer token
/// and {"caller_platform":...}, once, on the client's general HTTP client (no retry on the
/// direct one). Any 2xx is success; the body is not read. Errors: "remote device signout
/// failed: {transport error}" (URLs redacted), else the text of extract_err_message.
boost::asio::awaitable<Result<void>> sign_out_remote_device(const CloudClient& client, std::string_view access_token,
                                                            std::string_view caller_platform,
                                                            std::string_view target_device_id);

}  // namespace tavo::remote::cloud
