#include "remote/mcp_core/tool_args.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include <boost/json/value.hpp>

#include "base/utf8.hpp"
#include "remote/mcp_core/args.hpp"
#include "remote/mcp_core/json_text.hpp"

namespace tavo::remote::mcp_core {
namespace {

std::string_view kind_word(McpArgKind kind) {
  switch (kind) {
    case McpArgKind::text: return "text";
    case McpArgKind::integer: return "integer";
    case McpArgKind::number: return "number";
    case McpArgKind::boolean: return "boolean";
    case McpArgKind::texts: return "texts";
    case McpArgKind::text_map: return "text map";
    case McpArgKind::object: return "object";
    case McpArgKind::objects: return "objects";
  }
  return "?";
}

[[noreturn]] void stop_misread(std::string_view tool, std::string_view key, std::string_view what) {
  std::fprintf(stderr, "tool %.*s read the argument '%.*s' %.*s\n", static_cast<int>(tool.size()), tool.data(),
               static_cast<int>(key.size()), key.data(), static_cast<int>(what.size()), what.data());
  std::fflush(stderr);
  std::abort();
}

}  // namespace

McpArgs::McpArgs(std::string_view tool, std::span<const McpArg> table, const boost::json::value& arguments)
    : tool_(tool), table_(table), arguments_(arguments) {}

const McpArg& McpArgs::row(std::string_view key) const {
  const auto found = std::ranges::find(table_, key, &McpArg::key);
  if (found == table_.end()) stop_misread(tool_, key, "that its table does not declare");
  return *found;
}

const boost::json::value* McpArgs::find(std::string_view key, McpArgKind kind) const {
  if (const McpArg& declared = row(key); declared.kind != kind) {
    stop_misread(
        tool_, key,
        "as " + std::string(kind_word(kind)) + " while its table declares " + std::string(kind_word(declared.kind)));
  }
  return object_member(arguments_, key);
}

bool McpArgs::given(std::string_view key) const {
  (void)row(key);
  return object_member(arguments_, key) != nullptr;
}

std::string_view McpArgs::preferred(std::string_view key, std::string_view alias) const {
  (void)row(alias);
  return given(key) ? key : alias;
}

std::optional<std::string_view> McpArgs::text(std::string_view key) const {
  const auto* v = find(key, McpArgKind::text);
  if (!v || !v->is_string()) return std::nullopt;
  return std::string_view(v->get_string());
}

std::optional<std::string> McpArgs::trimmed(std::string_view key) const {
  (void)find(key, McpArgKind::text);
  return optional_trimmed_str(arguments_, key);
}

std::optional<std::uint64_t> McpArgs::whole(std::string_view key) const {
  (void)find(key, McpArgKind::integer);
  return optional_u64(arguments_, key);
}

std::optional<bool> McpArgs::flag(std::string_view key) const {
  const auto* v = find(key, McpArgKind::boolean);
  if (!v || !v->is_bool()) return std::nullopt;
  return v->get_bool();
}

std::optional<double> McpArgs::number(std::string_view key) const {
  const auto* v = find(key, McpArgKind::number);
  if (!v || !v->is_number()) return std::nullopt;
  return v->to_number<double>();
}

McpResult<std::string_view> McpArgs::required_text(std::string_view key) const {
  (void)find(key, McpArgKind::text);
  return required_str(arguments_, key);
}

McpResult<double> McpArgs::required_number(std::string_view key) const {
  (void)find(key, McpArgKind::number);
  return required_f64(arguments_, key);
}

McpResult<std::vector<std::string>> McpArgs::texts(std::string_view key) const {
  (void)find(key, McpArgKind::texts);
  return parse_optional_string_vec(arguments_, key);
}

McpResult<std::map<std::string, std::string>> McpArgs::text_map(std::string_view key) const {
  (void)find(key, McpArgKind::text_map);
  return parse_optional_env_map(arguments_, key);
}

const boost::json::value* McpArgs::member(std::string_view key) const {
  const McpArg& declared = row(key);
  if (declared.kind != McpArgKind::object && declared.kind != McpArgKind::objects) {
    stop_misread(tool_, key, "as object while its table declares " + std::string(kind_word(declared.kind)));
  }
  return object_member(arguments_, key);
}

McpArgs McpArgs::within(std::string_view key, const boost::json::value& value) const {
  (void)member(key);
  return McpArgs(tool_, row(key).fields, value);
}

}  // namespace tavo::remote::mcp_core
