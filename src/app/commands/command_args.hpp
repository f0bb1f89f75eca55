#pragma once
// Reading a command's payload arguments from the page's JSON text, in the command's
// reading order, with the project's readers (straight from the text: no parsed document). The first argument that fails ends the read:
//   "invalid args `<key>` for command `<name>`: <reason>"
// where <reason> is "command <name> missing required key <key>" or the JSON reader's
// message ("invalid type: integer `5`, expected a string", "invalid value: integer
// `256`, expected u8", "missing field `x`", ...). Keys that no argument names are ignored.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include <boost/container/static_vector.hpp>
#include <boost/json/fwd.hpp>

#include "app/commands/command_table.hpp"
#include "app/commands/feedback_records.hpp"
#include "app/desktop/shortcuts.hpp"
#include "app/state/cloud_seams.hpp"
#include "base/result.hpp"
#include "core/input.hpp"
#include "proto/url/launch_uri.hpp"

namespace tavo::app::commands {

/// A large record kept out of line, so that an argument slot stays small; copies deep.
template <class T>
class Boxed {
 public:
  explicit Boxed(T value) : p_(std::make_unique<T>(std::move(value))) {}
  Boxed(const Boxed& o) : p_(o.p_ ? std::make_unique<T>(*o.p_) : nullptr) {}
  Boxed(Boxed&&) noexcept = default;
  Boxed& operator=(const Boxed& o) { return *this = Boxed(o); }
  Boxed& operator=(Boxed&&) noexcept = default;
  ~Boxed() = default;
  const T& operator*() const { return *p_; }

 private:
  std::unique_ptr<T> p_;
};

/// One argument as read; monostate for an optional argument not given and for handles.
using ArgValue = std::variant<std::monostate, std::string, bool, std::uint64_t, std::int64_t, double,
                              std::vector<std::string>, std::vector<std::uint8_t>,
                              std::vector<core::TouchSlotCommand>, MeshNodeSummary, core::InputDomainEvent,
                              Boxed<proto::url::RemoteAppLaunchUri>, Boxed<desktop::RemoteShortcutRequest>,
                              Boxed<CloudFeedbackSubmitRequest>, std::vector<CloudFeedbackLookupTicket>>;

/// Takes a handle where it stands in the reading order; an error text ends the read.
/// Refers to a callable that outlives it (the read is on the command's hot path: nothing
/// is copied or allocated to carry it).
class HandleTaker {
 public:
  HandleTaker() = default;
  template <class F>
    requires(!std::is_same_v<std::remove_cvref_t<F>, HandleTaker>)
  HandleTaker(F& f)  // NOLINT(google-explicit-constructor): passed where a callable is
      : target_(&f), call_([](void* t, ArgKind kind) { return (*static_cast<F*>(t))(kind); }) {}

  explicit operator bool() const { return call_ != nullptr; }
  std::optional<std::string> operator()(ArgKind kind) const { return call_(target_, kind); }

 private:
  void* target_ = nullptr;
  std::optional<std::string> (*call_)(void*, ArgKind) = nullptr;
};

class CommandArgs;
/// Reads every payload argument of `def` from `payload`, the page's JSON text (an object,
/// or only white space for none), in order, calling `take_handle` (when given) at each
/// handle; handles stay monostate in the result. A text that is no JSON object fails with
/// "INVALID_ARGUMENT: the body is not a JSON object[: <reader's message>]". Of a repeated
/// key the last value counts.
Result<CommandArgs> read_command_args(const CommandDef& def, std::string_view payload,
                                      HandleTaker take_handle = {});

/// The arguments of one call, by position in the command's argument list. Held in place
/// (no allocation for the slots: a read is on the command's hot path).
class CommandArgs {
 public:
  CommandArgs() = default;

  const ArgValue& at(std::size_t i) const { return values_.at(i); }
  bool given(std::size_t i) const { return !std::holds_alternative<std::monostate>(at(i)); }

  // Typed access; the kind must be the one the table declares at `i`.
  const std::string& text(std::size_t i) const { return get<std::string>(i); }
  std::optional<std::string> opt_text(std::size_t i) const { return opt<std::string>(i); }
  bool boolean(std::size_t i) const { return get<bool>(i); }
  std::optional<bool> opt_bool(std::size_t i) const { return opt<bool>(i); }
  std::uint64_t unsigned_int(std::size_t i) const { return get<std::uint64_t>(i); }
  std::optional<std::uint64_t> opt_unsigned(std::size_t i) const { return opt<std::uint64_t>(i); }
  std::int64_t signed_int(std::size_t i) const { return get<std::int64_t>(i); }
  double number(std::size_t i) const { return get<double>(i); }
  std::optional<double> opt_number(std::size_t i) const { return opt<double>(i); }
  /// A copy of the text at `i` (a password, a code); the argument's own storage is wiped
  /// and left empty. Empty for an optional argument not given.
  std::string take_secret_text(std::size_t i);
  template <class T>
  const T& get(std::size_t i) const {
    if constexpr (kBoxed<T>) {
      return *std::get<Boxed<T>>(at(i));
    } else {
      return std::get<T>(at(i));
    }
  }

 private:
  friend Result<CommandArgs> read_command_args(const CommandDef&, std::string_view, HandleTaker);

  template <class T>
  static constexpr bool kBoxed = std::is_same_v<T, proto::url::RemoteAppLaunchUri> ||
                                 std::is_same_v<T, desktop::RemoteShortcutRequest> ||
                                 std::is_same_v<T, CloudFeedbackSubmitRequest>;
  template <class T>
  std::optional<T> opt(std::size_t i) const {
    if (auto* v = std::get_if<T>(&at(i))) return *v;
    return std::nullopt;
  }

  boost::container::static_vector<ArgValue, kMaxArgs> values_;
};

/// "invalid args `<key>` for command `<name>`: <reason>".
std::string invalid_args(std::string_view name, std::string_view key, std::string_view reason);

}  // namespace tavo::app::commands
