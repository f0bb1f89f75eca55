#pragma once
// The failure of every package-inspection operation: a kind and a detail. Callers show
// `text()` unchanged; the kind tells an unreadable file from a malformed package.

#include <expected>
#include <string>
#include <string_view>
#include <system_error>

namespace tavo::apk {

struct ApkInspectError {
  enum class Kind : unsigned char {
    Io,                   // detail: the operating system's error text
    InvalidArchive,       // detail: what is wrong with the ZIP structure
    MissingEntry,         // detail: the entry name
    InvalidManifest,      // detail: what is wrong with the binary manifest
    ComplianceViolation,  // detail: the store policy that failed
  };

  Kind kind{};
  std::string detail;

  /// The display text: the kind's prefix followed by the detail.
  std::string text() const;

  static ApkInspectError io(const std::error_code& ec);
  static ApkInspectError invalid_archive(std::string message) {
    return {Kind::InvalidArchive, std::move(message)};
  }
  static ApkInspectError missing_entry(std::string name) {
    return {Kind::MissingEntry, std::move(name)};
  }
  static ApkInspectError invalid_manifest(std::string message) {
    return {Kind::InvalidManifest, std::move(message)};
  }
  static ApkInspectError compliance_violation(std::string message) {
    return {Kind::ComplianceViolation, std::move(message)};
  }

  friend bool operator==(const ApkInspectError&, const ApkInspectError&) = default;
};

template <class T>
using ApkResult = std::expected<T, ApkInspectError>;

inline std::unexpected<ApkInspectError> apk_fail(ApkInspectError e) {
  return std::unexpected<ApkInspectError>(std::move(e));
}

}  // namespace tavo::apk
