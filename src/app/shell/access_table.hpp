#pragma once
// Which built-in bridge commands ("plugin:<group>|<command>") pages may call, and from
// which windows. The application's own commands are not in the table: the application's
// own pages may call every one of them from any window. Fixed when built; never changes.

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavo::app::shell {

/// A window-label pattern: "*" stands for any run of characters (the empty run too);
/// everything else matches exactly, case included.
class GlobPattern {
 public:
  explicit GlobPattern(std::string_view pattern);
  bool matches(std::string_view text) const;
  const std::string& text() const { return text_; }

 private:
  std::string text_;
  std::vector<std::string> parts_;  // the literal runs between the stars
};

enum class ExecutionContext { local, remote };

struct AccessEntry {
  ExecutionContext context = ExecutionContext::local;
  std::vector<GlobPattern> windows;
  std::vector<GlobPattern> webviews;
};

/// Who is calling: the page's window and web view, and whether the page is one of the
/// application's own (served by the shell from the embedded front-end).
struct CallerIdentity {
  std::string_view window_label;
  std::string_view webview_label;
  bool local_origin = true;
};

class CommandAccessTable {
 public:
  /// The resolved table of this application: 103 commands, one entry each, two for
  /// "plugin:window|is_fullscreen"; nothing denied, no scopes.
  static CommandAccessTable built_in();

  const std::map<std::string, std::vector<AccessEntry>, std::less<>>& allowed() const { return allowed_; }
  const std::map<std::string, std::vector<AccessEntry>, std::less<>>& denied() const { return denied_; }

  /// The entries admitting `command` for `caller`; empty when refused. An application
  /// command from a local page is admitted without a lookup (one empty entry list is
  /// then not a refusal: see check()).
  std::vector<const AccessEntry*> resolve(std::string_view command, const CallerIdentity& caller) const;

  /// None: the call may run. Otherwise the refusal text the page sees:
  /// "Command <name> not allowed by ACL".
  std::optional<std::string> check(std::string_view command, const CallerIdentity& caller) const;

 private:
  std::map<std::string, std::vector<AccessEntry>, std::less<>> allowed_;
  std::map<std::string, std::vector<AccessEntry>, std::less<>> denied_;
};

/// True for a built-in command name ("plugin:" prefix).
inline bool is_plugin_command(std::string_view name) { return name.starts_with("plugin:"); }

}  // namespace tavo::app::shell
