// The readers of targets, terminal summaries, telemetry, display modes and crop
// rectangles, compiled once here for every user.
#include "json/read_record.hpp"
#include "proto/records/targets.hpp"

namespace tavo::json {

TAVO_DEFINE_RECORD_READER(proto::records::RemoteTargetSummary)
TAVO_DEFINE_RECORD_READER(proto::records::RemoteTerminalSummary)
TAVO_DEFINE_RECORD_READER(proto::records::RemoteSystemTelemetry)
TAVO_DEFINE_RECORD_READER(proto::records::DisplayResolutionOption)
TAVO_DEFINE_RECORD_READER(proto::records::CropRect)

}  // namespace tavo::json
