// The X11 recorder against a real X server (Xvfb): the picture the host takes is the
// screen's, pixel for pixel.

#include <thread>

#include "platform/device_bridge.hpp"
#include "platform/ring_fixture.hpp"
#include "platform/screen_capture.hpp"
#include "platform/x11_capture.hpp"
#include "support/agent_host_xvfb.hpp"

namespace tavo::test {
namespace {

using namespace std::chrono_literals;

class X11Capture : public RingTest {
 protected:
  void SetUp() override {
    RingTest::SetUp();
    platform::set_monotonic_clock(nullptr);  // the recorder runs in real time
  }
  void TearDown() override {
    platform::screen_capture_stop();
    platform::set_screen_recorder(nullptr);
    RingTest::TearDown();
  }
};

TEST_F(X11Capture, DeliversThePaintedPatternAsTheHostsPicture) {
  TAVO_START_XVFB(x, 320, 240);
  ASSERT_TRUE(x->paint_pattern());
  auto recorder = platform::make_x11_screen_recorder(x->display(), 30);
  ASSERT_TRUE(recorder);
  ASSERT_TRUE(recorder->available());
  platform::set_screen_recorder(recorder);
  ASSERT_TRUE(platform::screen_capture_start());
  std::optional<TakenPicture> f;
  for (int i = 0; i < 2000 && !f; ++i) {
    f = capture_picture(0);
    if (!f) std::this_thread::sleep_for(1ms);  // bounded wait for the first grab
  }
  ASSERT_TRUE(f) << "no picture within 2 s";
  EXPECT_TRUE(platform::screen_capture_is_capturing());
  ASSERT_EQ(f->width, 320u);
  ASSERT_EQ(f->height, 240u);
  for (std::uint32_t y : {0u, 119u, 120u, 239u})
    for (std::uint32_t x_ : {0u, 159u, 160u, 319u}) {
      SCOPED_TRACE(testing::Message() << x_ << "," << y);
      const std::uint8_t* p = &f->rgba[(std::size_t{y} * 320 + x_) * 4];
      const auto want = x->expected_at(x_, y);
      EXPECT_EQ(p[0], want.r);
      EXPECT_EQ(p[1], want.g);
      EXPECT_EQ(p[2], want.b);
      EXPECT_EQ(p[3], 255);
    }
  // Further grabs give newer pictures of the same screen.
  std::optional<TakenPicture> next;
  for (int i = 0; i < 2000 && !next; ++i) {
    next = capture_picture(f->seq);
    if (!next) std::this_thread::sleep_for(1ms);
  }
  ASSERT_TRUE(next);
  EXPECT_GT(next->seq, f->seq);
  platform::screen_capture_stop();
  EXPECT_FALSE(recorder->recording());
  EXPECT_FALSE(platform::screen_capture_is_capturing());
}

// The screen changing its size (through RandR, as a display's owner does it) changes the
// pictures' size, smaller and larger again: each picture is the screen as it is then.
TEST_F(X11Capture, FollowsTheScreenWhenItChangesSize) {
  TAVO_START_XVFB(x, 320, 240);
  ASSERT_TRUE(x->paint_pattern());
  auto recorder = platform::make_x11_screen_recorder(x->display(), 30);
  platform::set_screen_recorder(recorder);
  ASSERT_TRUE(platform::screen_capture_start());
  std::uint32_t seq = 0;
  // The first picture of `w` x `h` after `seq` (bounded: 4 s of grabs).
  auto picture_of = [&](std::uint32_t w, std::uint32_t h) -> std::optional<TakenPicture> {
    for (int i = 0; i < 4000; ++i) {
      auto f = capture_picture(seq);
      if (f) seq = f->seq;
      if (f && f->width == w && f->height == h) return f;
      std::this_thread::sleep_for(1ms);  // bounded wait for the next grab
    }
    return std::nullopt;
  };
  ASSERT_TRUE(picture_of(320, 240));
  for (const auto [w, h] : {std::pair<std::uint16_t, std::uint16_t>{200, 150}, {320, 240}, {256, 96}}) {
    SCOPED_TRACE(testing::Message() << w << "x" << h);
    ASSERT_TRUE(x->resize(w, h));
    ASSERT_TRUE(x->paint_pattern());
    // The first pictures of the new size may predate the painting: the painted one follows.
    const std::uint32_t xs[] = {0u, w / 2u - 1u, w / 2u, w - 1u}, ys[] = {0u, h / 2u - 1u, h / 2u, h - 1u};
    auto painted = [&](const TakenPicture& f) {
      for (std::uint32_t y : ys)
        for (std::uint32_t x_ : xs) {
          const std::uint8_t* p = &f.rgba[(std::size_t{y} * w + x_) * 4];
          const auto want = x->expected_at(x_, y);
          if (p[0] != want.r || p[1] != want.g || p[2] != want.b) return false;
        }
      return true;
    };
    std::optional<TakenPicture> f = picture_of(w, h);
    ASSERT_TRUE(f) << "no picture of the new size within 4 s";
    for (int more = 0; more < 100 && !painted(*f); ++more) {
      f = picture_of(w, h);
      ASSERT_TRUE(f);
    }
    EXPECT_TRUE(painted(*f)) << "the pattern painted at the new size";
  }
}

// At the program's end the recorder's thread, which writes into the capture's picture,
// ends before that picture goes: the process exits cleanly however fast the recorder
// grabs, and no recorder starts again.
TEST_F(X11Capture, TheProgramsEndStopsTheRecorderBeforeWhatItUses) {
  TAVO_START_XVFB(x, 320, 240);
  // The end is tried in a process of its own, with an X server of its own: a forked copy
  // of this one would keep the state of capture threads that earlier tests left and it has not.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        auto recorder = platform::make_x11_screen_recorder(x->display(), 240);
        platform::set_screen_recorder(recorder);
        if (!platform::screen_capture_start()) std::_Exit(3);
        bool pictured = false;
        for (int i = 0; i < 2000 && !pictured; ++i) {
          pictured = capture_picture(0).has_value();
          if (!pictured) std::this_thread::sleep_for(1ms);  // bounded wait for the first grab
        }
        if (!pictured) std::_Exit(4);
        platform::bridge::shutdown_device_services();
        if (recorder->recording()) std::_Exit(5);
        if (platform::screen_capture_start()) std::_Exit(6);
        recorder.reset();
        x.reset();     // the child's own X server goes with it
        std::exit(0);  // static destruction, with none of our threads left to race it
      },
      ::testing::ExitedWithCode(0), "");
}

