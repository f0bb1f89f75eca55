#pragma once
// A tool's arguments, declared once as a table: each argument's key, the kind of JSON value
// it takes, the bounds and names its schema offers, whether a call must carry it and what
// it is for. The catalogue writes the tool's input schema from the table, and the tool
// reads the call's arguments through a view of the same table (McpArgs), so that a schema
// property and the code that reads it cannot drift apart.
//
// The reads follow one lenient rule: a value of another JSON type than the read takes
// counts as absent (a text read that meets a number finds none, and the default holds),
// unless the read refuses (the required ones, the lists and the maps, whose
// INVALID_ARGUMENT names the argument). An arguments value that is not an object has no
// members. Reading an argument the table does not declare, or as another kind than it
// declares, is a mistake in the tool, not in the call: it stops the program at once, in
// every build, naming the tool and the key.

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "remote/mcp_core/error.hpp"

namespace boost::json {
class value;
}

namespace tavo::remote::mcp_core {

enum class McpArgKind : std::uint8_t {
  text,     // a JSON string ("enum" when it has choices)
  integer,  // a whole number ("minimum", "maximum")
  number,   // any JSON number
  boolean,
  texts,     // an array of strings
  text_map,  // an object of string values (environment variables)
  object,    // an object with fields of its own
  objects,   // an array of such objects ("minItems", "maxItems")
};

/// No bound: every bound the catalogue offers is a whole number of at least 0.
inline constexpr std::int64_t kNoBound = -1;

struct McpArg {
  std::string_view key;
  McpArgKind kind = McpArgKind::text;
  std::string_view description = {};
  bool is_required = false;
  std::int64_t min = kNoBound;  // integer: "minimum"; objects: "minItems"
  std::int64_t max = kNoBound;  // integer: "maximum"; objects: "maxItems"
  std::span<const std::string_view> choices = {};
  std::span<const McpArg> fields = {};  // object, objects: the fields of the object
  /// False for an alias the tool reads but the schema does not offer.
  bool in_schema = true;

  /// The same argument, required ("required" of the schema, in table order).
  constexpr McpArg required() const {
    McpArg a = *this;
    a.is_required = true;
    return a;
  }
  /// The same argument, read but left out of the schema.
  constexpr McpArg unlisted() const {
    McpArg a = *this;
    a.in_schema = false;
    return a;
  }
};

/// The rows of argument tables, as the catalogue declares them.
namespace arg {

constexpr McpArg text(std::string_view key, std::string_view description = {}) {
  return {.key = key, .kind = McpArgKind::text, .description = description};
}
constexpr McpArg choice(std::string_view key, std::span<const std::string_view> choices,
                        std::string_view description = {}) {
  return {.key = key, .kind = McpArgKind::text, .description = description, .choices = choices};
}
constexpr McpArg integer(std::string_view key, std::int64_t min, std::int64_t max, std::string_view description = {}) {
  return {.key = key, .kind = McpArgKind::integer, .description = description, .min = min, .max = max};
}
constexpr McpArg number(std::string_view key, std::string_view description = {}) {
  return {.key = key, .kind = McpArgKind::number, .description = description};
}
constexpr McpArg flag(std::string_view key) { return {.key = key, .kind = McpArgKind::boolean}; }
constexpr McpArg texts(std::string_view key, std::string_view description = {}) {
  return {.key = key, .kind = McpArgKind::texts, .description = description};
}
constexpr McpArg text_map(std::string_view key) { return {.key = key, .kind = McpArgKind::text_map}; }
constexpr McpArg object(std::string_view key, std::span<const McpArg> fields, std::string_view description = {}) {
  return {.key = key, .kind = McpArgKind::object, .description = description, .fields = fields};
}
constexpr McpArg objects(std::string_view key, std::span<const McpArg> fields, std::int64_t min_items,
                         std::int64_t max_items) {
  return {.key = key, .kind = McpArgKind::objects, .min = min_items, .max = max_items, .fields = fields};
}

/// The host and the target of a tool that works on one.
constexpr McpArg host_id() { return text("host_id"); }
constexpr McpArg target_id() { return text("target_id"); }

}  // namespace arg

/// The arguments of one call as a tool reads them: by its table, under the lenient rule
/// above. Holds views of the table and the arguments, which must outlive it.
class McpArgs {
 public:
  /// `tool` names the tool in the message of a read the table does not declare.
  McpArgs(std::string_view tool, std::span<const McpArg> table, const boost::json::value& arguments);

  /// Whether the call carries the argument at all, of any type.
  bool given(std::string_view key) const;
  /// `key` when the call carries it (of any type), else `alias`: the key an argument with
  /// an alias is read by.
  std::string_view preferred(std::string_view key, std::string_view alias) const;
  /// A string as sent; another type counts as absent.
  std::optional<std::string_view> text(std::string_view key) const;
  /// A string trimmed of white space; another type, or a blank one, counts as absent.
  std::optional<std::string> trimmed(std::string_view key) const;
  /// A whole number of at least 0 (written without fraction or exponent); anything else
  /// counts as absent.
  std::optional<std::uint64_t> whole(std::string_view key) const;
  /// true or false; anything else counts as absent.
  std::optional<bool> flag(std::string_view key) const;
  /// Any JSON number, as the nearest double; anything else counts as absent.
  std::optional<double> number(std::string_view key) const;
  /// A string of at least one character, untrimmed: INVALID_ARGUMENT "missing or empty
  /// required string argument '{}'" otherwise.
  McpResult<std::string_view> required_text(std::string_view key) const;
  /// A finite JSON number: INVALID_ARGUMENT "missing or non-finite numeric argument '{}'".
  McpResult<double> required_number(std::string_view key) const;
  /// Missing or null: empty; an array of strings; else INVALID_ARGUMENT (args.hpp).
  McpResult<std::vector<std::string>> texts(std::string_view key) const;
  /// Missing or null: empty; an object of variables; else INVALID_ARGUMENT (args.hpp).
  McpResult<std::map<std::string, std::string>> text_map(std::string_view key) const;
  /// The value of an object or objects argument as sent, of any type; none when missing.
  const boost::json::value* member(std::string_view key) const;
  /// `value` (the object argument's value, or one element of an objects argument) read by
  /// the fields of `key`.
  McpArgs within(std::string_view key, const boost::json::value& value) const;

  /// The whole arguments value, for what reads no argument of its own (a digest, a copy).
  const boost::json::value& value() const { return arguments_; }

 private:
  // The member `key` after checking that the table declares it as `kind`.
  const boost::json::value* find(std::string_view key, McpArgKind kind) const;
  const McpArg& row(std::string_view key) const;

  std::string_view tool_;
  std::span<const McpArg> table_;
  const boost::json::value& arguments_;
};

/// A copy of a text read, for a record that keeps it.
inline std::optional<std::string> copied(std::optional<std::string_view> text) {
  return text ? std::optional<std::string>(*text) : std::nullopt;
}

}  // namespace tavo::remote::mcp_core
