#include "base/strand_check.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include "base/fresh_strand.hpp"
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

// A fresh strand made from inside another strand, or from strands nested in strands, is a
// strand of its own straight on the context: its work runs while the strand it was made
// from is busy (a strand of a strand would wait for it), and it is of the context's own
// executor type.
TEST(FreshStrand, IsAStrandOfItsOwnOnTheContext) {
  auto rt = std::move(*Runtime::create(2));
  const asio::any_io_executor outer = asio::make_strand(rt->executor());
  const asio::any_io_executor nested = asio::make_strand(outer);
  for (const auto& from : {rt->executor(), outer, nested}) {
    const asio::any_io_executor fresh = fresh_strand(from);
    EXPECT_TRUE(is_strand(fresh));
    EXPECT_NE(fresh.target<asio::strand<asio::io_context::executor_type>>(), nullptr);
    // The strand it came from is held until the fresh strand's work has run.
    std::promise<void> ran;
    std::promise<bool> held;
    asio::post(outer, [&] {
      held.set_value(ran.get_future().wait_for(std::chrono::seconds(20)) == std::future_status::ready);
    });
    asio::post(fresh, [&] { ran.set_value(); });
    EXPECT_TRUE(held.get_future().get());
  }
  EXPECT_FALSE(is_strand(rt->executor()));
}

}  // namespace
}  // namespace tavo
