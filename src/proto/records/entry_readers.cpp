// The readers of known paths, app and file entries, UI nodes and the discovery beacon,
// compiled once here for every user.
#include "proto/json/read_record.hpp"
#include "proto/records/discovery_beacon.hpp"
#include "proto/records/entries.hpp"

namespace tavo::proto::json {

TAVO_DEFINE_RECORD_READER(records::KnownUserPaths)
TAVO_DEFINE_RECORD_READER(records::RemoteAppEntry)
TAVO_DEFINE_RECORD_READER(records::RemoteFileEntry)
TAVO_DEFINE_RECORD_READER(records::UiNodeSummary)
TAVO_DEFINE_RECORD_READER(records::LanDiscoveryBeacon)

}  // namespace tavo::proto::json
