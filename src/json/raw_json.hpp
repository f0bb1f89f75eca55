#pragma once
// A JSON value that a record carries through without reading it (the `policy` of a
// lease). Held as compact JSON text, which is always well-formed: the only ways in are
// the null default and `RawJson::parse`.

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

#include "base/result.hpp"

namespace tavo::json {

class RawJson {
 public:
  /// The deepest nesting of arrays and objects that a value may have.
  static constexpr std::size_t kMaxDepth = 128;

  /// JSON null.
  RawJson() = default;

  /// Checks `text` as one JSON value (nesting bounded) and keeps its compact form;
  /// fails with the parser's message for anything else.
  static Result<RawJson> parse(std::string_view text);

  /// The compact JSON text of the value.
  const std::string& text() const { return text_; }

  friend bool operator==(const RawJson&, const RawJson&) = default;

 private:
  explicit RawJson(std::string compact) : text_(std::move(compact)) {}
  std::string text_ = "null";
};

}  // namespace tavo::json
