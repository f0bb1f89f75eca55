// The capability records' readers, compiled once here for every user.
#include "proto/json/read_record.hpp"
#include "proto/records/capabilities.hpp"

namespace tavo::proto::json {

TAVO_DEFINE_RECORD_READER(records::MediaCapabilities)
TAVO_DEFINE_RECORD_READER(records::InputCapabilities)
TAVO_DEFINE_RECORD_READER(records::TransferCapabilities)
TAVO_DEFINE_RECORD_READER(records::AndroidTargetCapabilities)
TAVO_DEFINE_RECORD_READER(records::DesktopTargetCapabilities)
TAVO_DEFINE_RECORD_READER(records::TerminalTargetCapabilities)
TAVO_DEFINE_RECORD_READER(records::McpTargetCapabilities)
TAVO_DEFINE_RECORD_READER(records::TargetCapabilities)

}  // namespace tavo::proto::json
