#include "remote/mcp_core/catalogue.hpp"

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>

#include <boost/json/object.hpp>

#include "base/utf8.hpp"
#include "remote/mcp_core/tool.hpp"

namespace tavo::remote::mcp_core {
namespace {

using boost::json::array;
using boost::json::object;
using boost::json::value;

// ---- Input schemas, from the argument tables ---------------------------------------------

object property_schema(const McpArg& a);

object properties_of(std::span<const McpArg> table) {
  object o;
  for (const McpArg& a : table) {
    if (a.in_schema) o[a.key] = property_schema(a);
  }
  return o;
}

array required_of(std::span<const McpArg> table) {
  array a;
  for (const McpArg& r : table) {
    if (r.is_required) a.emplace_back(r.key);
  }
  return a;
}

std::string_view type_of(McpArgKind kind) {
  switch (kind) {
    case McpArgKind::text: return "string";
    case McpArgKind::integer: return "integer";
    case McpArgKind::number: return "number";
    case McpArgKind::boolean: return "boolean";
    case McpArgKind::texts:
    case McpArgKind::objects: return "array";
    case McpArgKind::text_map:
    case McpArgKind::object: break;
  }
  return "object";
}

// The schema of one object with fields of its own: no "additionalProperties" below the top.
object fields_schema(object o, std::span<const McpArg> fields) {
  o["properties"] = properties_of(fields);
  o["required"] = required_of(fields);
  return o;
}

object property_schema(const McpArg& a) {
  object o{{"type", type_of(a.kind)}};
  if (!a.description.empty()) o["description"] = a.description;
  if (!a.choices.empty()) {
    array names;
    for (const auto c : a.choices) names.emplace_back(c);
    o["enum"] = std::move(names);
  }
  switch (a.kind) {
    case McpArgKind::integer:
      if (a.min != kNoBound) o["minimum"] = a.min;
      if (a.max != kNoBound) o["maximum"] = a.max;
      break;
    case McpArgKind::texts: o["items"] = object{{"type", "string"}}; break;
    case McpArgKind::text_map: o["additionalProperties"] = object{{"type", "string"}}; break;
    case McpArgKind::object: return fields_schema(std::move(o), a.fields);
    case McpArgKind::objects:
      if (a.min != kNoBound) o["minItems"] = a.min;
      if (a.max != kNoBound) o["maxItems"] = a.max;
      o["items"] = fields_schema(object{{"type", "object"}}, a.fields);
      break;
    default: break;
  }
  return o;
}

// ---- Suggestions ---------------------------------------------------------------------

struct Alias {
  std::string_view alias;
  std::string_view tool;
};

constexpr Alias kAliases[] = {
    {"tavo_run", "tavo_exec_command"},         {"tavo_exec", "tavo_exec_command"},
    {"tavo_shell", "tavo_exec_command"},       {"tavo_run_command", "tavo_exec_command"},
    {"tavo_terminal_exec", "tavo_exec_command"}, {"tavo_snap", "tavo_screen_capture"},
    {"tavo_capture", "tavo_screen_capture"},   {"tavo_screenshot", "tavo_screen_capture"},
    {"tavo_screen_shot", "tavo_screen_capture"}, {"tavo_tap", "tavo_pointer_action"},
    {"tavo_drag", "tavo_pointer_action"},      {"tavo_click", "tavo_pointer_action"},
    {"tavo_mouse", "tavo_pointer_action"},     {"tavo_key", "tavo_keyboard_key"},
    {"tavo_hotkey", "tavo_keyboard_key"},      {"tavo_shortcut", "tavo_keyboard_key"},
    {"tavo_press_key", "tavo_keyboard_key"},   {"tavo_type", "tavo_keyboard_type"},
    {"tavo_type_text", "tavo_keyboard_type"},  {"tavo_paste", "tavo_paste_text"},
    {"tavo_state", "tavo_system_state"},       {"tavo_status", "tavo_system_state"},
    {"tavo_get_state", "tavo_system_state"},   {"tavo_get_status", "tavo_system_state"},
    {"tavo_host_state", "tavo_system_state"},  {"tavo_ls", "tavo_fs_list"},
    {"tavo_list_files", "tavo_fs_list"},       {"tavo_stat", "tavo_fs_stat"},
    {"tavo_mkdir", "tavo_fs_mkdir"},           {"tavo_rm", "tavo_fs_delete"},
    {"tavo_remove", "tavo_fs_delete"},         {"tavo_delete", "tavo_fs_delete"},
    {"tavo_delete_file", "tavo_fs_delete"},    {"tavo_tunnel", "tavo_tunnel_open"},
    {"tavo_forward", "tavo_tunnel_open"},      {"tavo_port_forward", "tavo_tunnel_open"},
    {"tavo_devices", "tavo_list_devices"},
};
static_assert(std::size(kAliases) == 37);

// The code points of valid UTF-8 text.
std::u32string code_points(std::string_view text) {
  std::u32string out;
  for (std::size_t i = 0; i < text.size();) {
    const auto b = static_cast<unsigned char>(text[i]);
    const std::size_t n = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    char32_t cp = n == 1 ? b : n == 2 ? (b & 0x1F) : n == 3 ? (b & 0x0F) : (b & 0x07);
    for (std::size_t k = 1; k < n && i + k < text.size(); ++k) cp = (cp << 6) | (text[i + k] & 0x3F);
    out.push_back(cp);
    i += n;
  }
  return out;
}

std::size_t levenshtein(const std::u32string& a, std::string_view b) {
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t above = row[j];
      const std::size_t substitute = diagonal + (a[i - 1] == static_cast<char32_t>(b[j - 1]) ? 0 : 1);
      row[j] = std::min({substitute, above + 1, row[j - 1] + 1});
      diagonal = above;
    }
  }
  return row[b.size()];
}

}  // namespace

