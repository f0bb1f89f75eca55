#pragma once
// Running the serde peer (built next to the tests from this folder) over many texts, and
// the mutations that make those texts. A differential test compares our reader's outcome
// with the peer's, line by line: "OK" or "ERR <error text>".

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

namespace tavo::test {

/// <build>/tests/support/serde_oracle/..., the running test being <build>/tests/<name>.
inline std::filesystem::path serde_oracle_path() {
  std::filesystem::path build;
  if (const char* dir = std::getenv("TAVO_BINARY_DIR")) {
    build = dir;
  } else {
    std::error_code ec;
    build = std::filesystem::read_symlink("/proc/self/exe", ec).parent_path().parent_path();
    if (ec) return {};
  }
  return build / "tests/support/serde_oracle/target/release/serde_oracle";
}

/// Whether the peer is there. Without it the test skips, but under CI (CI=true), where
/// scripts/setup has installed cargo and the crates, a missing peer fails it.
inline bool serde_oracle_available(std::string& why) {
  const auto path = serde_oracle_path();
  if (!path.empty() && std::filesystem::exists(path)) return true;
  why = "serde oracle not built (" + path.string() + "): cargo or Debian's serde or siphasher crates missing";
  const char* ci = std::getenv("CI");
  if (ci != nullptr && std::string_view(ci) == "true") ADD_FAILURE() << why;
  return false;
}

/// The peer's answer line per case; empty when it could not run.
inline std::vector<std::string> run_serde_oracle(const std::vector<std::string>& cases, std::string_view mode) {
  const auto dir = std::filesystem::temp_directory_path() /
                   ("tavo_oracle_" + std::string(mode) + "_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  {
    std::ofstream in(dir / "cases", std::ios::binary);
    for (const auto& c : cases) in << c.size() << '\n' << c;
  }
  const std::string command = "timeout 60 '" + serde_oracle_path().string() + "' " + std::string(mode) + " < '" +
                              (dir / "cases").string() + "' > '" + (dir / "answers").string() + "'";
  std::vector<std::string> lines;
  if (std::system(command.c_str()) == 0) {
    std::ifstream answers(dir / "answers");
    for (std::string line; std::getline(answers, line);) lines.push_back(line);
  }
  std::filesystem::remove_all(dir);
  return lines;
}

/// The texts and six seeded mutations of each: a byte dropped, added or changed, the
/// text cut short, a key repeated with one of `values`, or a value replaced by one.
inline std::vector<std::string> serde_oracle_mutants(const std::vector<std::string>& base,
                                                     const std::vector<std::string>& values) {
  static const std::string kBytes = "{}[]\",:0123456789-.eE\\ntfuxl ";
  std::mt19937 rng(20261214);
  auto pick = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng); };
  std::vector<std::string> out = base;
  for (const auto& text : base) {
    for (int round = 0; round < 6; ++round) {
      std::string m = text;
      switch (pick(6)) {
        case 0: m.erase(pick(m.size()), 1); break;
        case 1: m.insert(pick(m.size() + 1), 1, kBytes[pick(kBytes.size())]); break;
        case 2: m[pick(m.size())] = kBytes[pick(kBytes.size())]; break;
        case 3: m.resize(pick(m.size())); break;
        case 4: {  // repeat a key that is already there
          auto at = m.find("\":", pick(m.size()));
          auto start = at == std::string::npos ? std::string::npos : m.rfind('"', at - 1);
          auto brace = m.rfind('{', start);
          if (start == std::string::npos || brace == std::string::npos) break;
          m.insert(brace + 1, m.substr(start, at + 2 - start) + values[pick(values.size())] + ",");
          break;
        }
        default: {  // replace a value
          auto at = m.find(':', pick(m.size()));
          if (at == std::string::npos) break;
          auto end = m.find_first_of(",}]", at + 1);
          if (end == std::string::npos) break;
          m.replace(at + 1, end - at - 1, values[pick(values.size())]);
          break;
        }
      }
      out.push_back(std::move(m));
    }
  }
  return out;
}

/// An error line with floats written as "*": the two sides spell some floats differently.
inline std::string serde_oracle_normalised(std::string e) {
  static const std::regex kFloat("floating point `[^`]*`");
  return std::regex_replace(e, kFloat, "floating point `*`");
}

/// Runs the peer over `cases` and compares each answer with ours (`ours(text)` gives "OK"
/// or "ERR <error text>"), leaving out the cases that `deliberate(ours, theirs)` names;
/// at least nine in ten must be compared.
template <class Ours, class Deliberate>
void expect_agreement_with_serde_oracle(const std::vector<std::string>& cases, std::string_view mode, Ours ours,
                                        Deliberate deliberate) {
  const auto lines = run_serde_oracle(cases, mode);
  ASSERT_EQ(lines.size(), cases.size());
  std::size_t compared = 0;
  for (std::size_t k = 0; k < cases.size(); ++k) {
    std::string our_line = ours(cases[k]);
    for (auto& ch : our_line) {
      if (ch == '\n') ch = ' ';
    }
    if (deliberate(our_line, lines[k])) continue;
    ++compared;
    EXPECT_EQ(serde_oracle_normalised(our_line), serde_oracle_normalised(lines[k])) << "input: " << cases[k];
  }
  EXPECT_GT(compared, cases.size() * 9 / 10);
}

}  // namespace tavo::test
