#pragma once
// How a failure text becomes an `error` reply: backend failures read "CODE: human text";
// the code travels as the reply's code when it looks like one, else the request's own
// default code; the message is always the whole text.

#include <string>
#include <string_view>

#include "proto/messages/event.hpp"

namespace tavo::remote::server {

/// The upper-case code before the first ':' of the trimmed text (3 to 48 characters of
/// A-Z, 0-9 and '_', starting with a letter; surrounding blanks ignored), else `default_code`.
std::string extract_error_code_or_default(std::string_view text, std::string_view default_code);

/// `error` {code, message} with the code taken from `text` by the rule above.
proto::messages::TrpRpcMessage coded_error(std::string_view text, std::string_view default_code);

}  // namespace tavo::remote::server
