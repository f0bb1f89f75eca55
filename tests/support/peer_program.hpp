#pragma once
// The Debian programs that tests run as peers. A test without its peer skips with a clear
// reason, except under CI (CI=true), where scripts/setup must have installed it.

#include <unistd.h>

#include <string>
#include <string_view>

namespace tavo::test {

/// The path of program `name` in the system's program folders, or "" when there is none.
inline std::string find_program(std::string_view name) {
  for (const char* dir : {"/usr/bin/", "/bin/", "/usr/local/bin/", "/usr/sbin/", "/sbin/"}) {
    std::string p = std::string(dir) + std::string(name);
    if (::access(p.c_str(), X_OK) == 0) return p;
  }
  return {};
}

}  // namespace tavo::test

/// Declares `var` as the path of program `name`; skips the test when it is missing (fails
/// under CI).
#define TAVO_REQUIRE_PROGRAM(var, name)                                                   \
  const std::string var = ::tavo::test::find_program(name);                              \
  if (var.empty()) {                                                                      \
    const char* ci = std::getenv("CI");                                                   \
    if (ci != nullptr && std::string_view(ci) == "true") FAIL() << name << " missing";    \
    GTEST_SKIP() << name << " is not installed (scripts/setup installs it)";              \
  }
