/*
 * Defines the JSON readers for release replies and their mirrors.
 */
#include "proto/cloud/release_records.hpp"

#include "json/read_record.hpp"

namespace tavo::json {
TAVO_DEFINE_RECORD_READER(proto::cloud::MirrorDto)
TAVO_DEFINE_RECORD_READER(proto::cloud::LatestDto)
}  // namespace tavo::json
