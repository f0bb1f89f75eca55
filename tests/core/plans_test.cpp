// Recording and sharing plans: options, stems, the command line (parsed back by Python's
// shlex), MP4 files made by ffmpeg, share names, collisions, limits and push arguments.

#include <gtest/gtest.h>

#include "core_test_support.hpp"

#include <fstream>

#include "core/fileshare.hpp"
#include "core/screen_record.hpp"
#include "support/child_process.hpp"
#include "support/peer_program.hpp"
#include "support/python_vectors.hpp"
#include "support/temp_dir.hpp"

namespace tavo::core {
namespace {

using test::TempDir;

using core_test::error_text;

TEST(RecordingOptions, BoundsAndTheirTexts) {
  EXPECT_EQ(error_text(RecordingOptions::make(0)),
            "Screen recording error: recording length must be within 1..=180 seconds, got 0");
  EXPECT_EQ(error_text(RecordingOptions::make(181)),
            "Screen recording error: recording length must be within 1..=180 seconds, got 181");
  const auto ok = RecordingOptions::make(180);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->bit_rate, 8'000'000u);
  EXPECT_FALSE(ok->size);
  EXPECT_EQ(error_text(ok->with_bit_rate(999'999)),
            "Screen recording error: bit rate must be within 1000000..=50000000 bit/s, got 999999");
  EXPECT_FALSE(ok->with_bit_rate(50'000'001));
  EXPECT_TRUE(ok->with_bit_rate(50'000'000));
  EXPECT_EQ(error_text(ok->with_size(0, 1280)), "Screen recording error: recording frame size must be non-zero");
}

TEST(SanitizeStem, KeepsOnlySafeCharacters) {
  const struct {
    std::string stem, result, error;
  } cases[] = {
      {"clip 1", "clip_1", ""},
      {"-.a.-", ".a.", ""},
      {"\xe5\xbd\x95\xe5\xb1\x8f 1", "___1", ""},
      {"  ", "", "Screen recording error: recording name must not be empty"},
      {"...", "", R"(Screen recording error: recording name "..." contains no usable characters)"},
      {"__", "", R"(Screen recording error: recording name "__" contains no usable characters)"},
      {std::string(65, 'a'), "", "Screen recording error: recording name must be at most 64 characters, got 65"},
      {"a'b;rm -rf $HOME", "a_b_rm_-rf__HOME", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stem);
    const auto r = sanitize_stem(c.stem);
    EXPECT_EQ(error_text(r), c.error);
    if (r) EXPECT_EQ(*r, c.result);
  }
}

TEST(RecordingPlan, CommandLineParsesBackToItsTokensInAShell) {
  auto options = RecordingOptions::make(30);
  ASSERT_TRUE(options);
  const auto plan = RecordingPlan::for_stem(*options, "clip 1");
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->remote_path, "/sdcard/Movies/TaVoVM/clip_1.mp4");
  EXPECT_EQ(plan->shell_command(*options),
            "screenrecord --time-limit 30 --bit-rate 8000000 '/sdcard/Movies/TaVoVM/clip_1.mp4'");
  const auto sized = options->with_size(720, 1280);
  EXPECT_EQ(plan->shell_command(*sized),
            "screenrecord --time-limit 30 --bit-rate 8000000 --size 720x1280 '/sdcard/Movies/TaVoVM/clip_1.mp4'");

  // Hostile stems: each command line is read by a POSIX shell parser and gives exactly the
  // tokens, the last one being the plan's path.
  const std::vector<std::string> stems = {"clip 1", "a'b", "$(reboot)", "`id`", "a;b|c&d", "x\"y\\z", "\n\t name",
                                          "\xe5\xbd\x95 'a", "--size 1x1", "*?[a]~"};
  std::string lines;
  std::vector<std::string> expected;
  for (const auto& stem : stems) {
    const auto p = RecordingPlan::for_stem(*sized, stem);
    ASSERT_TRUE(p) << stem;
    const auto line = p->shell_command(*sized);
    ASSERT_TRUE(line);
    EXPECT_EQ(line->find('\n'), std::string::npos);
    lines += *line + "\n";
    expected.push_back(std::string("screenrecord\x1f--time-limit\x1f") + "30\x1f--bit-rate\x1f" +
                       "8000000\x1f--size\x1f" + "720x1280\x1f" + p->remote_path);
  }
  const TempDir dir("tavo-shlex");
  test::put_file(dir / "lines", lines);
  const auto out = test::run_program({"/bin/sh", "-c", "/usr/bin/python3 \"$0\" < \"$1\"",
                                      test::source_dir() + "/tests/core/shlex_peer.py", (dir / "lines").string()},
                                     std::chrono::seconds(30));
  ASSERT_TRUE(out);
  ASSERT_EQ(out->exit_code, 0);
  const auto answers = test::output_lines(out->out);
  ASSERT_EQ(answers.size(), expected.size());
  for (std::size_t k = 0; k < expected.size(); ++k) EXPECT_EQ(answers[k], std::to_string(k) + "=" + expected[k]);
}

TEST(PlayableMp4, TheQuickCheckAgainstFfmpegFiles) {
  std::vector<std::uint8_t> block(16, 0);
  std::memcpy(block.data() + 4, "ftyp", 4);
  std::memcpy(block.data() + 12, "moov", 4);
  EXPECT_TRUE(is_playable_mp4(block));
  EXPECT_FALSE(is_playable_mp4(std::span(block).first(15)));
  std::vector<std::uint8_t> shifted(20, 0);
  std::memcpy(shifted.data() + 5, "ftyp", 4);
  std::memcpy(shifted.data() + 12, "moov", 4);
  EXPECT_FALSE(is_playable_mp4(shifted));

  TAVO_REQUIRE_PROGRAM(ffmpeg, "ffmpeg");
  const TempDir dir("tavo-mp4");
  const struct {
    const char* name;
    std::vector<std::string> flags;
  } files[] = {{"plain.mp4", {}}, {"fast.mp4", {"-movflags", "+faststart"}}};
  for (const auto& f : files) {
    std::vector<std::string> argv = {ffmpeg, "-v", "error", "-f", "lavfi", "-i", "testsrc=size=64x64:rate=10",
                                     "-t", "1", "-c:v", "mpeg4"};
    argv.insert(argv.end(), f.flags.begin(), f.flags.end());
    argv.push_back((dir / f.name).string());
    const auto made = test::run_program(argv, std::chrono::seconds(60));
    ASSERT_TRUE(made && made->exit_code == 0) << f.name;
    const std::string bytes = test::slurp(dir / f.name);
    const auto view = std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    EXPECT_TRUE(is_playable_mp4(view)) << f.name;
    // Cut before its movie box, a file that put the box last is no longer playable.
    const auto moov = bytes.find("moov");
    EXPECT_FALSE(is_playable_mp4(view.first(moov))) << f.name;
  }
}

TEST(ShareNames, SanitisedSplitAndUnique) {
  const struct {
    std::string name, result, error;
  } cases[] = {
      {"dir/My File?.txt", "My File_.txt", ""},
      {"\xe7\x85\xa7\xe7\x89\x87.jpg", "\xe7\x85\xa7\xe7\x89\x87.jpg", ""},
      {"..", "", R"(File share error: file name ".." is not usable)"},
      {"?", "_", ""},
      {"...", "", R"(File share error: file name "..." contains no usable characters)"},
      {std::string(97, 'a'), "", "File share error: file name must be at most 96 characters, got 97"},
      {" .hidden. ", "hidden", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = sanitize_share_name(c.name);
    EXPECT_EQ(error_text(r), c.error);
    if (r) EXPECT_EQ(*r, c.result);
  }
  using Split = std::pair<std::string, std::string>;
  EXPECT_EQ(split_name("a.tar.gz"), Split("a.tar", ".gz"));
  EXPECT_EQ(split_name("a."), Split("a", "."));
  EXPECT_EQ(split_name(".bashrc"), Split(".bashrc", ""));
  EXPECT_EQ(split_name("report"), Split("report", ""));
}

TEST(PlanShare, NamesPushesAndRefusesWhatCannotBeShared) {
  const TempDir dir("tavo-share");
  for (const char* sub : {"x", "y", "z"}) test::put_file(dir / sub / "a.txt", "abc");
  test::put_file(dir / "report", "1");
  test::put_file(dir / "q" / "report", "22");
  const auto plan = plan_share({dir / "x/a.txt", dir / "y/a.txt", dir / "z/a.txt", dir / "report", dir / "q/report"});
  ASSERT_TRUE(plan) << plan.error().text();
  std::vector<std::string> names;
  for (const auto& f : *plan) names.push_back(f.remote_name);
  EXPECT_EQ(names, (std::vector<std::string>{"a.txt", "a-1.txt", "a-2.txt", "report", "report-1"}));
  EXPECT_EQ((*plan)[4].size_bytes, 2u);
  EXPECT_EQ((*plan)[0].local_path, (dir / "x/a.txt").string());

  EXPECT_EQ(error_text(plan_share({})), "File share error: no files were provided to share");
  std::vector<std::filesystem::path> many(33, dir / "missing");
  EXPECT_EQ(error_text(plan_share(many)), "File share error: cannot share more than 32 files at once, got 33");
  EXPECT_EQ(error_text(plan_share({dir / "x"})),
            "File share error: " + (dir / "x").string() +
                " is not a regular file (directories are shared as archives, not pushes)");
  EXPECT_EQ(error_text(plan_share({dir / "missing"})),
            "File share error: cannot read " + (dir / "missing").string() + ": No such file or directory (os error 2)");

  // Sizes add up to the limit exactly: accepted; one byte more: refused. Sparse files.
  const auto sized = [&](const char* name, std::uint64_t size) {
    std::ofstream(dir / name).close();
    std::filesystem::resize_file(dir / name, size);
    return dir / name;
  };
  EXPECT_TRUE(plan_share({sized("h1", 1ull << 30), sized("h2", 1ull << 30)}));
  EXPECT_EQ(error_text(plan_share({sized("h3", 1ull << 30), sized("h4", (1ull << 30) + 1)})),
            "File share error: share batch is 2147483649 bytes, which exceeds the 2147483648 byte limit");

  const ShareFile f{"/home/u/a b.txt", "a b.txt", 1};
  EXPECT_EQ(push_args(f), (std::array<std::string, 2>{"/home/u/a b.txt", "/sdcard/Download/TavoShare/a b.txt"}));
}

}  // namespace
}  // namespace tavo::core
