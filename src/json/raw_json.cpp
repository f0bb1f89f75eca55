#include "json/raw_json.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

namespace tavo::json {

Result<RawJson> RawJson::parse(std::string_view text) {
  boost::json::parse_options options;
  options.max_depth = kMaxDepth;
  boost::system::error_code ec;
  boost::json::value value = boost::json::parse(text, ec, {}, options);
  if (ec) return fail("invalid JSON value: " + ec.message());
  return RawJson(boost::json::serialize(value));
}

}  // namespace tavo::json
