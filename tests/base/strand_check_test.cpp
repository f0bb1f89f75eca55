#include "base/strand_check.hpp"

#include <gtest/gtest.h>

#include <future>

#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include "base/runtime.hpp"

namespace tavo {
namespace {

namespace asio = boost::asio;

TEST(StrandOwned, ServesItsStrandAndStopsTheProgramElsewhere) {
  auto rt = std::move(*Runtime::create(2));
  const asio::any_io_executor strand = asio::make_strand(rt->executor());
  StrandOwned<int> counter(strand, 41);

  std::promise<int> seen;
  asio::post(strand, [&] { seen.set_value(++*counter); });
  EXPECT_EQ(seen.get_future().get(), 42);

  EXPECT_TRUE(running_on_strand(rt->executor()));  // no strand: nothing to check
  EXPECT_FALSE(running_on_strand(strand));
#ifndef NDEBUG
  EXPECT_DEATH((void)*counter, "per-connection state touched off its strand");
#endif
}

}  // namespace
}  // namespace tavo
