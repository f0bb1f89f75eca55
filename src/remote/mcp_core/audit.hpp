#pragma once
// The append-only audit trail of what agents did and of the switches the human flipped:
// one compact JSON object per line in "mcp_audit.jsonl" of the data directory, secrets
// replaced by "[REDACTED]", one older generation "mcp_audit.jsonl.1" kept once the file
// would pass 5 MiB. The program and a standard-input bridge of the same data directory may
// append at once: the file stays open between appends, the appends of this process go out
// in batches one after another, and each batch and rotation runs under an exclusive lock
// of the file itself, checked to be the file the path still names, so no line is torn or
// lost to a rotation. Audit failures never reach a caller.

#include <cstdint>
#include <filesystem>
#include <string_view>

#include <boost/json/value.hpp>

namespace tavo::remote::mcp_core {

inline constexpr std::uint64_t kAuditMaxFileBytes = 5'242'880;
/// Host ids in records are cut to this many bytes (on a character boundary).
inline constexpr std::size_t kAuditMaxHostIdBytes = 256;

/// Appends `line` (one whole line, its line feed included) to the audit file of
/// `data_dir`, first moving a file that would pass `max_file_bytes` to the older
/// generation. Creates the data directory (0700) and the file (0600). Returns once the line
/// is with the kernel (not synced to disk). A failure drops the line and writes one
/// diagnostic line at most once a minute.
void append_audit_line(const std::filesystem::path& data_dir, std::string_view line,
                       std::uint64_t max_file_bytes = kAuditMaxFileBytes);

/// A copy of `value` with secrets replaced by "[REDACTED]": strings holding "enc:v1:" or
/// beginning "Bearer "/"bearer ", and the values of keys that name a credential or
/// authorization, or that have a word pin, pwd, password, secret or token (snapshot token
/// keys excepted: they are handles).
boost::json::value redact_sensitive_audit_value(const boost::json::value& value);

}  // namespace tavo::remote::mcp_core