const std::array<std::string_view, kMcpToolCount>& mcp_tool_names() {
  static const auto names = [] {
    std::array<std::string_view, kMcpToolCount> out{};
    const auto tools = mcp_tool_registry();
    for (std::size_t i = 0; i < kMcpToolCount && i < tools.size(); ++i) out[i] = tools[i]->name;
    return out;
  }();
  return names;
}

bool is_catalogue_tool(std::string_view name) { return find_mcp_tool(name) != nullptr; }

bool is_mutating_mcp_tool(std::string_view name) {
  const auto* t = find_mcp_tool(name);
  return t && t->classes.mutating;
}

bool should_audit_mcp_tool(std::string_view name) {
  const auto* t = find_mcp_tool(name);
  return t && t->classes.audited;
}

bool is_sensitive_or_mutating_mcp_tool(std::string_view name) {
  const auto* t = find_mcp_tool(name);
  return t && t->classes.sensitive;
}

bool is_read_only_mcp_tool(std::string_view name) {
  const auto* t = find_mcp_tool(name);
  return t && t->classes.only_reads;
}

value tool_def(std::string_view name, std::string_view description, bool read_only, bool destructive, bool open_world,
               value properties, std::vector<std::string_view> required) {
  if (auto* o = properties.if_object()) {
    (*o)["idem_key"] = object{{"type", "string"},
                              {"description", "Optional idempotency key (cached 5m on mutating tools; auto-generated if omitted)."}};
  }
  array req;
  for (const auto r : required) req.emplace_back(r);
  object schema{{"type", "object"},
                {"properties", std::move(properties)},
                {"required", std::move(req)},
                {"additionalProperties", false}};
  return object{{"name", name},
                {"description", description},
                {"annotations", object{{"readOnlyHint", read_only}, {"destructiveHint", destructive}, {"openWorldHint", open_world}}},
                {"inputSchema", std::move(schema)}};
}

std::vector<value> build_mcp_tool_definitions() {
  std::vector<value> out;
  out.reserve(kMcpToolCount);
  for (const McpTool* t : mcp_tool_registry()) {
    std::vector<std::string_view> required;
    for (const McpArg& a : t->args) {
      if (a.is_required) required.push_back(a.key);
    }
    out.push_back(tool_def(t->name, t->description, t->hints.read_only, t->hints.destructive, t->hints.open_world,
                           properties_of(t->args), std::move(required)));
  }
  return out;
}

const array& mcp_tool_definitions() {
  static const array definitions = [] {
    array a;
    for (auto& d : build_mcp_tool_definitions()) a.push_back(std::move(d));
    return a;
  }();
  return definitions;
}

std::optional<std::string_view> suggest_closest_mcp_tool(std::string_view name) {
  const std::string_view trimmed = trim_white_space(name);
  if (trimmed.empty()) return std::nullopt;
  std::string normal = ascii_lower(trimmed);
  std::ranges::replace(normal, '-', '_');
  const std::string candidate = normal.starts_with("tavo_") ? normal : "tavo_" + normal;
  for (const auto& a : kAliases) {
    if (a.alias == candidate) return a.tool;
  }
  const std::u32string chars = code_points(to_valid_utf8(candidate));
  std::optional<std::string_view> best;
  std::size_t best_distance = 0;
  for (const McpTool* t : mcp_tool_registry()) {
    const std::size_t d = levenshtein(chars, t->name);
    if (!best || d < best_distance) {
      best = t->name;
      best_distance = d;
    }
  }
  if (best_distance > 6) return std::nullopt;
  return best;
}

}  // namespace tavo::remote::mcp_core
