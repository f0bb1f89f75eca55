#pragma once
// The written forms of a tree value's JSON text. The plain form is the one
// boost::json::serialize writes (keys in the tree's order, strings escaped alike), with
// append_double's numbers; each option changes one rule, so that every text the program
// writes, for whichever reader, comes from the one writer (writer.cpp).

#include <cstddef>
#include <string>
#include <string_view>

namespace boost::json {
class value;
}

namespace tavo::json {

struct TextForm {
  /// The members of every object in ascending byte order of their keys.
  bool sorted_keys = false;
  /// One member or element per line, two spaces per level, ": " after a key, "{}" and
  /// "[]" kept whole, no line break at the end.
  bool indented = false;
  /// Floating numbers as Python's json module writes them: the shortest digits that read
  /// back, fixed between 1e-4 and 1e16 (".0" when whole), scientific outside.
  bool python_floats = false;
  /// A string that is not valid UTF-8 is written with U+FFFD for each bad sequence (else
  /// byte for byte, so that distinct values give distinct texts).
  bool repair_utf8 = false;
  /// A member of this name of the top-level object is left out (none when empty).
  std::string_view skip_top_key = {};
};

/// Appends the text of `v` in `form`.
void append_value_text(std::string& out, const boost::json::value& v, const TextForm& form);
std::string value_text(const boost::json::value& v, const TextForm& form);

/// The byte length of value_text(v, form) for a form that is not indented, counted without
/// writing it; counting stops once it passes `cap` (the result is then some number above
/// `cap`).
std::size_t value_text_size(const boost::json::value& v, const TextForm& form, std::size_t cap);

}  // namespace tavo::json
