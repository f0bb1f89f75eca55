#pragma once
// The user's two lists beside the VMs: groups (a name, an optional colour, a collapsed
// flag and members) and sync groups (members under an optional primary, switched on and
// off; the VM manager's input broadcast follows the enabled ones). Nothing here checks that
// a member names a VM: the callers own the lists and pass them back whole.

#include <optional>
#include <string>
#include <vector>

#include "core/vm_config.hpp"
#include "json/fields.hpp"

namespace tavo::core {

struct VmGroup {
  std::string id;
  std::string name;
  std::optional<std::string> color;  // as given; never parsed
  bool collapsed = false;
  std::vector<VmId> member_ids;  // the caller's order; repeats stay

  /// The same group with `members` as its members.
  VmGroup with_members(std::vector<VmId> members) &&;
  /// Whether some member equals `id` byte for byte.
  bool contains(const VmId& id) const;
  friend bool operator==(const VmGroup&, const VmGroup&) = default;
};

struct SyncGroup {
  std::string id;
  std::string name;
  bool enabled = false;
  std::optional<VmId> primary_id;
  std::vector<VmId> member_ids;

  /// The primary first, then each member at its first occurrence; no repeats.
  std::vector<VmId> all_member_ids() const;
  /// Whether `id` is the primary or a member (enabled or not).
  bool contains_member(const VmId& id) const;
  friend bool operator==(const SyncGroup&, const SyncGroup&) = default;
};

}  // namespace tavo::core

namespace tavo::json {

template <>
inline constexpr auto record_fields<core::VmGroup> = FieldTable{
    required("id", &core::VmGroup::id),
    required("name", &core::VmGroup::name),
    optional("color", &core::VmGroup::color).written_as_null_when_absent(),
    required("collapsed", &core::VmGroup::collapsed),
    required("member_ids", &core::VmGroup::member_ids),
};
template <>
inline constexpr std::string_view record_name<core::VmGroup> = "VmGroup";
TAVO_DECLARE_RECORD_READER(core::VmGroup);

template <>
inline constexpr auto record_fields<core::SyncGroup> = FieldTable{
    required("id", &core::SyncGroup::id),
    required("name", &core::SyncGroup::name),
    required("enabled", &core::SyncGroup::enabled),
    optional("primary_id", &core::SyncGroup::primary_id).written_as_null_when_absent(),
    required("member_ids", &core::SyncGroup::member_ids),
};
template <>
inline constexpr std::string_view record_name<core::SyncGroup> = "SyncGroup";
TAVO_DECLARE_RECORD_READER(core::SyncGroup);

}  // namespace tavo::json
