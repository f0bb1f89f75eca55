#pragma once
// Byte-exact vector tables checked against an independent Python computation: the script
// prints "name=value" lines; the test compares them with its own table.

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>

#include "support/child_process.hpp"

namespace tavo::test {

/// What `script` (under the source tree) printed as name=value lines, and whether it
/// ended well. Empty when python3 or its libraries are missing.
struct PythonVectors {
  std::map<std::string, std::string> values;
  bool exited_ok = false;
};

inline PythonVectors run_python_vectors(std::string_view script) {
  ChildProcess peer({"/usr/bin/python3", source_dir() + "/" + std::string(script)});
  PythonVectors out;
  while (auto line = peer.read_line(std::chrono::seconds(30))) {
    const auto eq = line->find('=');
    if (eq != std::string::npos) out.values[line->substr(0, eq)] = line->substr(eq + 1);
  }
  const auto status = peer.wait(std::chrono::seconds(30));
  out.exited_ok = status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
  return out;
}

}  // namespace tavo::test

/// Runs the vector script into `var`; skips the test when the peer printed nothing (fails
/// under CI, where scripts/setup installs python3-cryptography).
#define TAVO_PYTHON_VECTORS(var, script)                                                  \
  const ::tavo::test::PythonVectors var = ::tavo::test::run_python_vectors(script);       \
  if (var.values.empty()) {                                                               \
    const char* ci = std::getenv("CI");                                                   \
    if (ci == nullptr || std::string_view(ci) != "true")                                  \
      GTEST_SKIP() << "/usr/bin/python3 with python3-cryptography is not available "      \
                      "(scripts/setup installs it)";                                      \
    FAIL() << "the python3-cryptography peer printed nothing";                            \
  }                                                                                       \
  ASSERT_TRUE(var.exited_ok)
