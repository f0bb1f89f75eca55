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

// A check bound to a strand passes on it and stops the program anywhere else; unbound, or
// bound to an executor that is no strand, it passes everywhere.
TEST(StrandCheck, PassesOnItsStrandAndStopsTheProgramElsewhere) {
  auto rt = std::move(*Runtime::create(2));
  const asio::any_io_executor strand = asio::make_strand(rt->executor());
  const StrandCheck check(strand, "a test connection");

  std::promise<bool> passed;
  asio::post(strand, [&] {
    check.check();
    passed.set_value(running_on_strand(strand));
  });
  EXPECT_TRUE(passed.get_future().get());

  EXPECT_TRUE(running_on_strand(rt->executor()));  // no strand: nothing to check
  EXPECT_FALSE(running_on_strand(strand));
  StrandCheck{}.check();
  StrandCheck{rt->executor(), "a connection on no strand"}.check();
#ifdef TAVO_STRAND_CHECKS
  EXPECT_TRUE(check.bound());
  EXPECT_DEATH(check.check(), "tavo: a test connection touched off its strand");
  // A check bound anew follows its new strand.
  const asio::any_io_executor other = asio::make_strand(rt->executor());
  StrandCheck moved(strand, "a handed-over connection");
  moved.bind(other);
  std::promise<void> checked;
  asio::post(other, [&] {
    moved.check();
    checked.set_value();
  });
  checked.get_future().get();
  EXPECT_DEATH(moved.check(), "a handed-over connection touched off its strand");
#else
  check.check();  // unchecked builds hold nothing and check nothing
  EXPECT_FALSE(check.bound());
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
