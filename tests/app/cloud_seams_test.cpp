// The process-wide cloud settings the application's files feed, and the peer code of a
// device id against an independent computation.

#include <gtest/gtest.h>

#include <string>

#include "account_fixture.hpp"
#include "app/state/cloud_seams.hpp"
#include "support/python_vectors.hpp"

namespace tavo::app::cloud_seams_tests {
namespace {

TEST(CloudSeams, PeerCodesMatchAnIndependentComputation) {
  TAVO_PYTHON_VECTORS(peer, "tests/app/peer_code_vectors.py");
  const std::pair<std::string_view, std::string_view> ids[] = {
      {"plain", "tcremote-0123456789ab"}, {"padded", "  host-1 \t"}, {"unicode", "h\u00f4te-\u00e9t\u00e9"}, {"one", "x"}};
  ASSERT_EQ(peer.values.size(), std::size(ids));
  for (const auto& [name, id] : ids) {
    SCOPED_TRACE(name);
    const auto code = derive_peer_code(id);
    ASSERT_TRUE(code);
    EXPECT_EQ(code->size(), 9u);
    EXPECT_EQ(*code, peer.values.at(std::string(name)));
  }
  EXPECT_EQ(derive_peer_code(""), std::nullopt);
  EXPECT_EQ(derive_peer_code(" \n "), std::nullopt);
}

}  // namespace
}  // namespace tavo::app::cloud_seams_tests
