#pragma once
// The host's `error` events on the connect road, as the texts callers see.

#include <string>
#include <string_view>

namespace tavo::remote::client {

/// Both parts trimmed; the message alone when the code is empty, is "unauthorized", or
/// already occurs in the message; otherwise "code: message".
std::string format_handshake_rpc_error(std::string_view code, std::string_view message);

/// Whether an `error` answer to hello says the credential was missing or wrong (cached
/// reconnect tickets for the host are then dropped).
bool is_credential_refusal(std::string_view code, std::string_view message);

/// The refusal of a host that stated another id than the one the caller expected.
std::string host_id_mismatch_error(std::string_view expected, std::string_view stated);
/// Whether an error is that refusal: callers dialling several candidates take it as
/// "another device answers here", not as a verdict on the device they look for.
bool is_host_id_mismatch_error(std::string_view error);

}  // namespace tavo::remote::client
