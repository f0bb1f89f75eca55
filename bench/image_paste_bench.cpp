// A 24 MiB image pasted from the page: the arguments read from the page's text, the
// base64 decoded and the image staged as a file (then removed), against OpenSSL's
// EVP_DecodeBlock of the same base64 text plus one write of the bytes to a file, in the
// same run (goal: ours at >= 50% of that rate). The peak memory of one paste is measured
// in a child process of its own: over the process before the page's text existed, and
// over the process holding it (goal: <= 2.5x the image).
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "app/commands/command_args.hpp"
#include "app/commands/paste.hpp"
#include "bench_support.hpp"
#include "remote/ws/base64.hpp"

namespace {

using namespace tavo;
using namespace tavo::app::commands;
namespace fs = std::filesystem;

constexpr int kRepetitions = 5;
constexpr std::size_t kImageBytes = kMaxPastedImageBytes;

std::string make_payload() {
  std::vector<std::uint8_t> image(kImageBytes);
  std::uint64_t x = 0x9e3779b97f4a7c15ULL;
  for (auto& b : image) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    b = static_cast<std::uint8_t>(x);
  }
  return R"({"hostId":"h","targetId":"t","fileName":"shot.png","imageBase64":")" + remote::ws::base64_encode(image) +
         "\"}";
}

const std::string& payload() {
  static const std::string p = make_payload();
  return p;
}
std::string_view base64_text() {
  const std::string& p = payload();
  const auto from = p.find("imageBase64\":\"") + 14;
  return std::string_view(p).substr(from, p.size() - 2 - from);
}

fs::path work_dir() {
  static const fs::path dir = [] {
    fs::path d = fs::temp_directory_path() / ("tavo-paste-bench-" + std::to_string(::getpid()));
    fs::create_directories(d);
    return d;
  }();
  return dir;
}

// One paste as the body does it, without the host.
bool paste_once(const std::string& text) {
  auto args = read_command_args(*find_command("paste_image_to_remote_terminal"), text);
  if (!args) return false;
  auto staged = stage_pasted_image(work_dir(), pasted_image_extension(args->opt_text(2)), 1, args->text(3));
  if (!staged) return false;
  remove_staged_paste(*staged);
  return true;
}

void bench_ours(benchmark::State& state) {
  const std::string& text = payload();
  for (auto _ : state) {
    if (!paste_once(text)) state.SkipWithError("paste failed");
  }
  state.counters["images_per_second"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void bench_openssl(benchmark::State& state) {
  const std::string_view b64 = base64_text();
  const fs::path file = work_dir() / "reference.png";
  for (auto _ : state) {
    std::vector<unsigned char> out(b64.size() / 4 * 3);
    const int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(b64.data()),
                                  static_cast<int>(b64.size()));
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (n < 0 || fd < 0 || ::write(fd, out.data(), kImageBytes) != static_cast<ssize_t>(kImageBytes))
      state.SkipWithError("reference failed");
    ::close(fd);
    ::unlink(file.c_str());
  }
  state.counters["images_per_second"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

long status_kib(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) == 0) return std::strtol(line.c_str() + std::char_traits<char>::length(key), nullptr, 10);
  }
  return -1;
}

// In a child that starts before the parent holds any of the large buffers: the growth of
// its peak resident memory over the process before the page's text was built, and over
// the process holding it, in KiB.
std::pair<long, long> paste_peak_kib() {
  int fds[2];
  if (::pipe(fds) != 0) return {-1, -1};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    const long before_text = status_kib("VmRSS:");
    std::string text = make_payload();
    // Building the text peaks above the paste itself (image, its base64 and the body at
    // once): the paste's peak is counted from here.
    if (FILE* f = std::fopen("/proc/self/clear_refs", "w")) {
      std::fputs("5", f);
      std::fclose(f);
    }
    const long with_text = status_kib("VmRSS:");
    // As the shell runs it: the body goes once the arguments are read.
    auto args = read_command_args(*find_command("paste_image_to_remote_terminal"), text);
    std::string().swap(text);
    bool ok = false;
    if (args) {
      auto staged = stage_pasted_image(work_dir(), pasted_image_extension(args->opt_text(2)), 1, args->text(3));
      if (staged) remove_staged_paste(*staged);
      ok = staged.has_value();
    }
    const long peak = status_kib("VmHWM:");
    long out[2] = {ok ? peak - before_text : -1, ok ? peak - with_text : -1};
    if (::write(fds[1], out, sizeof out) != sizeof out) _exit(1);
    _exit(0);
  }
  ::close(fds[1]);
  long got[2] = {-1, -1};
  if (::read(fds[0], got, sizeof got) != sizeof got) got[0] = got[1] = -1;
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return {got[0], got[1]};
}

std::pair<long, long> g_peak{-1, -1};

void print_figures(const tavo::bench::BestRunReporter& r) {
  const double ours = r.best("paste/ours", "images_per_second");
  const double theirs = r.best("paste/EVP_DecodeBlock+write", "images_per_second");
  const double image_kib = static_cast<double>(kImageBytes) / 1024.0;
  std::printf("\nimage paste of %zu bytes (%zu base64 characters), best of %d.\n", kImageBytes, base64_text().size(),
              kRepetitions);
  if (theirs > 0)
    std::printf("  arguments + decode + staging  %.1f images/s   EVP_DecodeBlock + write %.1f images/s   ratio %.2f"
                " (goal >= 0.50)\n",
                ours, theirs, ours / theirs);
  std::printf("  peak resident growth of one paste: %.2fx the image with the page's text counted,"
              " %.2fx over the process holding it (goal <= 2.50)\n",
              static_cast<double>(g_peak.first) / image_kib, static_cast<double>(g_peak.second) / image_kib);
}

}  // namespace

int main(int argc, char** argv) {
  g_peak = paste_peak_kib();
  benchmark::RegisterBenchmark("paste/ours", bench_ours)->Repetitions(tavo::bench::repetitions(kRepetitions))
      ->UseRealTime();
  benchmark::RegisterBenchmark("paste/EVP_DecodeBlock+write", bench_openssl)
      ->Repetitions(tavo::bench::repetitions(kRepetitions))->UseRealTime();
  if (!tavo::bench::initialize_interleaved(argc, argv)) return 1;
  tavo::bench::BestRunReporter reporter(print_figures);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  std::error_code ec;
  fs::remove_all(work_dir(), ec);
  return 0;
}
