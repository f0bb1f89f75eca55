#pragma once
// Strands for connections and tasks that must not queue behind their starter.

#include <boost/asio/any_io_executor.hpp>

namespace tavo {

/// A new strand straight on the context beneath `ex`, beneath any strands `ex` is or is on:
/// never a strand of a strand (whose every handler queues twice, behind the outer strand's
/// work too), and of the context's own executor type where it has one, small enough that
/// the executor handles made for every operation copy it in place instead of on the heap.
boost::asio::any_io_executor fresh_strand(const boost::asio::any_io_executor& ex);

/// Whether the caller runs on `ex` when `ex` is a strand; true for any other executor
/// (an executor that is no strand serialises nothing, so there is nothing to check).
bool running_on_strand(const boost::asio::any_io_executor& ex) noexcept;

/// Whether `ex` is a strand of one of the kinds the program makes.
bool is_strand(const boost::asio::any_io_executor& ex) noexcept;

}  // namespace tavo
