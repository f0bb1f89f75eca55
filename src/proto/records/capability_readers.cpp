// The capability records' readers, compiled once here for every user.
#include "json/read_record.hpp"
#include "proto/records/capabilities.hpp"

namespace tavo::json {

TAVO_DEFINE_RECORD_READER(proto::records::MediaCapabilities)
TAVO_DEFINE_RECORD_READER(proto::records::InputCapabilities)
TAVO_DEFINE_RECORD_READER(proto::records::TransferCapabilities)
TAVO_DEFINE_RECORD_READER(proto::records::AndroidTargetCapabilities)
TAVO_DEFINE_RECORD_READER(proto::records::DesktopTargetCapabilities)
TAVO_DEFINE_RECORD_READER(proto::records::TerminalTargetCapabilities)
TAVO_DEFINE_RECORD_READER(proto::records::McpTargetCapabilities)
TAVO_DEFINE_RECORD_READER(proto::records::TargetCapabilities)

}  // namespace tavo::json
