// The readers of the trust store's and the audit log's records, compiled once here.
#include "json/read_record.hpp"
#include "proto/records/trust.hpp"

namespace tavo::json {

TAVO_DEFINE_RECORD_READER(proto::records::TrustedControllerEntry)
TAVO_DEFINE_RECORD_READER(proto::records::SecurityAuditRecord)

}  // namespace tavo::json
