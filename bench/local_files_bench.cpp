// Listing a local folder of 100,000 entries with `list_local_files` (its arguments read
// from the page's JSON, the folder opened beneath the browse base and read, the entries
// sorted, the answer written as the page receives it), against a whole `find DIR
// -maxdepth 1 -printf '%y %s %T@ %f\n'` process on the same folder (the limit: one
// readdir and one lstat per entry, printed). Goal: ours at >= 50% of find's listings/s.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json/serialize.hpp>

#include "app/commands/async_body.hpp"
#include "app/commands/body_registry.hpp"
#include "app/commands/command_table.hpp"
#include "app/commands/dispatcher.hpp"
#include "app/state/remote_app_state.hpp"
#include "base/runtime.hpp"
#include "bench_support.hpp"

// Times two ways of listing one generated folder and prints how they compare. A single lazily
// built Folder holds the tree on disk, the runtime and the command dispatcher; both rows go
// through folder(), so whichever runs first builds it, ahead of its timed loop. One row sends a
// command through the dispatcher and waits for the JSON text, the other spawns a process and waits
// for its exit. Each tries its work once untimed and skips itself with an error if that fails.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace tavo;
using namespace tavo::app::commands;

constexpr int kEntries = 100'000;
constexpr int kRepetitions = 5;

// Members are initialised in the order written, so dir has to stay above big, which is built from
// it. The process id in the name keeps two simultaneous runs apart.
struct Folder {
  fs::path dir = fs::temp_directory_path() / ("tavo-local-files-bench-" + std::to_string(::getpid()));
  fs::path big = dir / "home" / "Documents" / "big";
  std::unique_ptr<Runtime> rt = std::move(*Runtime::create(2, "bench-local-files"));
  std::shared_ptr<CommandHandles> handles = std::make_shared<CommandHandles>();
  std::unique_ptr<CommandDispatcher> dispatcher;

  Folder() {
    fs::create_directories(big);
    // Names of mixed case and length, a few folders among them, some bytes in each file.
    for (int i = 0; i < kEntries; ++i) {
      // 7919 shares no factor with 100,000, so the numbers are a scattered permutation of 0 to
      // 99,999 and no two names collide. For example i = 1 gives photo_7919.jpeg, i = 3 gives
      // Report-23757.jpeg and i = 100 gives the folder photo_91900.txt.d. The largest product,
      // about 792 million, still fits an int.
      const std::string name = (i % 3 == 0 ? "Report-" : "photo_") + std::to_string((i * 7919) % kEntries) +
                               (i % 2 == 0 ? ".txt" : ".jpeg");
      if (i % 100 == 0) {
        fs::create_directory(big / (name + ".d"));
        continue;
      }
      const int fd = ::open((big / name).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
      if (fd >= 0) {
        (void)::ftruncate(fd, i % 4096);
        ::close(fd);
      }
    }
    ::setenv("HOME", (dir / "home").c_str(), 1);
    // HOME already points into the temporary tree here, so the state and dispatcher are built
    // against it and not against the user's own home.
    app::RemoteAppStateOptions o;
    o.start_mesh_agent = false;
    o.adjust_agent_host = [this](app::LocalAgentHostConfig& c) {
      c.home = dir / "host-home";
      c.discovery_port = 0;
    };
    handles->set_state(app::RemoteAppState::build(dir / "data", std::move(o)));
    dispatcher = std::make_unique<CommandDispatcher>(handles, built_sync_bodies(), built_async_bodies());
  }
  ~Folder() {
    // Teardown goes from the users down to what they use: dispatcher, state, runtime. The tree
    // goes last because the state's data directory lies inside it, and the error_code overload
    // keeps a failed removal from throwing out of a destructor.
    dispatcher.reset();
    handles->set_state(nullptr);
    rt.reset();
    std::error_code ignored;
    fs::remove_all(dir, ignored);
  }

  // One command as the page makes it: the answer's JSON text.
  std::string list() const {
    const CommandDef& def = *find_command("list_local_files");
    auto call = dispatcher->prepare(def, R"({"path":"big"})");
    if (!call) return "ERR " + call.error();
    // The command runs on the runtime's threads while the calling thread blocks in done.get(), so
    // a call covers the whole round trip.
    auto done = boost::asio::co_spawn(rt->executor(), dispatcher->async_body(def)->body(std::move(*call)),
                                      boost::asio::use_future);
    auto result = done.get();
    if (!result) return "ERR " + result.error();
    // Serialised JSON cannot begin with ERR, so the prefix used by the failure paths is enough for
    // the caller to tell them from an answer.
    return boost::json::serialize(std::get<boost::json::value>(*result));
  }
};

Folder& folder() {
  static Folder f;
  return f;
}

void bench_list_local_files(benchmark::State& state) {
  const std::string first = folder().list();
  if (first.starts_with("ERR")) {
    state.SkipWithError(first.c_str());
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(folder().list());
  state.counters["listings_per_second"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["answer_bytes"] = static_cast<double>(first.size());
}

// find as a whole process, its output going to /dev/null.
int run_find() {
  const std::string dir = folder().big.string();
  const char* argv[] = {"/usr/bin/find", dir.c_str(), "-maxdepth", "1", "-printf", "%y %s %T@ %f\n", nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  // posix_spawn returns the error number instead of setting errno, and pid means something only
  // when it returns 0, hence the return ahead of waitpid.
  const int err = ::posix_spawn(&pid, argv[0], &actions, nullptr, const_cast<char* const*>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (err != 0) return -1;
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child ended by a signal has no exit status and is reported as -1, which the trial run treats
  // like a nonzero exit.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void bench_find(benchmark::State& state) {
  if (run_find() != 0) {
    state.SkipWithError("find failed");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(run_find());
  state.counters["listings_per_second"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void print_ratio(const tavo::bench::BestRunReporter& r) {
  const double ours = r.best("list_local_files/100k", "listings_per_second");
  const double find = r.best("find/100k", "listings_per_second");
  std::printf("\nListing a folder of %d entries, best of %d, listings/s:\n", kEntries, kRepetitions);
  if (find > 0)
    std::printf("  list_local_files %8.2f   find -printf %8.2f   ratio %.2f (goal >= 0.50)\n", ours, find,
                ours / find);
}

}  // namespace

int main(int argc, char** argv) {
  using Fn = void (*)(benchmark::State&);
  const std::pair<const char*, Fn> rows[] = {{"list_local_files/100k", bench_list_local_files},
                                             {"find/100k", bench_find}};
  // Rows are timed by the wall clock because the work happens on runtime threads or in a child
  // process, which the benchmark thread's own CPU time would leave out. The names must match those
  // print_ratio looks up.
  for (const auto& [name, fn] : rows)
    benchmark::RegisterBenchmark(name, fn)->Repetitions(tavo::bench::repetitions(kRepetitions))->UseRealTime()
        ->Unit(benchmark::kMillisecond);
  if (!tavo::bench::initialize_interleaved(argc, argv)) return 1;
  tavo::bench::BestRunReporter reporter(print_ratio);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
