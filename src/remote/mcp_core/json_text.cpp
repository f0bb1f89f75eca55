#include "remote/mcp_core/json_text.hpp"

#include <boost/json/object.hpp>

#include "json/string_scan.hpp"

namespace tavo::remote::mcp_core {

std::string pretty_json(const boost::json::value& value) { return json::value_text(value, kMcpIndentedText); }

std::string compact_json(const boost::json::value& value) { return json::value_text(value, kMcpCompactText); }

void append_compact_json(std::string& out, const boost::json::value& value) {
  json::append_value_text(out, value, kMcpCompactText);
}

void append_exact_json(std::string& out, const boost::json::value& value, std::string_view skip_top_key) {
  json::append_value_text(out, value, {.sorted_keys = true, .python_floats = true, .skip_top_key = skip_top_key});
}

std::size_t compact_json_size(const boost::json::value& value, std::size_t cap) {
  return json::value_text_size(value, kMcpCompactText, cap);
}

bool check_json_depth(std::string_view text) {
  std::size_t depth = 0;
  for (std::size_t i = 0; i < text.size();) {
    switch (text[i++]) {
      case '"':
        // A string's contents are skipped; a backslash hides the next byte.
        for (;;) {
          i = json::scan_plain(text, i);
          if (i == text.size()) return false;
          const char c = text[i++];
          if (c == '"') break;
          if (c == '\\' && i < text.size()) ++i;
        }
        break;
      case '[':
      case '{':
        if (++depth > kMaxJsonDepth) return true;
        break;
      case ']':
      case '}':
        if (depth > 0) --depth;
        break;
      default: break;
    }
  }
  return false;
}

const boost::json::value* object_member(const boost::json::value& v, std::string_view key) {
  const auto* o = v.if_object();
  return o ? o->if_contains(key) : nullptr;
}

}  // namespace tavo::remote::mcp_core
