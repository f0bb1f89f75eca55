#include "json/raw_json.hpp"

#include <boost/json/parse.hpp>

namespace tavo::json {

namespace {

// White space between tokens dropped, every token kept as written. Numbers in particular
// keep their digits: reading them into doubles and writing them back is not exact with
// every parser, and a carried value must come back unchanged.
std::string compact(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool in_string = false;
  bool escaped = false;
  for (const char c : text) {
    if (in_string) {
      out.push_back(c);
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
    if (c == '"') in_string = true;
    out.push_back(c);
  }
  return out;
}

}  // namespace

Result<RawJson> RawJson::parse(std::string_view text) {
  boost::json::parse_options options;
  options.max_depth = kMaxDepth;
  boost::system::error_code ec;
  (void)boost::json::parse(text, ec, {}, options);
  if (ec) return fail("invalid JSON value: " + ec.message());
  return RawJson(compact(text));
}

}  // namespace tavo::json
