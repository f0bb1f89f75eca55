// The update module's two costs.
//   digest: `compute_file_sha256_1mb` on a 256 MiB file against `openssl dgst -sha256` on
//           the same file (the limit), in MiB/s, best of 5 interleaved runs each.
//           Goal: ours at least 90% of openssl's rate.
//   check:  one update check of a newer release (the release check, then the changelog
//           lookup) against the two requests made alone on the same client, best of 50.
// The cloud is the test cloud on loopback (TLS, kept-alive connections).

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <string>

#include "base/runtime.hpp"
#include "bench_support.hpp"
#include "remote/cloud/cloud_client.hpp"
#include "remote/cloud/update_check.hpp"
#include "support/temp_dir.hpp"
#include "support/test_cloud/test_cloud.hpp"

namespace {

using namespace tavo;
using namespace tavo::remote::cloud;
using Clock = std::chrono::steady_clock;
constexpr std::uint64_t kMiB = 1024 * 1024;
const std::uint64_t kFileMiB = bench::sized<std::uint64_t>(256, 8);

double best_seconds(int runs, const std::function<void()>& work) {
  double best = 1e30;
  for (int i = 0; i < runs; ++i) {
    const auto t0 = Clock::now();
    work();
    best = std::min(best, std::chrono::duration<double>(Clock::now() - t0).count());
  }
  return best;
}

void write_file(const std::filesystem::path& p) {
  std::ofstream out(p, std::ios::binary);
  std::string chunk(kMiB, '\0');
  std::uint32_t x = 88172645u;
  for (std::uint64_t i = 0; i < kFileMiB; ++i) {
    for (auto& c : chunk) {
      x ^= x << 13;
      x ^= x >> 17;
      x ^= x << 5;
      c = static_cast<char>(x);
    }
    out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
  }
}

void digest_bench() {
  test::TempDir dir("tavo-update-bench");
  const auto file = dir.path() / "package.bin";
  write_file(file);
  const std::string cmd = "openssl dgst -sha256 '" + file.string() + "' > /dev/null";
  double ours = 1e30;
  double openssl = 1e30;
  for (int i = 0; i < bench::repetitions(5); ++i) {  // interleaved, so both meet the same machine load
    ours = std::min(ours, best_seconds(1, [&] {
      if (!compute_file_sha256_1mb(file)) std::abort();
    }));
    openssl = std::min(openssl, best_seconds(1, [&] {
      if (std::system(cmd.c_str()) != 0) std::abort();
    }));
  }
  const double ours_rate = kFileMiB / ours;
  const double openssl_rate = kFileMiB / openssl;
  std::printf("digest %llu MiB: ours %.0f MiB/s, openssl dgst %.0f MiB/s, ratio %.1f%% (goal >= 90%%)\n",
              static_cast<unsigned long long>(kFileMiB), ours_rate, openssl_rate, 100.0 * ours_rate / openssl_rate);
}

void check_bench() {
  test::TempDir dir("tavo-update-bench");
  test::TestCloud cloud;
  test::put_file(dir.path() / "ca.pem", cloud.ca_pem());
  auto settings = cloud_http_client_settings(true);
  settings.extra_ca_file = (dir.path() / "ca.pem").string();
  auto http = HttpClient::build(settings);
  if (!http) std::abort();
  cloud.set_release("tavo-remote", "ios", R"({"version":"9.0.0","downloadUrl":"https://dl.example.net/x.ipa"})");
  std::vector<proto::cloud::PublicChangelogEntry> entries;
  for (int i = 0; i < 40; ++i) {
    entries.push_back({"1." + std::to_string(i) + ".0", "2026-01-01", "tavo-remote", "标题", "title", {"a", "b"}, {"c"}});
  }
  entries.push_back({"v9.0.0", "2026-02-01", "tavo-remote", "九", "nine", {}, {}});
  cloud.set_changelogs("tavo-remote", entries);
  CloudClient client(cloud.base_url(), *http, *http);
  auto rt = Runtime::create(2, "update-bench");
  if (!rt) std::abort();
  const RunningVersions running{"1.0.0", "1.0.0", std::nullopt};
  const auto check = [&] {
    auto v = (*rt)->block_on(check_latest_release(client, "tavo-remote", "ios", "1.0.0", running));
    if (!v || !v->target_changelog) std::abort();
  };
  const auto release_alone = [&] {
    auto r = (*rt)->block_on((*http)->send(get_request(client.url("/v1/releases/latest?product=tavo-remote&platform=ios"))));
    if (!r || r->status != 200) std::abort();
  };
  const auto changelog_alone = [&] {
    auto r = (*rt)->block_on((*http)->send(get_request(client.url("/v1/public/changelogs?product=tavo-remote"))));
    if (!r || r->status != 200) std::abort();
  };
  check();  // the connection is made once, before any timing
  double t_check = 1e30, t_release = 1e30, t_changelog = 1e30;
  for (int i = 0; i < bench::repetitions(50); ++i) {
    t_check = std::min(t_check, best_seconds(1, check));
    t_release = std::min(t_release, best_seconds(1, release_alone));
    t_changelog = std::min(t_changelog, best_seconds(1, changelog_alone));
  }
  std::printf("update check: %.3f ms; release alone %.3f ms + changelog alone %.3f ms = %.3f ms (%.1f%%)\n",
              t_check * 1e3, t_release * 1e3, t_changelog * 1e3, (t_release + t_changelog) * 1e3,
              100.0 * t_check / (t_release + t_changelog));
}

}  // namespace

int main() {
  digest_bench();
  check_bench();
  return 0;
}
