#pragma once
// Caps on what a host holds for controllers that have not authenticated yet: connections
// in the upgrade stage, sessions past the upgrade but not authenticated, and manual
// approvals waiting for the host user. Each cap is host-wide and, except the upgrade
// pool, per source address (IPv4 address, IPv6 /64; relay legs share one source), so one
// peer cannot take every slot. A permit is returned when dropped. Thread-safe.

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "remote/server/brute_force_guard.hpp"

namespace tavo::remote::server {

class SourceLimiter : public std::enable_shared_from_this<SourceLimiter> {
 public:
  /// `per_source` 0: no per-source cap.
  static std::shared_ptr<SourceLimiter> create(std::size_t total, std::size_t per_source);

  class Permit {
   public:
    Permit() = default;
    Permit(Permit&& o) noexcept : owner_(std::move(o.owner_)), source_(std::move(o.source_)) {}
    Permit& operator=(Permit&& o) noexcept {
      if (this != &o) {
        release();
        owner_ = std::move(o.owner_);
        source_ = std::move(o.source_);
      }
      return *this;
    }
    ~Permit() { release(); }
    void release();
    explicit operator bool() const { return owner_ != nullptr; }

   private:
    friend class SourceLimiter;
    Permit(std::shared_ptr<SourceLimiter> owner, std::string source)
        : owner_(std::move(owner)), source_(std::move(source)) {}
    std::shared_ptr<SourceLimiter> owner_;
    std::string source_;
  };

  /// A permit, or none when the host-wide or the source's cap is reached.
  std::optional<Permit> try_acquire(const PeerAddress& source);
  std::size_t in_use();

  static std::string source_key(const PeerAddress& source);

 private:
  SourceLimiter(std::size_t total, std::size_t per_source) : total_(total), per_source_(per_source) {}
  void give_back(const std::string& source);

  std::size_t total_;
  std::size_t per_source_;
  std::mutex mu_;
  std::size_t used_ = 0;
  std::map<std::string, std::size_t, std::less<>> by_source_;
};

struct PreAuthLimits {
  std::size_t upgrading = 8;                 // connections in the upgrade stage
  std::size_t unauthenticated = 64;          // upgraded, not yet authenticated
  std::size_t unauthenticated_per_source = 16;
  std::size_t pending_approvals = 16;        // manual approvals shown at once
  std::size_t pending_approvals_per_source = 4;
};

/// The limiters of one host server (or of the relay legs of one backend).
struct AdmissionControl {
  std::shared_ptr<SourceLimiter> upgrading;
  std::shared_ptr<SourceLimiter> unauthenticated;
  std::shared_ptr<SourceLimiter> pending_approvals;

  static std::shared_ptr<AdmissionControl> create(const PreAuthLimits& limits);
};

}  // namespace tavo::remote::server
