// The crash hooks: the panic hook for exceptions that escape background work, the
// terminate handler and the fatal-signal handlers. Everything the signal path needs (the
// record's paths, a table of the loaded code modules, the unwinder) is prepared at
// install time; the handler itself only reads fixed memory and calls async-signal-safe
// functions (clock_gettime, open, write, close, rename, sigaction, raise, nanosleep) and the
// unwinder behind backtrace(), which is loaded up front.

#include <cxxabi.h>
#include <dlfcn.h>
#include <elf.h>
#include <execinfo.h>
#include <fcntl.h>
#include <link.h>
#include <signal.h>
#include <unistd.h>

#include <fmt/format.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <memory>
#include <mutex>

#include "base/panic.hpp"
#include "base/signal_stack.hpp"
#include "crash/guard.hpp"
#include "crash/guard_state.hpp"
#include "crash/scrub.hpp"
#include "diag/clock.hpp"

extern "C" char* program_invocation_short_name;  // glibc

namespace tavo::crash::detail {
namespace {

constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
constexpr int kMaxFrames = 64;
constexpr std::string_view kTerminateWithoutException =
    "std::terminate called without an active exception";

// ---- the loaded code modules, for frames written as module+offset --------------------

struct CodeModule {
  std::uintptr_t start = 0;
  std::uintptr_t end = 0;
  std::uintptr_t base = 0;
  char name[64] = {};
};

CodeModule g_modules[256];
int g_module_count = 0;

/// A module's file name, kept to characters that need no escaping in JSON and carry no
/// path (so no user name).
void copy_module_name(const char* path, char (&out)[64]) {
  const char* name = (path != nullptr && path[0] != '\0') ? path : program_invocation_short_name;
  if (name == nullptr) name = "?";
  if (const char* slash = std::strrchr(name, '/')) name = slash + 1;
  std::size_t n = 0;
  for (; name[n] != '\0' && n + 1 < sizeof out; ++n) {
    const char c = name[n];
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '.' || c == '_' || c == '-' || c == '+';
    out[n] = plain ? c : '_';
  }
  out[n] = '\0';
}

int collect_module(dl_phdr_info* info, std::size_t, void*) {
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const auto& ph = info->dlpi_phdr[i];
    if (ph.p_type != PT_LOAD || (ph.p_flags & PF_X) == 0) continue;
    if (g_module_count == static_cast<int>(std::size(g_modules))) return 1;
    CodeModule& m = g_modules[g_module_count++];
    m.base = info->dlpi_addr;
    m.start = info->dlpi_addr + ph.p_vaddr;
    m.end = m.start + ph.p_memsz;
    copy_module_name(info->dlpi_name, m.name);
  }
  return 0;
}

const CodeModule* module_of(std::uintptr_t pc) {
  for (int i = 0; i < g_module_count; ++i) {
    if (pc >= g_modules[i].start && pc < g_modules[i].end) return &g_modules[i];
  }
  return nullptr;
}

// ---- a writer into fixed memory, for the signal path ---------------------------------

class FixedWriter {
 public:
  FixedWriter(char* buf, std::size_t cap) : buf_(buf), cap_(cap) {}

  void text(std::string_view s) {
    const std::size_t n = s.size() < cap_ - len_ ? s.size() : cap_ - len_;
    std::memcpy(buf_ + len_, s.data(), n);
    len_ += n;
  }
  void decimal(std::uint64_t v) {
    char tmp[20];
    int n = 0;
    do {
      tmp[n++] = static_cast<char>('0' + v % 10);
      v /= 10;
    } while (v != 0);
    while (n > 0) text(std::string_view(&tmp[--n], 1));
  }
  void hex(std::uintptr_t v) {
    char tmp[2 * sizeof v];
    int n = 0;
    do {
      tmp[n++] = "0123456789abcdef"[v & 0xF];
      v >>= 4;
    } while (v != 0);
    text("0x");
    while (n > 0) text(std::string_view(&tmp[--n], 1));
  }
  std::size_t size() const { return len_; }
  std::string_view view() const { return {buf_, len_}; }

