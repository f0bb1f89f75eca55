#include "apk/error.hpp"

namespace tavo::apk {

std::string ApkInspectError::text() const {
  std::string_view prefix;
  switch (kind) {
    case Kind::Io: prefix = "unable to read package file: "; break;
    case Kind::InvalidArchive: prefix = "invalid ZIP/APK archive: "; break;
    case Kind::MissingEntry: prefix = "required archive entry missing: "; break;
    case Kind::InvalidManifest: prefix = "invalid binary AndroidManifest.xml: "; break;
    case Kind::ComplianceViolation: prefix = "APK store compliance violation: "; break;
  }
  std::string out(prefix);
  out += detail;
  return out;
}

ApkInspectError ApkInspectError::io(const std::error_code& ec) {
  return {Kind::Io, ec.message()};
}

}  // namespace tavo::apk
