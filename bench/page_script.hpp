#pragma once
// The benchmarks of the page: a node script in frontend/bench/ drives Debian's chromium
// and prints one JSON line of figures, which become the benchmark's counters.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <vector>

#include <boost/json/parse.hpp>

#include "support/child_process.hpp"

namespace tavo::bench {

/// Runs `node frontend/bench/<script> args...` for at most `limit`, its standard error into
/// `err`; prints its line and sets a counter for each of `figures` (-1 for one the script
/// could not take). False, with the state marked skipped, when the script failed.
inline bool run_page_script(benchmark::State& state, const std::string& node, const std::string& script,
                            std::vector<std::string> args, std::initializer_list<const char*> figures,
                            const std::filesystem::path& err, std::chrono::seconds limit) {
  std::vector<std::string> argv{node, test::source_dir() + "/frontend/bench/" + script};
  argv.insert(argv.end(), args.begin(), args.end());
  auto out = test::run_program(std::move(argv), limit, err.string());
  if (!out || out->exit_code != 0) {
    state.SkipWithError("the browser script failed (see its error file)");
    return false;
  }
  std::fprintf(stderr, "%s", out->out.c_str());
  const auto r = boost::json::parse(out->out).as_object();
  for (const char* key : figures) state.counters[key] = r.at(key).is_number() ? r.at(key).to_number<double>() : -1.0;
  return true;
}

}  // namespace tavo::bench
