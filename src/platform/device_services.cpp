#include "platform/device_services.hpp"

#include <sys/utsname.h>
#include <unistd.h>

#include <atomic>
#include <boost/url/parse.hpp>
#include <cstdlib>
#include <mutex>

#include "base/utf8.hpp"
#include "platform/device_bridge.hpp"
#include "platform/installed.hpp"
#include "platform/open_with.hpp"
#include "platform/main_loop.hpp"
#include "platform/qr_decode.hpp"
#include "platform/screen_capture.hpp"
#include "platform/x11_clipboard.hpp"


namespace tavo::platform {
namespace {

using std::chrono::milliseconds;

constexpr milliseconds kNameBound{1000};
constexpr milliseconds kClipboardReadBound{1000};
constexpr milliseconds kClipboardWriteBound{800};
constexpr std::string_view kFallbackDeviceName = "iPhone (iOS)";

// The pasteboard in use with the bridge's cache of it: the last text known and the change
// count it was known at. A new pasteboard comes with an empty cache, since its change
// counts are its own. The pasteboard is touched on the main loop; the cache's lock is held
// only for short updates, never while the pasteboard is read or written.
struct ClipboardInUse {
  explicit ClipboardInUse(std::shared_ptr<Pasteboard> b) : board(std::move(b)) {}
  const std::shared_ptr<Pasteboard> board;
  std::mutex mu;
  std::optional<std::string> text;
  std::int64_t last_change = -1;  // no change count equals it: the first read reads
};

// Installed from anywhere.
Installed<ClipboardInUse> g_clipboard;

std::shared_ptr<Pasteboard> default_pasteboard() {
  if (const char* d = std::getenv("DISPLAY"); d != nullptr && *d != '\0') {
    if (auto x = make_x11_pasteboard(d)) return x;
  }
  return std::make_shared<MemoryPasteboard>();
}

// The clipboard in use, its default made on first use (on the main loop).
std::shared_ptr<ClipboardInUse> clipboard() {
  return g_clipboard.get([] { return std::make_shared<ClipboardInUse>(default_pasteboard()); });
}

// The text the cache holds; none before any pasteboard was made. Makes nothing, so any
// thread may ask.
std::optional<std::string> cached_text() {
  const auto in_use = g_clipboard.current();
  if (!in_use) return std::nullopt;
  std::lock_guard lock(in_use->mu);
  return in_use->text;
}

std::atomic<bool> g_active{true};
std::atomic<bool> g_observers{false};

void register_lifecycle_observers() { g_observers.store(true, std::memory_order_release); }

// The main-loop step of a clipboard read.
std::optional<std::string> read_clipboard_on_loop() {
  if (!g_active.load(std::memory_order_acquire)) return cached_text();
  const auto in_use = clipboard();
  const std::int64_t change = in_use->board->change_count();
  {
    std::lock_guard lock(in_use->mu);
    if (change == in_use->last_change) return in_use->text;
  }
  std::optional<std::string> text = in_use->board->text();
  std::lock_guard lock(in_use->mu);
  in_use->last_change = change;
  in_use->text.reset();
  if (!text || text->empty()) return std::nullopt;
  in_use->text = *text;
  return text;
}

// Waits for the opener so that it leaves no zombie; the opener may keep a browser in the
// foreground for as long as the user browses, so this wait has no bound of its own.
bool valid_web_url(std::string_view url) {
  if (url.empty() || !is_valid_utf8(url)) return false;
  // A URI, not an absolute-URI: a link may end in a #fragment.
  auto u = boost::urls::parse_uri(url);
  if (!u) return false;
  const std::string scheme = ascii_lower(u->scheme());
  return (scheme == "http" || scheme == "https") && u->has_authority() && !u->encoded_host().empty();
}

}  // namespace

// --- the memory pasteboard ----------------------------------------------------------

struct MemoryPasteboard::State {
  std::mutex mu;
  std::optional<std::string> text;
  std::int64_t change_count = 0;
  std::uint64_t reads = 0;
};

MemoryPasteboard::MemoryPasteboard() : state_(std::make_shared<State>()) {}

std::int64_t MemoryPasteboard::change_count() {
  std::lock_guard lock(state_->mu);
  return state_->change_count;
}
std::optional<std::string> MemoryPasteboard::text() {
  std::lock_guard lock(state_->mu);
  ++state_->reads;
  return state_->text;
}
bool MemoryPasteboard::set_text(std::string_view text) {
  std::lock_guard lock(state_->mu);
  state_->text = std::string(text);
  ++state_->change_count;
  return true;
}
void MemoryPasteboard::set_by_other_app(std::optional<std::string> text) {
  std::lock_guard lock(state_->mu);
  state_->text = std::move(text);
  ++state_->change_count;
}
std::uint64_t MemoryPasteboard::reads() {
  std::lock_guard lock(state_->mu);
  return state_->reads;
}

void set_pasteboard(std::shared_ptr<Pasteboard> board) {
  const bool fixed = board != nullptr;
  g_clipboard.set(fixed ? std::make_shared<ClipboardInUse>(std::move(board)) : nullptr, fixed);
}

void release_pasteboard() {
  // Dropped here, outside the installer's lock: the X server's pasteboard joins its thread.
  (void)g_clipboard.exchange(std::make_shared<ClipboardInUse>(std::make_shared<MemoryPasteboard>()));
}

void set_application_active(bool active) { g_active.store(active, std::memory_order_release); }

void notify_memory_warning() {
  MainLoop::shared().run_async([] {
    if (g_observers.load(std::memory_order_acquire)) screen_capture_memory_warning();
  });
}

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

namespace bridge {

void configure_audio_session() { MainLoop::shared().run_async(register_lifecycle_observers); }

std::optional<std::string> get_device_name() {
  auto name = std::make_shared<std::string>();
  const bool in_time = MainLoop::shared().run_bounded(kNameBound, [name] {
    char host[256] = {};
    std::optional<std::string_view> host_name;
    if (::gethostname(host, sizeof host - 1) == 0 && host[0] != '\0') host_name = host;
    utsname u{};
    std::optional<std::string_view> sys, release, machine;
    if (::uname(&u) == 0) sys = u.sysname, release = u.release, machine = u.machine;
    *name = format_device_name(host_name, machine, sys, release);
  });
  if (!in_time) return std::string(kFallbackDeviceName);
  return *name;
}

std::optional<std::string> get_clipboard() {
  auto out = std::make_shared<std::optional<std::string>>();
  if (!MainLoop::shared().run_bounded(kClipboardReadBound, [out] { *out = read_clipboard_on_loop(); }))
    return cached_text();
  return *out;
}

bool set_clipboard(std::string_view text) {
  if (!is_valid_utf8(text) || text.find('\0') != std::string_view::npos) return false;
  // The write happens on the main loop or not at all: a caller that gave up has been told
  // false, so a late write must not change the pasteboard behind its back.
  enum : int { kWaiting, kClaimed, kGivenUp };
  struct Write {
    std::atomic<int> phase{kWaiting};
    std::string text;
    bool stored = false;
  };
  auto w = std::make_shared<Write>();
  w->text = std::string(text);
  auto step = [w] {
    int expected = kWaiting;
    if (!w->phase.compare_exchange_strong(expected, kClaimed)) return;
    const auto in_use = clipboard();
    if (!in_use->board->set_text(w->text)) return;
    const std::int64_t change = in_use->board->change_count();
    std::lock_guard lock(in_use->mu);
    in_use->text.reset();
    if (!w->text.empty()) in_use->text = w->text;
    in_use->last_change = change;
    w->stored = true;
  };
  if (MainLoop::shared().run_bounded(kClipboardWriteBound, step)) return w->stored;
  int expected = kWaiting;
  if (w->phase.compare_exchange_strong(expected, kGivenUp)) return false;
  // The step began just at the bound: it is short, so wait for its end.
  MainLoop::shared().run_bounded(kClipboardWriteBound, [] {});
  return w->stored;
}

bool open_external_url(std::string_view url) {
  if (!valid_web_url(url)) return false;
  // The opener's failure to start is not reported: the page asked, the desktop decides.
  MainLoop::shared().run_async([u = std::string(url)] { (void)open_with("xdg-open", u); });
  return true;
}

void set_keep_screen_awake(bool) { MainLoop::shared().run_async(register_lifecycle_observers); }

void haptic_tap(int) { MainLoop::shared().run_async(register_lifecycle_observers); }

std::optional<std::string> decode_qr_rgba(std::span<const std::uint8_t> rgba, std::uint32_t width,
                                          std::uint32_t height) {
  return decode_qr_code(rgba, width, height);
}

bool biometric_available() { return false; }
bool authenticate_biometric(std::optional<std::string_view>) { return false; }
bool ensure_camera_permission() { return true; }

}  // namespace bridge
}  // namespace tavo::platform
