#include "core/storage_groups.hpp"

#include <algorithm>

#include "json/read_record.hpp"

namespace tavo::core {

VmGroup VmGroup::with_members(std::vector<VmId> members) && {
  member_ids = std::move(members);
  return std::move(*this);
}

bool VmGroup::contains(const VmId& id) const {
  return std::find(member_ids.begin(), member_ids.end(), id) != member_ids.end();
}

std::vector<VmId> SyncGroup::all_member_ids() const {
  std::vector<VmId> out;
  if (primary_id) out.push_back(*primary_id);
  for (const VmId& m : member_ids) {
    if (std::find(out.begin(), out.end(), m) == out.end()) out.push_back(m);
  }
  return out;
}

bool SyncGroup::contains_member(const VmId& id) const {
  return primary_id == id || std::find(member_ids.begin(), member_ids.end(), id) != member_ids.end();
}

}  // namespace tavo::core

namespace tavo::json {

TAVO_DEFINE_RECORD_READER(core::VmGroup)
TAVO_DEFINE_RECORD_READER(core::SyncGroup)

}  // namespace tavo::json
