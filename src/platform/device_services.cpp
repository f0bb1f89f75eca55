#include "platform/device_services.hpp"

#include <sys/utsname.h>
#include <unistd.h>

#include <mutex>

#include "base/utf8.hpp"

namespace tavo::platform {
namespace {

// The system side: the pasteboard itself.
struct Pasteboard {
  std::mutex mu;
  std::optional<std::string> text;
  std::int64_t change_count = 0;
  std::uint64_t reads = 0;
  bool active = true;
};
Pasteboard& board() {
  static Pasteboard p;
  return p;
}

// The bridge side: the cache and the change count last seen.
struct ClipboardCache {
  std::mutex mu;
  std::optional<std::string> text;
  std::int64_t last_change = -1;
};
ClipboardCache& cache() {
  static ClipboardCache c;
  return c;
}

}  // namespace

std::string format_device_name(std::optional<std::string_view> name, std::optional<std::string_view> model,
                               std::optional<std::string_view> system_name,
                               std::optional<std::string_view> system_version) {
  const std::string_view m = model.value_or("iPhone");
  const std::string_view sys = system_name.value_or("iOS");
  const std::string_view ver = system_version.value_or("");
  std::string_view base = m;
  if (name && !name->empty() && *name != "iPhone" && *name != "iPad") base = *name;
  std::string out(base);
  if (!ver.empty()) out.append(" (").append(sys).append(" ").append(ver).append(")");
  return out;
}

std::string device_name() {
  char host[256] = {};
  std::optional<std::string_view> name;
  if (::gethostname(host, sizeof host - 1) == 0 && host[0] != '\0') name = host;
  utsname u{};
  std::optional<std::string_view> sys, release, machine;
  if (::uname(&u) == 0) sys = u.sysname, release = u.release, machine = u.machine;
  return format_device_name(name, machine, sys, release);
}

std::optional<std::string> clipboard_read() {
  Pasteboard& p = board();
  ClipboardCache& c = cache();
  std::int64_t change = 0;
  {
    std::lock_guard lock(p.mu);
    if (!p.active) {
      std::lock_guard l(c.mu);
      return c.text;
    }
    change = p.change_count;
  }
  {
    std::lock_guard lock(c.mu);
    if (change == c.last_change) return c.text;
  }
  std::optional<std::string> text;
  {
    std::lock_guard lock(p.mu);
    ++p.reads;
    text = p.text;
    change = p.change_count;
  }
  std::lock_guard lock(c.mu);
  c.last_change = change;
  c.text.reset();
  if (!text || text->empty()) return std::nullopt;
  c.text = *text;
  return text;
}

bool clipboard_write(std::string_view text) {
  if (!is_valid_utf8(text)) return false;
  ClipboardCache& c = cache();
  {
    std::lock_guard lock(c.mu);
    c.text.reset();
    if (!text.empty()) c.text = std::string(text);
  }
  Pasteboard& p = board();
  std::int64_t change = 0;
  {
    std::lock_guard lock(p.mu);
    p.text = std::string(text);
    change = ++p.change_count;
  }
  std::lock_guard lock(c.mu);
  c.last_change = change;
  return true;
}

void pasteboard_set_by_other_app(std::optional<std::string> text) {
  Pasteboard& p = board();
  std::lock_guard lock(p.mu);
  p.text = std::move(text);
  ++p.change_count;
}

std::uint64_t pasteboard_reads() {
  Pasteboard& p = board();
  std::lock_guard lock(p.mu);
  return p.reads;
}

void set_application_active(bool active) {
  Pasteboard& p = board();
  std::lock_guard lock(p.mu);
  p.active = active;
}

}  // namespace tavo::platform
