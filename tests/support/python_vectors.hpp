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
#include <vector>

#include "support/child_process.hpp"

namespace tavo::test {

/// What `script` (under the source tree) printed as name=value lines, and whether it
/// ended well. Empty when python3 or its libraries are missing.
struct PythonVectors {
  std::map<std::string, std::string> values;
  bool exited_ok = false;
};

/// `args` follow the script on its command line.
inline PythonVectors run_python_vectors(std::string_view script, std::vector<std::string> args = {}) {
  std::vector<std::string> argv = {"/usr/bin/python3", source_dir() + "/" + std::string(script)};
  argv.insert(argv.end(), args.begin(), args.end());
  ChildProcess peer(std::move(argv));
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

/// Runs the vector script into `var`; fails the test when the peer printed nothing (a
/// missing script, or python3-cryptography missing: scripts/setup installs it).
#define TAVO_PYTHON_VECTORS(var, script, ...)                                             \
  const ::tavo::test::PythonVectors var = ::tavo::test::run_python_vectors(script __VA_OPT__(, ) __VA_ARGS__); \
  ASSERT_FALSE(var.values.empty()) << "the python3-cryptography peer " << (script)        \
                                   << " printed nothing";                                 \
  ASSERT_TRUE(var.exited_ok)
