#include "remote/preflight/nat_kind.hpp"

#include <algorithm>

namespace tavo::remote::preflight {

LocalNatKind classify_nat_from_observed_endpoints(
    std::span<const boost::asio::ip::udp::endpoint> observed) {
  if (observed.size() < 2 || observed.front().port() == 0) return LocalNatKind::Unknown;
  const auto& first = observed.front();
  const bool all_equal = std::all_of(observed.begin() + 1, observed.end(),
                                     [&](const auto& e) { return e == first; });
  return all_equal ? LocalNatKind::EndpointIndependent : LocalNatKind::EndpointDependent;
}

}  // namespace tavo::remote::preflight
