/*
 * Remembers recent calls by key, so that a retry is answered from the stored outcome instead of
 * acting again. A successful claim marks an entry in flight and hands out a guard; completing or
 * dropping that guard comes back through finalize_claim, which stores the outcome that later
 * claims read. Key and claim id together tie a guard to its entry, so a late guard cannot
 * overwrite a newer claim. One mutex covers the entries, and the digest lets a claim tell a true
 * retry from a reused key.
 */
#include "remote/mcp_core/idempotency.hpp"

#include <algorithm>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "base/time.hpp"
#include "remote/mcp_core/json_text.hpp"

namespace tavo::remote::mcp_core {
namespace {

constexpr std::string_view kIdemKey = "idem_key";

std::uint64_t system_wall_ms() {
  const auto ms = now_epoch_ms();
  // A negative time cast to unsigned would become a huge stamp, and the entry would then never
  // look old enough to expire.
  return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
}

}  // namespace

std::string_view idem_state_json_text(IdemDeliveryState state) {
  switch (state) {
    case IdemDeliveryState::Acked: return "acked";
    case IdemDeliveryState::Delivered: return "delivered";
    case IdemDeliveryState::NotDelivered: return "not_delivered";
    case IdemDeliveryState::Indeterminate: return "indeterminate";
  }
  return "indeterminate";
}

std::string_view idem_state_text_form(IdemDeliveryState state) {
  switch (state) {
    case IdemDeliveryState::Acked: return "Acked";
    case IdemDeliveryState::Delivered: return "Delivered";
    case IdemDeliveryState::NotDelivered: return "NotDelivered";
    case IdemDeliveryState::Indeterminate: return "Indeterminate";
  }
  return "Indeterminate";
}

// ---- The guard ---------------------------------------------------------------------------

IdemClaimGuard::IdemClaimGuard(IdemClaimGuard&& other) noexcept
    : store_(other.store_), key_(std::move(other.key_)), claim_id_(other.claim_id_), completed_(other.completed_) {
  // The moved-from guard still runs its destructor; marking it completed leaves the duty to
  // finalize with the new guard alone.
  other.completed_ = true;
}

IdemClaimGuard::~IdemClaimGuard() {
  if (!completed_) store_->finalize_claim(key_, claim_id_, IdemDeliveryState::Indeterminate, true, nullptr);
}

void IdemClaimGuard::complete(IdemDeliveryState delivery, bool dirty, boost::json::value result) && {
  // Set first, so the destructor does not finalize a second time as indeterminate.
  completed_ = true;
  store_->finalize_claim(key_, claim_id_, delivery, dirty, std::move(result));
}

// ---- The store ---------------------------------------------------------------------------

McpIdemStore::McpIdemStore(std::function<std::uint64_t()> wall_clock_ms)
    : clock_(wall_clock_ms ? std::move(wall_clock_ms) : system_wall_ms) {}

IdemClaimOutcome McpIdemStore::claim(std::string_view key, const ArgsDigest& digest, std::uint64_t now_ms) {
  const std::uint64_t claim_id = next_claim_id_.fetch_add(1) + 1;
  std::lock_guard lock(mu_);
  std::erase_if(entries_, [&](const Entry& e) {
    // A stamp later than now_ms counts as age 0 instead of wrapping around. An entry stamped 1,000
    // is kept at 301,000 (age 300,000) and dropped at 301,001; in-flight entries do not expire.
    const std::uint64_t age = now_ms > e.updated_ms ? now_ms - e.updated_ms : 0;
    return !e.in_flight_claim && age > kIdemRetentionMs;
  });
  const auto found = std::ranges::find(entries_, key, &Entry::key);
  if (found != entries_.end()) {
    Entry& e = *found;
    // Checked before the in-flight test, so other arguments under a running key give a conflict,
    // not "in flight".
    if (e.digest != digest) return IdemConflict{};
    if (e.in_flight_claim) return IdemInFlight{};
    switch (e.delivery) {
      case IdemDeliveryState::Acked:
      case IdemDeliveryState::Delivered: return IdemReplay{e.result};
      case IdemDeliveryState::Indeterminate: return IdemIndeterminateDirty{e.dirty};
      // Nothing was delivered, so acting again is allowed. The entry is reused in place under the
      // new claim id and keeps its position in the eviction order.
      case IdemDeliveryState::NotDelivered:
        e.in_flight_claim = claim_id;
        e.result = nullptr;
        e.updated_ms = now_ms;
        return IdemClaimed{IdemClaimGuard(*this, std::string(key), claim_id)};
    }
  }
  if (entries_.size() >= kIdemStoreCapacity) {
    // Evicts the earliest inserted finished entry. If all 128 are in flight the front one goes,
    // and its guard later finds no entry to complete.
    auto victim = std::ranges::find_if(entries_, [](const Entry& e) { return !e.in_flight_claim; });
    entries_.erase(victim != entries_.end() ? victim : entries_.begin());
  }
  entries_.push_back(Entry{.key = std::string(key), .in_flight_claim = claim_id, .digest = digest, .updated_ms = now_ms});
  return IdemClaimed{IdemClaimGuard(*this, std::string(key), claim_id)};
}

void McpIdemStore::finalize_claim(std::string_view key, std::uint64_t claim_id, IdemDeliveryState delivery, bool dirty,
                                  boost::json::value result) {
  // Read before locking, so a supplied clock function does not run under the mutex. It must share
  // the time base of claim's now_ms, since the two are subtracted.
  const std::uint64_t now = clock_();
  std::lock_guard lock(mu_);
  const auto found = std::ranges::find_if(
      entries_, [&](const Entry& e) { return e.key == key && e.in_flight_claim && *e.in_flight_claim == claim_id; });
  if (found == entries_.end()) return;
  found->in_flight_claim.reset();
  found->delivery = delivery;
  found->dirty = dirty;
  found->result = std::move(result);
  found->updated_ms = now;
}

void McpIdemStore::clear() {
  // Declared outside the locked block, so the old entries are destroyed after the mutex is
  // released.
  std::deque<Entry> dropped;
  {
    std::lock_guard lock(mu_);
    dropped.swap(entries_);
  }
}

std::size_t McpIdemStore::size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

// ---- The digest --------------------------------------------------------------------------

boost::json::value canonicalize_json_without_idem_at_depth(const boost::json::value& value, unsigned depth) {
  if (const auto* o = value.if_object()) {
    std::vector<const boost::json::key_value_pair*> members;
    for (const auto& m : *o) {
      // {"idem_key":"a","x":{"idem_key":"b"}} becomes {"x":{"idem_key":"b"}}. Objects inside a
      // top-level array start at depth 1 and keep theirs.
      if (depth == 0 && m.key() == kIdemKey) continue;
      members.push_back(&m);
    }
    std::ranges::sort(members, {}, [](const auto* m) { return std::string_view(m->key()); });
    boost::json::object out;
    out.reserve(members.size());
    for (const auto* m : members) out.emplace(m->key(), canonicalize_json_without_idem_at_depth(m->value(), depth + 1));
    return out;
  }
  if (const auto* a = value.if_array()) {
    boost::json::array out;
    out.reserve(a->size());
    for (const auto& item : *a) out.push_back(canonicalize_json_without_idem_at_depth(item, depth + 1));
    return out;
  }
  return value;
}

ArgsDigest compute_canonical_args_digest(std::string_view tool_name, const boost::json::value& arguments) {
  std::string text;
  text.append(tool_name);
  text.push_back(':');
  // Leaving the key out makes the digest depend on the tool and its arguments alone.
  append_exact_json(text, arguments, kIdemKey);
  return sha256(text);
}

}  // namespace tavo::remote::mcp_core