// A screen that cannot be shared says why in words a person understands, behind a code the
// page translates: nobody was asked, so nobody declined.
TEST_F(X11Capture, AScreenThatCannotBeSharedSaysWhy) {
  auto shallow = Xvfb::start(320, 240, 16);
  if (!shallow) GTEST_SKIP() << "Xvfb is not available (scripts/setup installs it)";
  const char* display = std::getenv("DISPLAY");
  const std::optional<std::string> kept_display = display ? std::optional<std::string>(display) : std::nullopt;
  ::unsetenv("DISPLAY");
  struct Case {
    const char* name;
    std::shared_ptr<platform::ScreenRecorder> recorder;
    std::string_view code;
    std::string says;
  };
  const Case cases[] = {
      {"a screen of 16-bit colour", platform::make_x11_screen_recorder(shallow->display(), 30),
       "SCREEN_FORMAT_UNSUPPORTED", "the X screen of " + shallow->display() + " has 16-bit colour, which cannot be shared"},
      {"no X server at the display", platform::make_x11_screen_recorder(":65000", 30), "SCREEN_DISPLAY_UNREACHABLE",
       "the X display :65000 (DISPLAY) could not be reached"},
      {"no display named", nullptr, "SCREEN_DISPLAY_MISSING", "there is no screen to share: no X display is named"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    platform::set_screen_recorder(c.recorder);
    const auto started = platform::screen_capture_start();
    ASSERT_FALSE(started);
    EXPECT_EQ(error_code(started.error()), c.code) << started.error();
    EXPECT_NE(started.error().find(c.says), std::string::npos) << started.error();
    EXPECT_FALSE(platform::screen_capture_is_capturing());
  }
  if (kept_display) ::setenv("DISPLAY", kept_display->c_str(), 1);
}

// A headless host's X server has no client but this program, and resets whenever its last
// client leaves (refusing connections while it does). Asking whether the server answers and
// then starting the grabber never lets it see the program leave in between, and a program
// started just after another left waits out the reset: each of 50 starts, in 5 programs
// (recorders) one after another, gives the screen's true answer, a capture of a 24-bit
// screen and the refusal of a 16-bit one.
TEST_F(X11Capture, EveryStartOnAServerThatResetsGivesTheTrueAnswer) {
  for (const unsigned depth : {24u, 16u}) {
    SCOPED_TRACE(testing::Message() << depth << "-bit");
    auto x = Xvfb::start(320, 240, depth, Xvfb::LastClient::resets);
    if (!x) {
      const char* ci = std::getenv("CI");
      if (ci != nullptr && std::string(ci) == "true") FAIL() << "Xvfb did not start";
      GTEST_SKIP() << "Xvfb is not available (scripts/setup installs it)";
    }
    int answered = 0;
    for (int program = 0; program < 5; ++program) {
      // The previous program has left: the server resets as this one comes.
      platform::set_screen_recorder(nullptr);
      platform::set_screen_recorder(platform::make_x11_screen_recorder(x->display(), 30));
      for (int start = 0; start < 10; ++start, ++answered) {
        SCOPED_TRACE(testing::Message() << "program " << program << ", start " << start);
        const auto started = platform::screen_capture_start();
        if (depth == 24) {
          EXPECT_TRUE(started) << started.error();
        } else {
          ASSERT_FALSE(started);
          EXPECT_EQ(error_code(started.error()), "SCREEN_FORMAT_UNSUPPORTED") << started.error();
        }
        platform::screen_capture_stop();
      }
    }
    EXPECT_EQ(answered, 50);
    platform::set_screen_recorder(nullptr);
  }
}

TEST(X11Recorder, NoServerNoRecorder) {
  auto r = platform::make_x11_screen_recorder(":65000", 30);
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->available());
  EXPECT_FALSE(r->start([](const platform::CaptureSample&) {}, [] {}));
}

}  // namespace
}  // namespace tavo::test
