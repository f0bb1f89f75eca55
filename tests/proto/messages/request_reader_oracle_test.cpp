// Differential test against a peer reader: a small program built on serde_json and
// serde's derive (tests/support/serde_oracle) reads the same generated and mutated
// request texts into the same records. Where our rules deliberately differ (the float
// text, the nesting budget that counts skipped values, the one-member object form of
// the method, and a method value that is neither a string nor an object, or a non-string
// key in the object form of a name) the case is not compared.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "proto/messages/request_reader.hpp"

namespace tavo::proto::messages {
namespace {

// Built next to the tests: <build>/tests/support/serde_oracle/..., this program being
// <build>/tests/tavo_proto_tests.
std::filesystem::path oracle_path() {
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

// Every alternative written with its default values, in both key orders.
std::vector<std::string> seeds() {
  std::vector<std::string> out;
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (..., [&] {
      TrpRpcRequest r;
      r.emplace<I>();
      std::string text = write_request_text(r);
      out.push_back(text);
      auto at = text.find(",\"params\":");
      if (at != std::string::npos) {
        std::string method = text.substr(1, at - 1);
        std::string params = text.substr(at + 10, text.size() - at - 11);
        out.push_back("{\"params\":" + params + "," + method + "}");
      }
    }());
  }(std::make_index_sequence<kRequestCount>{});
  out.push_back(R"({"method":"hello","params":{"client_id":"c","client_name":"n","client_platform":"p","account_lease":{"lease_id":"l","user_id":"u","email":"e","device_id":"d","node_kind":"linux_server","apk_flavor":"agent","display_name":"n","os_platform":"o","public_key_hex":"k","policy":{"a":[1,{"b":null}]},"issued_at_ms":1,"expires_at_ms":2,"signature_hex":"s"}}})");
  out.push_back(R"({"method":"set_stream_quality","params":{"target_id":"t","preset":"p720","max_fps":30}})");
  out.push_back(R"({"method":"subscribe_stream","params":{"target_id":"t","max_fps":60,"accepted_codecs":["Png","HevcAnnexB"]}})");
  out.push_back(R"({"method":"capture_thumbnail","params":{"target_id":"t","crop":[1,2,3,4]}})");
  out.push_back(R"({"method":"exec_command","params":{"req_tag":"r","target_id":"t","command":"c","args":["a","b"],"env":{"A":"1"}}})");
  out.push_back(R"(["stop_target",{"target_id":"t","x":[{"y":"\u00e9"}]}])");
  return out;
}

std::vector<std::string> mutants(const std::vector<std::string>& base) {
  static const std::string kBytes = "{}[]\",:0123456789-.eE\\ntfuxl ";
  static const std::vector<std::string> kValues = {
      "null", "true", "-1", "70000", "1.5", "1e400", "\"s\"", "[]", "{}", "18446744073709551616",
      "4294967296", "\"\\ud800\"", "\"a\\u0000\\t\\\"\"", "[1,", "{\"a\":1,\"a\":2}", "{\"p720\":null}",
      "\"Png\"", "-0", "1e2", "256"};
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
          m.insert(brace + 1, m.substr(start, at + 2 - start) + kValues[pick(kValues.size())] + ",");
          break;
        }
        default: {  // replace a value
          auto at = m.find(':', pick(m.size()));
          if (at == std::string::npos) break;
          auto end = m.find_first_of(",}]", at + 1);
          if (end == std::string::npos) break;
          m.replace(at + 1, end - at - 1, kValues[pick(kValues.size())]);
          break;
        }
      }
      out.push_back(std::move(m));
    }
  }
  return out;
}

std::string normalised(std::string e) {
  static const std::regex kFloat("floating point `[^`]*`");
  return std::regex_replace(e, kFloat, "floating point `*`");
}

TEST(RequestReaderOracle, AgreesWithTheSerdePeerOnGeneratedTexts) {
  const auto oracle = oracle_path();
  if (oracle.empty() || !std::filesystem::exists(oracle)) GTEST_SKIP() << "serde oracle not built";
  const auto cases = mutants(seeds());
  ASSERT_GT(cases.size(), 300u);
  const auto dir = std::filesystem::temp_directory_path() / ("tavo_oracle_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  {
    std::ofstream in(dir / "cases", std::ios::binary);
    for (const auto& c : cases) in << c.size() << '\n' << c;
  }
  const std::string command = "timeout 60 '" + oracle.string() + "' < '" + (dir / "cases").string() + "' > '" +
                              (dir / "answers").string() + "'";
  ASSERT_EQ(std::system(command.c_str()), 0);
  std::ifstream answers(dir / "answers");
  std::vector<std::string> lines;
  for (std::string line; std::getline(answers, line);) lines.push_back(line);
  std::filesystem::remove_all(dir);
  ASSERT_EQ(lines.size(), cases.size());

  std::size_t compared = 0;
  for (std::size_t k = 0; k < cases.size(); ++k) {
    auto ours = read_request(cases[k]);
    const std::string& theirs = lines[k];
    std::string our_line = ours ? "OK" : "ERR " + ours.error();
    for (auto& ch : our_line) if (ch == '\n') ch = ' ';
    const bool deliberate = our_line.find("recursion limit") != std::string::npos ||
                            theirs.find("recursion limit") != std::string::npos ||
                            theirs.find("expected variant identifier") != std::string::npos ||
                            // A method value that is neither a string nor an object is
                            // refused before it is read.
                            (our_line.starts_with("ERR expected value") &&
                             theirs.find("number out of range") != std::string::npos);
    if (deliberate) continue;
    ++compared;
    EXPECT_EQ(normalised(our_line), normalised(theirs)) << "input: " << cases[k];
  }
  EXPECT_GT(compared, cases.size() * 9 / 10);
}

}  // namespace
}  // namespace tavo::proto::messages
