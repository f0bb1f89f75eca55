// Real programs under tmux: what they write is recorded, read by the screen model and
// compared with what tmux itself shows for the same session (`tmux capture-pane -p`).
// The recorded streams then check that the model reads any split of its input alike.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "remote/pty/tmux_peer.hpp"
#include "remote/pty/vt_screen.hpp"
#include "remote/pty/vt_screen_compare.hpp"
#include "support/child_process.hpp"
#include "support/peer_program.hpp"
#include "support/temp_dir.hpp"

namespace tavo::remote::pty {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr std::uint16_t kCols = 80;
constexpr std::uint16_t kRows = 24;
constexpr std::string_view kDoneTitle = "\x1b]2;tavo-recorded\x07";

using test::TmuxServer;

std::string our_screen(std::string_view bytes) {
  VtScreenBuffer b(kCols, kRows);
  b.feed(bytes);
  return b.render_plain_text(0);
}

struct Program {
  std::string name;
  std::string command;                          // run by the pane's shell
  std::vector<std::vector<std::string>> keys;   // send-keys steps; a program without any ends
  std::vector<std::string> shown;               // text shown before each step, and at the end
};

struct Recording {
  std::string name;
  std::string bytes;        // everything the program wrote
  std::string tmux_screen;  // capture-pane of the same session
};

/// Runs `p` in a fresh 80 x 24 session with its output piped to a file; waits (bounded)
/// for each step's text and for our reading of the recorded bytes to match tmux's screen.
Recording record(const TmuxServer& tmux, const fs::path& dir, const Program& p) {
  Recording rec{p.name, {}, {}};
  const fs::path file = dir / (p.name + ".rec");
  const std::string session = "s-" + p.name;
  const std::string shell = "tmux wait-for go-" + p.name + "; " + p.command + "; printf '" +
                            "\\033]2;tavo-recorded\\007'; exec cat";
  if (!tmux.run({"new-session", "-d", "-x", "80", "-y", "24", "-s", session, "-e",
                 "LC_ALL=C.UTF-8", "-c", dir.string(), shell})) {
    ADD_FAILURE() << p.name << ": tmux new-session failed";
    return rec;
  }
  EXPECT_TRUE(tmux.run({"pipe-pane", "-O", "-t", session, "cat > '" + file.string() + "'"}));
  EXPECT_TRUE(tmux.run({"wait-for", "-S", "go-" + p.name}));
  for (std::size_t step = 0; step <= p.keys.size(); ++step) {
    const bool last = step == p.keys.size();
    // Nothing tells when a program has drawn its screen: poll, bounded.
    bool matched = false;
    for (int attempt = 0; attempt < 300 && !matched; ++attempt) {
      rec.bytes = test::slurp(file);
      rec.tmux_screen = tmux.screen(session);
      const bool shown = rec.tmux_screen.find(p.shown[step]) != std::string::npos;
      if (last) {
        // A program that ends is recorded whole once the title written after it arrives.
        const bool whole = !p.keys.empty() || rec.bytes.find(kDoneTitle) != std::string::npos;
        matched = shown && whole && our_screen(rec.bytes) == rec.tmux_screen;
      } else {
        matched = shown;
      }
      if (!matched) std::this_thread::sleep_for(20ms);
    }
    EXPECT_TRUE(matched) << p.name << " step " << step << ": waited for " << p.shown[step]
                         << "\n--- tmux\n" << rec.tmux_screen << "\n--- ours\n"
                         << our_screen(rec.bytes);
    if (!matched || last) break;
    std::vector<std::string> send{"send-keys", "-t", session};
    send.insert(send.end(), p.keys[step].begin(), p.keys[step].end());
    EXPECT_TRUE(tmux.run(send));
  }
  return rec;
}

/// A folder for ls to colour: folders, a program, links (one broken), a pipe, archives,
/// pictures, a wide file name and enough plain files for several columns.
void make_listing_fixture(const fs::path& dir) {
  fs::create_directories(dir / "alpha");
  fs::create_directories(dir / "beta.d");
  test::put_file(dir / "run.sh", "#!/bin/sh\n");
  fs::permissions(dir / "run.sh", fs::perms::owner_all);
  test::put_file(dir / "archive.tar.gz", "");
  test::put_file(dir / "picture.png", "");
  test::put_file(dir / "\xe4\xb8\xad\xe6\x96\x87.txt", "wide");
  fs::create_symlink("alpha", dir / "link");
  fs::create_symlink("nowhere", dir / "dangling");
  ::mkfifo((dir / "pipe").c_str(), 0600);
  for (int i = 1; i <= 40; ++i) test::put_file(dir / ("file-" + std::to_string(100 + i)), "x");
}

const std::vector<Recording>& recordings() {
  static const std::vector<Recording> all = [] {
    std::vector<Recording> out;
    const std::string tmux_path = test::find_program("tmux");
    if (tmux_path.empty()) return out;
    static test::TempDir dir("tavo-vt");  // kept for the life of the test process
    const fs::path listing = dir / "listing";
    make_listing_fixture(listing);
    test::put_file(dir / "sample.c", [] {
      std::string text = "#include <stdio.h>\n\n/* a comment */\nint main(void) {\n";
      for (int i = 0; i < 60; ++i)
        text += "  printf(\"line %d\\n\", " + std::to_string(i) + ");  // " + std::to_string(i) + "\n";
      return text + "  return 0;\n}\n";
    }());
    const TmuxServer tmux(tmux_path, dir / "sock");
    const std::vector<Program> programs = {
        {"ls",
         "ls --color=always " + listing.string() + "; ls -C --color=never " + listing.string() +
             "; ls -l --color=always " + listing.string(),
         {}, {"file-140"}},
        {"top", "top -b -n1 -w 120", {}, {""}},
        {"vi",
         "vi -u NONE -i NONE -N sample.c",
         {{":syntax on", "Enter", ":set number", "Enter"},
          {"G", "o", "typed at the end", "Escape"},
          {"gg", "C-d", "C-d", "C-u"},
          {":split", "Enter", "C-e", "C-e", "C-w", "j", "C-f", "C-e", "C-e", "C-e"}},
         {"int main", "  1 #include", "typed at the end", "// 29", "sample.c [+]"}},
    };
    for (const Program& p : programs) out.push_back(record(tmux, dir.path(), p));
    return out;
  }();
  return all;
}

#define TAVO_REQUIRE_RECORDINGS()     \
  TAVO_REQUIRE_PROGRAM(tmux, "tmux"); \
  (void)tmux;                         \
  const auto& recs = recordings();    \
  ASSERT_FALSE(recs.empty())

TEST(VtCapture, RealProgramsLookAsTheyDoInTmux) {
  TAVO_REQUIRE_RECORDINGS();
  for (const Recording& rec : recs) {
    SCOPED_TRACE(rec.name);
    EXPECT_GT(rec.bytes.size(), 500u);
    EXPECT_EQ(our_screen(rec.bytes), rec.tmux_screen);
  }
}

/// `events` gathered over several feeds: the last announcement of each kind wins.
void merge(VtFeedEvents& into, VtFeedEvents next) {
  if (next.title) into.title = std::move(next.title);
  if (next.cwd) into.cwd = std::move(next.cwd);
  if (next.clipboard) into.clipboard = std::move(next.clipboard);
  into.bell = into.bell || next.bell;
}

TEST(VtCapture, AnySplitOfARecordedStreamReadsAlike) {
  TAVO_REQUIRE_RECORDINGS();
  for (const Recording& rec : recs) {
    SCOPED_TRACE(rec.name);
    VtScreenBuffer whole(kCols, kRows);
    const VtFeedEvents whole_events = whole.feed(rec.bytes);

    // Every byte in a call of its own.
    VtScreenBuffer bytewise(kCols, kRows);
    VtFeedEvents events;
    for (char c : rec.bytes) merge(events, bytewise.feed(std::string_view(&c, 1)));
    EXPECT_EQ(describe_whole_difference(whole, bytewise), "");
    EXPECT_EQ(events.title, whole_events.title);
    EXPECT_EQ(events.bell, whole_events.bell);

    // Two calls split at every byte of the stream's first 3000 bytes.
    const std::string_view head = std::string_view(rec.bytes).substr(0, 3000);
    VtScreenBuffer head_whole(kCols, kRows);
    head_whole.feed(head);
    for (std::size_t k = 1; k < head.size(); ++k) {
      VtScreenBuffer split(kCols, kRows);
      split.feed(head.substr(0, k));
      split.feed(head.substr(k));
      const std::string diff = describe_whole_difference(head_whole, split);
      if (!diff.empty()) {
        ADD_FAILURE() << "split at " << k << ": " << diff;
        break;
      }
    }
  }
}

}  // namespace
}  // namespace tavo::remote::pty
