#include "app/commands/ui_update.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <limits>
#include <system_error>
#include <utility>

#include "app/base/program_path.hpp"
#include "base/utf8.hpp"
#include "json/writer.hpp"
#include "proto/policy/display_version.hpp"

namespace tavo::app::commands {

namespace fs = std::filesystem;

namespace {

enum class LeftoverKind : std::uint8_t { missing, file, directory, other };

// What a name leads to (a link counts as its target) and whether the name is a link.
struct Leftover {
  LeftoverKind kind = LeftoverKind::missing;
  bool link = false;
};

LeftoverKind leftover_kind(const struct stat& st) {
  if (S_ISREG(st.st_mode)) return LeftoverKind::file;
  if (S_ISDIR(st.st_mode)) return LeftoverKind::directory;
  return LeftoverKind::other;
}

Leftover inspect_leftover(const fs::path& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) return {};
  if (!S_ISLNK(st.st_mode)) return {leftover_kind(st), false};
  if (::stat(path.c_str(), &st) != 0) return {LeftoverKind::other, true};
  return {leftover_kind(st), true};
}

// Removes a matched leftover: a link as the link, a directory with its contents (links
// inside are removed, never followed).
void remove_if(const fs::path& path, LeftoverKind wanted) {
  const Leftover e = inspect_leftover(path);
  if (e.kind != wanted) return;
  if (e.link || wanted == LeftoverKind::file) {
    ::unlink(path.c_str());
    return;
  }
  std::error_code ec;
  fs::remove_all(path, ec);
}

// The UTF-8 names of a folder's entries; none when it cannot be listed.
std::vector<std::string> entry_names(const fs::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (is_valid_utf8(name)) names.push_back(std::move(name));
  }
  return names;
}

bool ends_with_any(std::string_view name, std::initializer_list<std::string_view> suffixes) {
  return std::ranges::any_of(suffixes, [&](std::string_view s) { return name.ends_with(s); });
}

void sweep_exe_dir(const fs::path& dir) {
  constexpr std::array kFixedNames = {"tavo-remote-app.old.exe", "tavo-remote-app.staging.exe",
                                      "tavo-remote.old.exe", "tavo-remote.staging.exe"};
  for (const char* name : kFixedNames) remove_if(dir / name, LeftoverKind::file);
  for (const std::string& name : entry_names(dir)) {
    const std::string lower = ascii_lower(name);
    const bool file_candidate =
        (lower.starts_with("tavo-remote") &&
         ends_with_any(lower, {".old.exe", ".staging.exe", ".staging"})) ||
        name.starts_with(".tavo-remote-stage-");
    if (file_candidate && inspect_leftover(dir / name).kind == LeftoverKind::file) {
      remove_if(dir / name, LeftoverKind::file);
      continue;
    }
    if (name.starts_with(".tavo-remote-ota-stage-") || name == ".TaVo-Remote-backup.app")
      remove_if(dir / name, LeftoverKind::directory);
  }
}

void sweep_data_dir(const fs::path& data_dir) {
  const fs::path hot_ui = data_dir / "hot_ui";
  for (const std::string& name : entry_names(hot_ui)) {
    if (name.starts_with(".staging-") && inspect_leftover(hot_ui / name).kind == LeftoverKind::directory)
      remove_if(hot_ui / name, LeftoverKind::directory);
    else if (name == "state.json.tmp")
      remove_if(hot_ui / name, LeftoverKind::file);
  }
  const fs::path updates = data_dir / "updates";
  for (const std::string& name : entry_names(updates)) {
    const std::string lower = ascii_lower(name);
    if (lower.find(".part.") != std::string::npos || lower.ends_with(".staging"))
      remove_if(updates / name, LeftoverKind::file);
  }
}

}  // namespace

HotUiBootDescriptor HotUiBootDescriptor::inactive() {
  const std::string native = proto::policy::native_build_version();
  return {.active = false, .version = native, .native_version = native};
}

std::string write_hot_ui_boot_descriptor(const HotUiBootDescriptor& descriptor) {
  std::string out;
  json::write_record_text(out, descriptor);
  return out;
}

HotUiBootDescriptor get_hot_ui_boot_descriptor_inner() { return HotUiBootDescriptor::inactive(); }

void init_hot_ui_on_startup() { proto::policy::set_active_ota_ui_version(std::nullopt); }

std::uint8_t update_progress_percent(std::string_view stage, std::uint64_t downloaded_bytes,
                                     std::uint64_t total_bytes) {
  if (stage == "done" || stage == "applying" || stage == "verifying") return 100;
  if (total_bytes == 0) return 0;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  const std::uint64_t scaled = downloaded_bytes > kMax / 100 ? kMax : downloaded_bytes * 100;
  return static_cast<std::uint8_t>(std::min<std::uint64_t>(scaled / total_bytes, 100));
}

void emit_app_update_progress(AppEvents* events, std::string stage, std::string version,
                              std::uint64_t downloaded_bytes, std::uint64_t total_bytes,
                              std::uint64_t speed_bps, std::string detail) {
  if (!events) return;
  const std::uint8_t percent = update_progress_percent(stage, downloaded_bytes, total_bytes);
  const AppUpdateProgressEvent event{
      .stage = std::move(stage),
      .version = std::move(version),
      .downloaded_bytes = downloaded_bytes,
      .total_bytes = total_bytes,
      .percent = percent,
      .speed_bps = speed_bps,
      .detail = std::move(detail),
  };
  std::string payload;
  json::write_record_text(payload, event);
  events->emit(kAppUpdateProgressEvent, payload);
}

void cleanup_stale_old_executables() {
  const auto exe = running_program_path();
  if (!exe || !exe->has_parent_path()) return;
  sweep_stale_ota_artifacts_in_dirs(exe->parent_path(), std::nullopt);
}

void sweep_stale_ota_artifacts_in_dirs(const std::optional<fs::path>& exe_dir,
                                       const std::optional<fs::path>& data_dir) {
  if (exe_dir) sweep_exe_dir(*exe_dir);
  if (data_dir) sweep_data_dir(*data_dir);
}

}  // namespace tavo::app::commands
