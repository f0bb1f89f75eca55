// The readers of the trust store's and the audit log's records, compiled once here.
#include "proto/json/read_record.hpp"
#include "proto/records/trust.hpp"

namespace tavo::proto::json {

TAVO_DEFINE_RECORD_READER(records::TrustedControllerEntry)
TAVO_DEFINE_RECORD_READER(records::SecurityAuditRecord)

}  // namespace tavo::proto::json
