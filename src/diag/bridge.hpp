#pragma once
// The receiver of the structured-logging facade: warnings and errors of every module, and
// informational events of the program's own modules (targets beginning with "tavo"), go
// into the diagnostic log; everything else is dropped.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/log.hpp"

namespace tavo::diag {

/// Collects the fields of one event: the "message" field apart, every other one as
/// "name=value". Text arrives as text; other values in their debug form.
class DiagFieldVisitor {
 public:
  void record_text(std::string_view name, std::string_view text);
  void record_debug(std::string_view name, std::string_view debug_form);
  void visit(const log::Field& field);

  /// The message, then the other fields, joined by single spaces.
  std::string text() const;

 private:
  std::vector<std::string> fields_;
  std::optional<std::string> message_;
};

class TaVoDiagSubscriber final : public log::Receiver {
 public:
  bool enabled(log::Level level, std::string_view target) const noexcept override;
  void receive(const log::Event& event) noexcept override;
};

/// The debug form of a field value: numbers in decimal, booleans as true/false, texts in
/// double quotes with escapes.
std::string debug_form(const log::Value& value);

/// Installs the one receiver of the process; does nothing when one is installed already.
void install_diag_subscriber();

}  // namespace tavo::diag
