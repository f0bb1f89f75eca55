#pragma once
// curl as the independent client of the test cloud's tests: one run of the curl program
// per call, its reply head and body as received.

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "support/child_process.hpp"
#include "support/netns.hpp"
#include "support/temp_dir.hpp"
#include "support/test_cloud/test_cloud.hpp"

namespace tavo::test {

struct CurlReply {
  int exit = -1;
  unsigned status = 0;
  std::string head;  // status line and headers, without the blank line
  std::string body;

  std::optional<std::string> header(std::string_view name) const {
    std::size_t at = head.find("\r\n");
    while (at != std::string::npos && at + 2 < head.size()) {
      const std::size_t end = std::min(head.find("\r\n", at + 2), head.size());
      const std::string_view line = std::string_view(head).substr(at + 2, end - at - 2);
      const std::size_t colon = line.find(':');
      if (colon != std::string_view::npos && colon == name.size() &&
          std::equal(name.begin(), name.end(), line.begin(),
                     [](char a, char b) { return std::tolower(a) == std::tolower(b); })) {
        std::string_view value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
        return std::string(value);
      }
      at = end == head.size() ? std::string::npos : end;
    }
    return std::nullopt;
  }
};

/// The head and body of one reply in curl's `-i` output (the first reply when it holds several).
inline CurlReply parse_curl_reply(int exit, const std::string& out) {
  CurlReply r;
  r.exit = exit;
  const std::size_t end = out.find("\r\n\r\n");
  r.head = out.substr(0, end);
  if (end != std::string::npos) r.body = out.substr(end + 4);
  if (r.head.starts_with("HTTP/1.1 ") && r.head.size() >= 12) r.status = static_cast<unsigned>(std::stoul(r.head.substr(9, 3)));
  return r;
}

class CurlPeer {
 public:
  explicit CurlPeer(const TestCloud& cloud) : ca_(dir_ / "ca.pem") {
    std::ofstream(ca_) << cloud.ca_pem();
  }
  /// Trusting the CA in `ca_file` (a cloud in another process).
  explicit CurlPeer(std::string ca_file) : ca_(std::move(ca_file)) {}

  /// Runs curl inside `ns` from now on.
  void inside(const NetNs& ns) { ns_ = &ns; }

  const std::string& ca_file() const { return ca_; }

  /// curl with `args` after the common ones; its whole output (heads and bodies).
  ProgramOutput run(std::vector<std::string> args, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    std::vector<std::string> argv = {"/usr/bin/curl", "-sS", "-i", "--http1.1", "--cacert", ca_, "--max-time", "20"};
    argv.insert(argv.end(), args.begin(), args.end());
    auto out = run_program(ns_ != nullptr ? ns_->command(argv) : argv, limit);
    if (!out) return {-1, {}};
    return *out;
  }

  CurlReply request(const std::string& method, const std::string& url, std::optional<std::string> body = std::nullopt,
                    std::vector<std::string> headers = {}) {
    std::vector<std::string> args = {"-X", method};
    for (const auto& h : headers) {
      args.push_back("-H");
      args.push_back(h);
    }
    if (body) {
      const std::string file = (dir_ / ("body" + std::to_string(++bodies_))).string();
      std::ofstream(file, std::ios::binary) << *body;
      args.insert(args.end(), {"-H", "Content-Type: application/json", "--data-binary", "@" + file});
    }
    args.push_back(url);
    const auto out = run(args);
    return parse_curl_reply(out.exit_code, out.out);
  }

 private:
  TempDir dir_{"tavo-curl"};
  std::string ca_;
  int bodies_ = 0;
  const NetNs* ns_ = nullptr;
};

}  // namespace tavo::test
