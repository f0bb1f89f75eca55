// The readers of known paths, app and file entries, UI nodes and the discovery beacon,
// compiled once here for every user.
#include "json/read_record.hpp"
#include "proto/records/discovery_beacon.hpp"
#include "proto/records/entries.hpp"

namespace tavo::json {

TAVO_DEFINE_RECORD_READER(proto::records::KnownUserPaths)
TAVO_DEFINE_RECORD_READER(proto::records::RemoteAppEntry)
TAVO_DEFINE_RECORD_READER(proto::records::RemoteFileEntry)
TAVO_DEFINE_RECORD_READER(proto::records::UiNodeSummary)
TAVO_DEFINE_RECORD_READER(proto::records::LanDiscoveryBeacon)

}  // namespace tavo::json
