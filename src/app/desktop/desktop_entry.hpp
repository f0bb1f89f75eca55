#pragma once
// Writing values into XDG desktop entries and property lists without letting a name or
// a path change the file's meaning: a line break in a value would start a new key, a
// "%" in a command would be read as a field code, a quote would end an argument.

#include <string>
#include <string_view>

namespace tavo::app::desktop {

/// A desktop entry string value: "\" as "\\", line feed, tab and carriage return as
/// "\n", "\t", "\r"; other control characters (which no value may hold) are dropped.
std::string desktop_entry_value(std::string_view text);

/// One command-line argument of an Exec value, double-quoted: "\"", "`", "$" and "\"
/// escaped by a backslash inside the quotes and "%" doubled. Pass the whole Exec text
/// through `desktop_entry_value` afterwards, as the format unescapes it first.
std::string desktop_exec_arg(std::string_view text);

/// "&", "<", ">" and "\"" as entities, in that order ("&" first, so nothing is escaped
/// twice); the apostrophe stays.
std::string html_escape(std::string_view text);

/// `html_escape`, also dropping the control characters XML 1.0 cannot hold (all below
/// U+0020 except tab, line feed and carriage return).
std::string xml_text(std::string_view text);

}  // namespace tavo::app::desktop
