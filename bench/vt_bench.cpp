// The terminal screen model's reading speed against libvterm on the same bytes, in one
// run. The colour stream is a recorded terminal session: `ls -lR --color=always` over
// /usr/bin, /usr/lib and /usr/share run under `script` (so lines end in CR LF as a
// terminal receives them), cut at 7.2 MB. The plain stream is the same listing without its
// colour sequences. Both are fed in 4 KiB reads to an 80 x 24 screen, as a pseudo-terminal
// reader would; libvterm's screen keeps its scrollback in a 3000-row ring like ours.

#include <benchmark/benchmark.h>
#include <unistd.h>
#include <vterm.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "remote/pty/vt_screen.hpp"

namespace {

using tavo::remote::pty::VtScreenBuffer;

constexpr int kCols = 80;
constexpr int kRows = 24;
constexpr std::size_t kRead = 4096;
constexpr std::size_t kScrollbackRows = 3000;

struct Streams {
  std::string colour;
  std::string plain;
};

std::string strip_colour(const std::string& in) {
  std::string out;
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '\x1b' && i + 1 < in.size() && in[i + 1] == '[') {
      std::size_t j = i + 2;
      while (j < in.size() && ((in[j] >= '0' && in[j] <= '9') || in[j] == ';')) ++j;
      if (j < in.size() && in[j] == 'm') {
        i = j;
        continue;
      }
    }
    out.push_back(in[i]);
  }
  return out;
}

const Streams& streams() {
  static const Streams s = [] {
    Streams out;
    char path[] = "/tmp/tavo-vt-bench-XXXXXX";
    const int fd = ::mkstemp(path);
    if (fd < 0) return out;
    ::close(fd);
    const std::string command =
        std::string("script -q -c 'ls -lR --color=always /usr/bin /usr/lib /usr/share 2>/dev/null"
                    " | head -c 7200000' ") +
        path + " </dev/null >/dev/null 2>&1";
    if (std::system(command.c_str()) == 0) {
      std::ifstream in(path, std::ios::binary);
      std::string all{std::istreambuf_iterator<char>(in), {}};
      // The typescript's first line is script's own header, its last its trailer.
      const std::size_t start = all.find('\n');
      const std::size_t end = all.rfind("\nScript done");
      if (start != std::string::npos) {
        out.colour = all.substr(start + 1, end == std::string::npos ? std::string::npos : end - start);
      }
    }
    ::unlink(path);
    out.plain = strip_colour(out.colour);
    return out;
  }();
  return s;
}

const std::string& stream_of(bool colour) { return colour ? streams().colour : streams().plain; }

/// libvterm's screen with a scrollback ring: what a libvterm user keeps for a terminal.
class LibvtermScreen {
 public:
  LibvtermScreen() : ring_(kScrollbackRows * kCols) {
    vt_ = vterm_new(kRows, kCols);
    vterm_set_utf8(vt_, 1);
    VTermScreen* screen = vterm_obtain_screen(vt_);
    callbacks_.sb_pushline = &LibvtermScreen::push_line;
    vterm_screen_set_callbacks(screen, &callbacks_, this);
    vterm_screen_enable_altscreen(screen, 1);
    vterm_screen_reset(screen, 1);
  }
  ~LibvtermScreen() { vterm_free(vt_); }
  LibvtermScreen(const LibvtermScreen&) = delete;
  LibvtermScreen& operator=(const LibvtermScreen&) = delete;

  void feed(const char* bytes, std::size_t n) { vterm_input_write(vt_, bytes, n); }

 private:
  static int push_line(int cols, const VTermScreenCell* cells, void* user) {
    auto* self = static_cast<LibvtermScreen*>(user);
    const std::size_t n = static_cast<std::size_t>(std::min(cols, kCols));
    std::memcpy(&self->ring_[self->next_ * kCols], cells, n * sizeof(VTermScreenCell));
    self->next_ = (self->next_ + 1) % kScrollbackRows;
    return 1;
  }

  VTerm* vt_ = nullptr;
  VTermScreenCallbacks callbacks_{};
  std::vector<VTermScreenCell> ring_;
  std::size_t next_ = 0;
};

double g_libvterm_rate[2] = {0, 0};  // bytes per second: plain, colour

template <class Screen, class Feed>
double run(benchmark::State& state, const std::string& bytes, Feed feed) {
  if (bytes.empty()) {
    state.SkipWithError("no recorded stream (script and ls are needed)");
    return 0;
  }
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    Screen screen;
    for (std::size_t at = 0; at < bytes.size(); at += kRead)
      feed(screen, bytes.data() + at, std::min(kRead, bytes.size() - at));
    benchmark::ClobberMemory();
  }
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
  const double total = static_cast<double>(state.iterations()) * static_cast<double>(bytes.size());
  state.SetBytesProcessed(static_cast<std::int64_t>(total));
  state.counters["MB_per_s"] = total / elapsed.count() / 1e6;
  return total / elapsed.count();
}

struct OurScreen {
  VtScreenBuffer buffer{kCols, kRows};
};

void BM_Libvterm(benchmark::State& state) {
  const bool colour = state.range(0) != 0;
  g_libvterm_rate[colour] = run<LibvtermScreen>(
      state, stream_of(colour),
      [](LibvtermScreen& s, const char* p, std::size_t n) { s.feed(p, n); });
  state.SetLabel(colour ? "colour" : "plain");
}

void BM_VtScreenBuffer(benchmark::State& state) {
  const bool colour = state.range(0) != 0;
  const double rate = run<OurScreen>(state, stream_of(colour), [](OurScreen& s, const char* p, std::size_t n) {
    benchmark::DoNotOptimize(s.buffer.feed(std::string_view(p, n)));
  });
  state.SetLabel(colour ? "colour" : "plain");
  if (g_libvterm_rate[colour] > 0) state.counters["vs_libvterm"] = rate / g_libvterm_rate[colour];
}

// libvterm first: each of ours reports its ratio to the libvterm run on the same stream.
BENCHMARK(BM_Libvterm)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_VtScreenBuffer)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

}  // namespace

TAVO_BENCH_MAIN()