 private:
  char* buf_;
  std::size_t cap_;
  std::size_t len_ = 0;
};

/// "#3 libfoo.so+0x1a2b" (or "#3 0x7f..." outside every known module).
void write_frame(FixedWriter& w, int index, std::uintptr_t pc) {
  w.text("#");
  w.decimal(static_cast<std::uint64_t>(index));
  w.text(" ");
  if (const CodeModule* m = module_of(pc)) {
    w.text(m->name);
    w.text("+");
    w.hex(pc - m->base);
  } else {
    w.hex(pc);
  }
}

std::uint64_t wall_ms_now() {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  if (ts.tv_sec < 0) return 0;
  return static_cast<std::uint64_t>(ts.tv_sec) * 1000 + static_cast<std::uint64_t>(ts.tv_nsec) / 1'000'000;
}

std::uint64_t uptime_secs_since(std::int64_t start_ns) {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  const std::int64_t now = static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
  return now > start_ns ? static_cast<std::uint64_t>((now - start_ns) / 1'000'000'000) : 0;
}

struct SignalText {
  std::string_view name;
  std::string_view meaning;
};

SignalText signal_text(int sig) {
  switch (sig) {
    case SIGSEGV: return {"SIGSEGV", "invalid memory reference"};
    case SIGBUS: return {"SIGBUS", "bus error"};
    case SIGILL: return {"SIGILL", "illegal instruction"};
    case SIGFPE: return {"SIGFPE", "arithmetic fault"};
    case SIGABRT: return {"SIGABRT", "abort"};
    default: return {"signal", "fatal signal"};
  }
}

// The record of a fatal signal. Its texts are fixed words, numbers and module file names,
// so there is nothing in it to scrub.
void write_signal_record(const GuardState& state, int sig, const siginfo_t* info) {
  static char buf[16 * 1024];
  FixedWriter w(buf, sizeof buf);
  SignalText st = signal_text(sig);
  if ((sig == SIGSEGV || sig == SIGBUS) && info != nullptr && in_stack_guard(info->si_addr)) {
    st.meaning = "stack overflow";
  }
  w.text(R"({"crash_kind":")");
  w.text(kPanicCrashKind);
  w.text(R"(","signal_or_code":")");
  w.text(kPanicSignalOrCode);
  w.text(R"(","error_summary":"fatal signal )");
  w.text(st.name);
  w.text(" (");
  w.text(st.meaning);
  w.text(")");
  if (sig != SIGABRT && info != nullptr) {
    w.text(" at address ");
    w.hex(reinterpret_cast<std::uintptr_t>(info->si_addr));
  }
  w.text(R"(","location":null,"backtrace_scrubbed":")");
  void* pcs[kMaxFrames];
  const int frames = ::backtrace(pcs, kMaxFrames);
  std::size_t chars = 0;
  for (int i = 0; i < frames; ++i) {
    char line[128];
    FixedWriter f(line, sizeof line);
    write_frame(f, i, reinterpret_cast<std::uintptr_t>(pcs[i]));
    const std::size_t with_break = f.size() + (i > 0 ? 1 : 0);
    if (chars + with_break > kMaxBacktraceChars) break;
    if (i > 0) w.text("\\n");
    w.text(f.view());
    chars += with_break;
  }
  w.text(R"(","uptime_secs":)");
  w.decimal(uptime_secs_since(state.start_monotonic_ns));
  w.text(R"(,"occurred_at_ms":)");
  w.decimal(wall_ms_now());
  w.text("}");

  const int fd = ::open(state.record_temp_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return;
  const bool written = write_fully(fd, w.view());
  ::close(fd);
  if (written) {
    ::rename(state.record_temp_path.c_str(), state.record_path.c_str());
  } else {
    ::unlink(state.record_temp_path.c_str());
  }
}

// ---- fatal signals and terminate -----------------------------------------------------

struct sigaction g_previous_actions[NSIG];
std::terminate_handler g_previous_terminate = nullptr;
// One fatal record per process: an uncaught exception ends in abort(), whose SIGABRT must
// not replace the record of the exception.
std::atomic<bool> g_fatal_claimed{false};
std::atomic<bool> g_fatal_written{false};

/// Lets a second failing thread wait (boundedly) for the first one's record before the
/// process is ended.
void wait_for_fatal_record() {
  for (int i = 0; i < 200 && !g_fatal_written.load(std::memory_order_acquire); ++i) {
    timespec ten_ms{0, 10'000'000};
    ::nanosleep(&ten_ms, nullptr);
  }
}

void pass_signal_on(int sig, siginfo_t* info, void* context) {
  const struct sigaction& prev = g_previous_actions[sig];
  if ((prev.sa_flags & SA_SIGINFO) != 0) {
    if (prev.sa_sigaction != nullptr) prev.sa_sigaction(sig, info, context);
  } else if (prev.sa_handler != SIG_DFL && prev.sa_handler != SIG_IGN && prev.sa_handler != nullptr) {
    prev.sa_handler(sig);
  }
  // Then the default action: the signal stays blocked until this handler returns, and is
  // delivered to the default disposition then.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  ::sigaction(sig, &dfl, nullptr);
  ::raise(sig);
}

void on_fatal_signal(int sig, siginfo_t* info, void* context) {
  const int saved_errno = errno;
  if (GuardState* state = guard_state()) {
    if (!g_fatal_claimed.exchange(true, std::memory_order_acq_rel)) {
      write_signal_record(*state, sig, info);
      g_fatal_written.store(true, std::memory_order_release);
    } else {
      wait_for_fatal_record();
    }
  }
  pass_signal_on(sig, info, context);
  errno = saved_errno;
}

std::string demangled(const char* symbol) {
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> out(
      abi::__cxa_demangle(symbol, nullptr, nullptr, &status), &std::free);
  return status == 0 && out ? std::string(out.get()) : std::string(symbol);
}

/// The calling thread's stack, one frame per line, with symbol names where known.
std::string capture_stack_text() {
  void* pcs[kMaxFrames];
  const int frames = ::backtrace(pcs, kMaxFrames);
  std::string out;
  for (int i = 0; i < frames; ++i) {
    const auto pc = reinterpret_cast<std::uintptr_t>(pcs[i]);
    char line[128];
    FixedWriter f(line, sizeof line);
    write_frame(f, i, pc);
    if (i > 0) out.push_back('\n');
    out.append(f.view());
    Dl_info dl{};
    if (::dladdr(pcs[i], &dl) != 0 && dl.dli_sname != nullptr) {
      out += fmt::format(" {}+0x{:x}", demangled(dl.dli_sname),
                         pc - reinterpret_cast<std::uintptr_t>(dl.dli_saddr));
    }
  }
  return out;
}

/// A panic message as a record keeps it, and as standard error may show it: scrubbed and
/// cut to the summary's length.
std::string summary_text(std::string_view message) {
  return truncate_chars(scrub_crash_text(message), kMaxSummaryChars);
}

CapturedPanicRecord panic_record(std::string summary, std::string_view location) {
  CapturedPanicRecord r;
  r.crash_kind = kPanicCrashKind;
  r.signal_or_code = std::string(kPanicSignalOrCode);
  r.error_summary = std::move(summary);
  if (!location.empty()) r.location = scrub_crash_text(location);
  r.backtrace_scrubbed = truncate_chars(scrub_crash_text(capture_stack_text()), kMaxBacktraceChars);
  r.uptime_secs = crash_guard_uptime_secs();
  r.occurred_at_ms = diag::epoch_ms_or_zero(diag::diag_clock().wall());
  return r;
}

// Writes the record, then the record's scrubbed summary to standard error in place of the
// standard library's report, which would print the raw exception text.
[[noreturn]] void on_terminate() {
  std::string summary;
  try {
    const std::exception_ptr error = std::current_exception();
    summary = summary_text(error ? describe_exception(error) : std::string(kTerminateWithoutException));
  } catch (...) {
  }
  if (GuardState* state = guard_state()) {
    if (!g_fatal_claimed.exchange(true, std::memory_order_acq_rel)) {
      try {
        write_panic_record(*state, panic_record(summary, {}));
      } catch (...) {
      }
      g_fatal_written.store(true, std::memory_order_release);
    } else {
      wait_for_fatal_record();
    }
  }
  std::fprintf(stderr, "tavo: terminate called: %s\n", summary.c_str());
  if (g_previous_terminate != nullptr && g_previous_terminate != __gnu_cxx::__verbose_terminate_handler) {
    g_previous_terminate();
  }
  std::abort();
}

// ---- exceptions escaping background work ---------------------------------------------

void record_background_panic(const PanicInfo& info) {
  if (GuardState* state = guard_state()) {
    write_panic_record(*state, panic_record(summary_text(info.message), info.location));
  }
}

struct PreviousPanicHook {
  std::mutex mutex;
  PanicHook hook;
};

void install_panic_hook() {
  auto previous = std::make_shared<PreviousPanicHook>();
  PanicHook before = set_panic_hook([previous](const PanicInfo& info) {
    record_background_panic(info);
    PanicHook next;
    {
      std::lock_guard lock(previous->mutex);
      next = previous->hook;
    }
    if (next) {
      next(info);
    } else {
      print_panic_report(info);
    }
  });
  std::lock_guard lock(previous->mutex);
  previous->hook = std::move(before);
}

void install_process_handlers() {
  void* warm[4];
  ::backtrace(warm, 4);  // loads the unwinder now, not inside a signal handler
  dl_iterate_phdr(collect_module, nullptr);
  set_stderr_scrubber(&summary_text);
  g_previous_terminate = std::set_terminate(on_terminate);
  for (int sig : kFatalSignals) {
    struct sigaction sa {};
    sa.sa_sigaction = on_fatal_signal;
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&sa.sa_mask);
    ::sigaction(sig, &sa, &g_previous_actions[sig]);
  }
}

}  // namespace

void install_crash_hooks() {
  static std::once_flag once;
  std::call_once(once, install_process_handlers);
  install_panic_hook();
}

}  // namespace tavo::crash::detail
