#pragma once
// Per-connection state is touched on its connection's strand only. Checked builds (debug,
// and every sanitizer build) check each entry into that state and stop the program at the
// first one made elsewhere: a data race that a test may never hit by chance. Other builds
// check nothing and the check holds nothing.

#include <memory>

namespace boost::asio {
class any_io_executor;
}

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define TAVO_STRAND_CHECKS 1
#endif
#endif
#if !defined(TAVO_STRAND_CHECKS) && !defined(NDEBUG)
#define TAVO_STRAND_CHECKS 1
#endif

namespace tavo {

/// Held by a per-connection class and bound to the connection's strand. Call check() at
/// the entry of each method that touches the connection's state. Unbound (default made),
/// or bound to an executor that is no strand, it passes everywhere: a connection whose
/// tasks all run on one thread needs no strand to be serial.
class StrandCheck {
 public:
  StrandCheck() = default;
  /// Bound to nothing yet; `what` as below.
  explicit StrandCheck(const char* what);
  /// `what` names the state in the message the failed check prints; it must outlive the check.
  StrandCheck(const boost::asio::any_io_executor& strand, const char* what);

  /// Binds the check to `strand` (a connection handed to the strand that owns it from now on).
  void bind(const boost::asio::any_io_executor& strand);
  bool bound() const noexcept;

  /// Stops the program, naming the state, when the caller does not run on the strand.
  void check() const noexcept {
#ifdef TAVO_STRAND_CHECKS
    if (strand_) check_bound();
#endif
  }

 private:
#ifdef TAVO_STRAND_CHECKS
  void check_bound() const noexcept;
  std::shared_ptr<const boost::asio::any_io_executor> strand_;
  const char* what_ = "per-connection state";
#endif
};

#ifndef TAVO_STRAND_CHECKS
inline StrandCheck::StrandCheck(const char*) {}
inline StrandCheck::StrandCheck(const boost::asio::any_io_executor&, const char*) {}
inline void StrandCheck::bind(const boost::asio::any_io_executor&) {}
inline bool StrandCheck::bound() const noexcept { return false; }
#endif

}  // namespace tavo
