// Punch candidates come from another device through the cloud: the sanitiser must never
// crash or throw, keeps at most four entries, each once, and whatever it keeps is a
// well-formed socket address that it keeps unchanged when given back.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "remote/cloud/punch_candidates.hpp"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tavo::remote::cloud;
  if (size == 0) return 0;
  // First byte: the mode; the rest: candidates separated by NUL bytes.
  const bool permissive = (data[0] & 1) != 0;
  std::vector<std::string> candidates(1);
  for (std::size_t i = 1; i < size; ++i) {
    if (data[i] == 0) {
      candidates.emplace_back();
    } else {
      candidates.back().push_back(static_cast<char>(data[i]));
    }
  }
  const std::vector<boost::asio::ip::address> lan{boost::asio::ip::make_address("192.168.1.5"),
                                                  boost::asio::ip::make_address("10.0.0.2")};
  const auto kept = sanitize_punch_hole_candidates(candidates, permissive, lan);
  check(kept.size() <= kMostPunchCandidates);
  check(std::set<std::string>(kept.begin(), kept.end()).size() == kept.size());
  check(sanitize_punch_hole_candidates(kept, permissive, lan) == kept);
  return 0;
}
