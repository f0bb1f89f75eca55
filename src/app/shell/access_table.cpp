#include "app/shell/access_table.hpp"

#include <array>
#include <initializer_list>

namespace tavo::app::shell {
namespace {

constexpr std::array<std::string_view, 7> kWindowPatterns = {
    "crash-dialog", "host-guard-banner", "main", "remote-standalone-*", "remote-vm-*", "settings", "settings-*"};

struct Group {
  std::string_view name;
  std::initializer_list<std::string_view> commands;
};

// What the granted permission sets and single permissions resolve to for this
// application. "app|app_version" is the query of the shell's own version.
const std::array<Group, 9> kGroups = {{
    {"app",
     {"bundle_type", "identifier", "name", "register_listener", "remove_listener", "supports_multiple_windows",
      "version", "app_version"}},
    {"event", {"emit", "emit_to", "listen", "unlisten"}},
    {"image", {"from_bytes", "from_path", "new", "rgba", "size"}},
    {"menu",
     {"append", "create_default", "get", "insert", "is_checked", "is_enabled", "items", "new", "popup", "prepend",
      "remove", "remove_at", "set_accelerator", "set_as_app_menu", "set_as_help_menu_for_nsapp",
      "set_as_window_menu", "set_as_windows_menu_for_nsapp", "set_checked", "set_enabled", "set_icon",
      "set_text", "text"}},
    {"path",
     {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve", "resolve_directory"}},
    {"resources", {"close"}},
    {"tray",
     {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_icon_with_as_template",
      "set_menu", "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip",
      "set_visible"}},
    {"webview", {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"}},
    {"window",
     {"activity_name",      "available_monitors", "close",          "current_monitor",
      "cursor_position",    "destroy",            "get_all_windows", "hide",
      "inner_position",     "inner_size",         "internal_toggle_maximize",
      "is_always_on_top",   "is_closable",        "is_decorated",    "is_enabled",
      "is_focused",         "is_fullscreen",      "is_maximizable",  "is_maximized",
      "is_minimizable",     "is_minimized",       "is_resizable",    "is_visible",
      "monitor_from_point", "outer_position",     "outer_size",      "primary_monitor",
      "scale_factor",       "scene_identifier",   "set_always_on_top", "set_focus",
      "set_fullscreen",     "set_position",       "set_size",        "show",
      "start_dragging",     "theme",              "title",           "unminimize"}},
}};

AccessEntry local_entry() {
  AccessEntry e;
  for (std::string_view p : kWindowPatterns) e.windows.emplace_back(p);
  return e;
}

bool entry_admits(const AccessEntry& e, const CallerIdentity& caller) {
  if (e.context != (caller.local_origin ? ExecutionContext::local : ExecutionContext::remote)) return false;
  for (const auto& p : e.webviews)
    if (p.matches(caller.webview_label)) return true;
  for (const auto& p : e.windows)
    if (p.matches(caller.window_label)) return true;
  return false;
}

}  // namespace

GlobPattern::GlobPattern(std::string_view pattern) : text_(pattern) {
  std::size_t start = 0;
  for (;;) {
    const std::size_t star = pattern.find('*', start);
    parts_.emplace_back(pattern.substr(start, star - start));
    if (star == std::string_view::npos) break;
    start = star + 1;
  }
}

bool GlobPattern::matches(std::string_view text) const {
  if (parts_.size() == 1) return text == parts_[0];
  // First part anchors the start, last part the end; the middle ones are found greedily
  // left to right, which is exact for patterns whose only wildcard is "*".
  const std::string& first = parts_.front();
  const std::string& last = parts_.back();
  if (text.size() < first.size() + last.size()) return false;
  if (!text.starts_with(first) || !text.ends_with(last)) return false;
  std::string_view middle = text.substr(first.size(), text.size() - first.size() - last.size());
  for (std::size_t i = 1; i + 1 < parts_.size(); ++i) {
    const std::size_t at = middle.find(parts_[i]);
    if (at == std::string_view::npos) return false;
    middle.remove_prefix(at + parts_[i].size());
  }
  return true;
}

CommandAccessTable CommandAccessTable::built_in() {
  CommandAccessTable t;
  for (const Group& g : kGroups) {
    for (std::string_view c : g.commands) {
      t.allowed_[std::string("plugin:") + std::string(g.name) + "|" + std::string(c)].push_back(local_entry());
    }
  }
  // Granted twice: by the window group's default set and by its single permission.
  t.allowed_["plugin:window|is_fullscreen"].push_back(local_entry());
  return t;
}

std::vector<const AccessEntry*> CommandAccessTable::resolve(std::string_view command,
                                                            const CallerIdentity& caller) const {
  std::vector<const AccessEntry*> out;
  if (const auto d = denied_.find(command); d != denied_.end()) {
    for (const auto& e : d->second)
      if (entry_admits(e, caller)) return out;
  }
  if (const auto a = allowed_.find(command); a != allowed_.end()) {
    for (const auto& e : a->second)
      if (entry_admits(e, caller)) out.push_back(&e);
  }
  return out;
}

std::optional<std::string> CommandAccessTable::check(std::string_view command, const CallerIdentity& caller) const {
  if (!is_plugin_command(command) && caller.local_origin) return std::nullopt;
  if (!resolve(command, caller).empty()) return std::nullopt;
  return "Command " + std::string(command) + " not allowed by ACL";
}

}  // namespace tavo::app::shell
