#pragma once
// The idempotency store: a repeated tool call with the same key and the same arguments is
// answered from memory instead of acting twice, told that the first attempt still runs, or
// told that the first attempt ended in an unknown state; the same key with other
// arguments is refused. In memory only, at most 128 keys, completed entries forgotten
// after five minutes.

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/json/value.hpp>

#include "base/crypto.hpp"

namespace tavo::remote::mcp_core {

/// How far an action got.
enum class IdemDeliveryState : std::uint8_t { Acked, Delivered, NotDelivered, Indeterminate };

/// "acked", "delivered", "not_delivered", "indeterminate".
std::string_view idem_state_json_text(IdemDeliveryState state);
/// "Acked", "Delivered", "NotDelivered", "Indeterminate".
std::string_view idem_state_text_form(IdemDeliveryState state);

using ArgsDigest = Sha256Digest;

inline constexpr std::size_t kIdemStoreCapacity = 128;
inline constexpr std::uint64_t kIdemRetentionMs = 300'000;

class McpIdemStore;

/// The right and the duty to complete one in-flight entry. Dropping it uncompleted (the
/// call was abandoned) completes the entry as indeterminate and dirty. Move-only; the
/// store must outlive it.
class IdemClaimGuard {
 public:
  IdemClaimGuard(McpIdemStore& store, std::string key, std::uint64_t claim_id)
      : store_(&store), key_(std::move(key)), claim_id_(claim_id) {}
  IdemClaimGuard(IdemClaimGuard&& other) noexcept;
  IdemClaimGuard& operator=(IdemClaimGuard&&) = delete;
  IdemClaimGuard(const IdemClaimGuard&) = delete;
  IdemClaimGuard& operator=(const IdemClaimGuard&) = delete;
  ~IdemClaimGuard();

  void complete(IdemDeliveryState delivery, bool dirty, boost::json::value result) &&;
  std::uint64_t claim_id() const { return claim_id_; }

 private:
  McpIdemStore* store_;
  std::string key_;
  std::uint64_t claim_id_;
  bool completed_ = false;
};

struct IdemClaimed {
  IdemClaimGuard guard;
};
struct IdemReplay {
  boost::json::value result;
};
struct IdemConflict {};
struct IdemInFlight {};
struct IdemIndeterminateDirty {
  bool dirty = false;
};
using IdemClaimOutcome = std::variant<IdemClaimed, IdemReplay, IdemConflict, IdemInFlight, IdemIndeterminateDirty>;

class McpIdemStore {
 public:
  /// `wall_clock_ms` stamps completions (epoch milliseconds); null: the system clock.
  explicit McpIdemStore(std::function<std::uint64_t()> wall_clock_ms = {});

  /// Claims `key` for a call whose arguments have `digest`, at `now_ms`.
  IdemClaimOutcome claim(std::string_view key, const ArgsDigest& digest, std::uint64_t now_ms);

  /// Records the completion of one claim; only guards call it. A claim whose entry was
  /// evicted, cleared or claimed again completes nothing.
  void finalize_claim(std::string_view key, std::uint64_t claim_id, IdemDeliveryState delivery, bool dirty,
                      boost::json::value result);

  /// Forgets every entry (claim ids keep counting).
  void clear();

  std::size_t size() const;

 private:
  struct Entry {
    std::string key;
    std::optional<std::uint64_t> in_flight_claim;  // set while in flight
    IdemDeliveryState delivery = IdemDeliveryState::NotDelivered;
    bool dirty = false;
    boost::json::value result;
    ArgsDigest digest{};
    std::uint64_t updated_ms = 0;
  };

  std::function<std::uint64_t()> clock_;
  std::atomic<std::uint64_t> next_claim_id_{0};
  mutable std::mutex mu_;
  std::deque<Entry> entries_;
};

/// A deep copy of `value` in which the top-level object (depth 0) loses its member
/// "idem_key"; deeper objects keep theirs.
boost::json::value canonicalize_json_without_idem_at_depth(const boost::json::value& value, unsigned depth);

/// SHA-256 of the tool name, ":" and the compact text of the canonical arguments (keys
/// sorted at every level). Equal exactly when the arguments are equal as JSON values,
/// the top-level "idem_key" aside.
ArgsDigest compute_canonical_args_digest(std::string_view tool_name, const boost::json::value& arguments);

}  // namespace tavo::remote::mcp_core

