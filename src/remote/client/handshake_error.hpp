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

}  // namespace tavo::remote::client
