// The readers of targets, terminal summaries, telemetry, display modes and crop
// rectangles, compiled once here for every user.
#include "proto/json/read_record.hpp"
#include "proto/records/targets.hpp"

namespace tavo::proto::json {

TAVO_DEFINE_RECORD_READER(records::RemoteTargetSummary)
TAVO_DEFINE_RECORD_READER(records::RemoteTerminalSummary)
TAVO_DEFINE_RECORD_READER(records::RemoteSystemTelemetry)
TAVO_DEFINE_RECORD_READER(records::DisplayResolutionOption)
TAVO_DEFINE_RECORD_READER(records::CropRect)

}  // namespace tavo::proto::json
