#pragma once
// The Python peer of the MCP engine's tests (json_peer.py beside this file): Python's json
// module for the pretty texts, python3-jsonschema for the tool schemas, and a plain
// Levenshtein distance for the suggestions.

#include <string>
#include <vector>

#include "support/python_vectors.hpp"

namespace tavo::test {

inline PythonVectors run_mcp_json_peer(std::vector<std::string> args) {
  return run_python_vectors("tests/remote/mcp_core/json_peer.py", std::move(args));
}

}  // namespace tavo::test
