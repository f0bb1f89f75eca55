#pragma once
// Typed reads of a tool call's arguments. Every reader refuses a missing or mistyped
// argument with INVALID_ARGUMENT and a message that names it between single quotes. An
// arguments value that is not an object has no members.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "base/result.hpp"
#include "remote/mcp_core/error.hpp"

namespace tavo::remote::mcp_core {

/// A finite JSON number (integers converted to the nearest double).
McpResult<double> required_f64(const boost::json::value& arguments, std::string_view key);

/// A string of at least one character, untrimmed; a view into `arguments`.
McpResult<std::string_view> required_str(const boost::json::value& arguments, std::string_view key);

/// An optional unsigned integer: a JSON integer that is not negative (written without
/// fraction or exponent); anything else counts as absent.
std::optional<std::uint64_t> optional_u64(const boost::json::value& arguments, std::string_view key);

/// An optional string, trimmed; missing, not a string or blank counts as absent.
std::optional<std::string> optional_trimmed_str(const boost::json::value& arguments, std::string_view key);

/// Missing or null: empty; an array of strings: those strings in order.
McpResult<std::vector<std::string>> parse_optional_string_vec(const boost::json::value& arguments,
                                                              std::string_view key);

/// Missing or null: empty; an object: its members in key order, names trimmed (no empty
/// name, "=" or NUL), values strings, or booleans and numbers in their JSON text form.
McpResult<std::map<std::string, std::string>> parse_optional_env_map(const boost::json::value& arguments,
                                                                     std::string_view key);

/// The local listening address of a tunnel, read by the client's one reader of a forward's
/// bind address (client::read_loopback_bind_ip), in its standard form ("127.0.0.1" for
/// blank and "localhost"). Errors are plain texts in the tool's words: "invalid bind_ip:
/// it holds the control character U+XXXX at byte N; ...", "invalid bind_ip '...'; ...",
/// "non-loopback bind_ip '...' is forbidden; ...".
Result<std::string> normalize_loopback_bind_ip(std::string_view text);

}  // namespace tavo::remote::mcp_core
