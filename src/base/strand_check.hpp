#pragma once
// Per-connection state is touched on its connection's strand only. Debug and sanitizer
// builds check every access and stop the program at the first one made elsewhere (a data
// race that a test may never hit by chance); release builds check nothing.

#include <boost/asio/any_io_executor.hpp>

namespace tavo {

/// Whether the caller runs on `ex` when `ex` is a strand; true for any other executor
/// (an executor that is no strand serialises nothing, so there is nothing to check).
bool running_on_strand(const boost::asio::any_io_executor& ex) noexcept;

/// Stops the program, naming `what`, when the caller is not on `strand`. Checked builds only.
#ifdef NDEBUG
inline void check_on_strand(const boost::asio::any_io_executor&, const char*) noexcept {}
#else
void check_on_strand(const boost::asio::any_io_executor& strand, const char* what) noexcept;
#endif

/// A value owned by one strand: every access goes through the check.
template <class T>
class StrandOwned {
 public:
  template <class... Args>
  explicit StrandOwned(boost::asio::any_io_executor strand, Args&&... args)
      : strand_(std::move(strand)), value_(std::forward<Args>(args)...) {}

  T& operator*() {
    check_on_strand(strand_, "per-connection state");
    return value_;
  }
  const T& operator*() const {
    check_on_strand(strand_, "per-connection state");
    return value_;
  }
  T* operator->() { return &**this; }
  const T* operator->() const { return &**this; }
  const boost::asio::any_io_executor& strand() const { return strand_; }

 private:
  boost::asio::any_io_executor strand_;
  T value_;
};

}  // namespace tavo
