#pragma once
// The JSON texts the MCP engine writes, as forms of the one writer (json/text_form.hpp).
// Every object the engine builds is an ordered map: its keys come out in ascending byte
// order at every level, whatever order they were inserted in. Numbers take the forms of
// Python's json module (integers as they are, floats in their shortest round-trip form,
// exponent outside 1e-4..1e16), and strings keep their characters unescaped apart from
// quotes, backslashes and control characters; bytes that are not UTF-8 become U+FFFD, so
// a host's garbage never breaks a reply.

#include <cstddef>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "json/text_form.hpp"

namespace tavo::remote::mcp_core {

/// The engine's compact text: no white space, keys sorted, Python's numbers, UTF-8 repaired.
inline constexpr ::tavo::json::TextForm kMcpCompactText{.sorted_keys = true, .python_floats = true, .repair_utf8 = true};
/// The same indented: one member or element per line, two spaces per level, ": " after a
/// key, "{}" and "[]" for empty containers, no line feed at the end.
inline constexpr ::tavo::json::TextForm kMcpIndentedText{
    .sorted_keys = true, .indented = true, .python_floats = true, .repair_utf8 = true};

/// Arrays and objects may nest this deep in a request; one level more is refused.
inline constexpr std::size_t kMaxJsonDepth = 32;

/// The indented text.
std::string pretty_json(const boost::json::value& value);

/// The compact text.
std::string compact_json(const boost::json::value& value);
void append_compact_json(std::string& out, const boost::json::value& value);

/// The byte length of `compact_json(value)`, counted without writing it; counting stops
/// once it passes `cap` (the result is then some number above `cap`).
std::size_t compact_json_size(const boost::json::value& value, std::size_t cap);

/// The same compact text with strings written byte for byte (no U+FFFD): distinct values
/// give distinct texts, as a digest needs. A top-level object's member named
/// `skip_top_key` (when not empty) is left out.
void append_exact_json(std::string& out, const boost::json::value& value, std::string_view skip_top_key = {});

/// Whether `text` nests arrays and objects deeper than 32 levels outside JSON strings (a
/// backslash inside a string hides the next byte). Unbalanced or invalid text is no error
/// here: it only stops counting below zero.
bool check_json_depth(std::string_view text);

/// The member `key` of `v` when `v` is an object that has it, else null.
const boost::json::value* object_member(const boost::json::value& v, std::string_view key);

}  // namespace tavo::remote::mcp_core
