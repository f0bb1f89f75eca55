#pragma once
#include <string>
#include <string_view>

namespace tavo {

/// Names the calling thread. Linux keeps at most 15 bytes of a thread name, so the
/// operating system sees a prefix cut at a UTF-8 boundary; the full name is kept
/// for diagnostics and returned by current_thread_name().
void set_current_thread_name(std::string_view name);

/// The full name given by set_current_thread_name, else the operating system's name.
std::string current_thread_name();

/// The longest prefix of `name` of at most 15 bytes that does not split a UTF-8 character.
std::string os_thread_name(std::string_view name);

}  // namespace tavo
