#include "remote/mcp_core/args.hpp"

#include <algorithm>
#include <cmath>

#include <boost/json/object.hpp>

#include "base/utf8.hpp"
#include "remote/client/port_forward.hpp"
#include "remote/mcp_core/json_text.hpp"

namespace tavo::remote::mcp_core {
namespace {

std::string quoted(std::string_view key) { return "'" + std::string(key) + "'"; }

}  // namespace

McpResult<double> required_f64(const boost::json::value& arguments, std::string_view key) {
  const auto* v = object_member(arguments, key);
  if (v && v->is_number()) {
    const double d = v->to_number<double>();
    if (std::isfinite(d)) return d;
  }
  return std::unexpected(invalid_argument("missing or non-finite numeric argument " + quoted(key)));
}

McpResult<std::string_view> required_str(const boost::json::value& arguments, std::string_view key) {
  const auto* v = object_member(arguments, key);
  if (v && v->is_string() && !v->get_string().empty()) return std::string_view(v->get_string());
  return std::unexpected(invalid_argument("missing or empty required string argument " + quoted(key)));
}

std::optional<std::uint64_t> optional_u64(const boost::json::value& arguments, std::string_view key) {
  const auto* v = object_member(arguments, key);
  if (!v) return std::nullopt;
  if (v->is_uint64()) return v->get_uint64();
  if (v->is_int64() && v->get_int64() >= 0) return static_cast<std::uint64_t>(v->get_int64());
  return std::nullopt;
}

std::optional<std::string> optional_trimmed_str(const boost::json::value& arguments, std::string_view key) {
  const auto* v = object_member(arguments, key);
  if (!v || !v->is_string()) return std::nullopt;
  const std::string_view t = trim_white_space(v->get_string());
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

McpResult<std::vector<std::string>> parse_optional_string_vec(const boost::json::value& arguments,
                                                              std::string_view key) {
  const auto* v = object_member(arguments, key);
  std::vector<std::string> out;
  if (!v || v->is_null()) return out;
  if (!v->is_array()) return std::unexpected(invalid_argument(quoted(key) + " must be an array of strings"));
  for (const auto& item : v->get_array()) {
    if (!item.is_string()) return std::unexpected(invalid_argument("all elements of " + quoted(key) + " must be strings"));
    out.emplace_back(item.get_string());
  }
  return out;
}

McpResult<std::map<std::string, std::string>> parse_optional_env_map(const boost::json::value& arguments,
                                                                     std::string_view key) {
  const auto* v = object_member(arguments, key);
  std::map<std::string, std::string> out;
  if (!v || v->is_null()) return out;
  if (!v->is_object()) {
    return std::unexpected(invalid_argument(quoted(key) + " must be a JSON object mapping env var names to string values"));
  }
  std::vector<const boost::json::key_value_pair*> members;
  for (const auto& m : v->get_object()) members.push_back(&m);
  std::ranges::sort(members, {}, [](const auto* m) { return std::string_view(m->key()); });
  for (const auto* m : members) {
    const std::string_view given = m->key();
    const std::string_view name = trim_white_space(given);
    if (name.empty() || name.find('=') != std::string_view::npos || name.find('\0') != std::string_view::npos) {
      return std::unexpected(invalid_argument("invalid environment variable name '" + std::string(given) + "'"));
    }
    const auto& value = m->value();
    std::string text;
    if (value.is_string()) {
      text = value.get_string();
    } else if (value.is_bool() || value.is_number()) {
      text = compact_json(value);
    } else {
      return std::unexpected(invalid_argument("env['" + std::string(given) + "'] must be a string"));
    }
    out.insert_or_assign(std::string(name), std::move(text));
  }
  return out;
}

Result<std::string> normalize_loopback_bind_ip(std::string_view text) {
  const auto read = client::read_loopback_bind_ip(text);
  if (read) return read->to_string();
  constexpr std::string_view kExpected = "expected loopback IP such as 127.0.0.1 or ::1";
  switch (read.error().kind) {
    case client::BindIpRefusal::Kind::control_character: {
      // Named, not echoed: the text is the agent's, and the character would reach the log.
      const ControlCharacter& c = read.error().control;
      return fail("invalid bind_ip: it holds the control character " + c.name() + " at byte " +
                  std::to_string(c.offset) + "; " + std::string(kExpected));
    }
    case client::BindIpRefusal::Kind::not_an_address:
      return fail("invalid bind_ip '" + std::string(text) + "'; " + std::string(kExpected));
    case client::BindIpRefusal::Kind::not_loopback:
      break;
  }
  return fail("non-loopback bind_ip '" + std::string(text) +
              "' is forbidden; bind_ip must be a loopback address (127.0.0.1 or ::1)");
}

}  // namespace tavo::remote::mcp_core
