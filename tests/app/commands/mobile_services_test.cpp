// The phone's services through the commands: screen recording with a recorder the test
// drives, biometrics and the camera as this build answers them, the clipboard in memory,
// and QR codes that qrencode made, decoded by zbar from the frame the page would send.
#include "app/commands/mobile_services.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "app/commands/async_command_fixture.hpp"
#include "app/commands/live_shell.hpp"
#include "platform/device_services.hpp"
#include "platform/screen_capture.hpp"
#include "platform/x11_capture.hpp"
#include "remote/ws/base64.hpp"
#include "support/child_process.hpp"

namespace tavo::app::commands::mobile_services_test {
namespace {

using namespace std::chrono_literals;

// The pasteboard and the recorder are set for the whole process, so what one test installs would
// be seen by the next unless TearDown takes it out.
class MobileServices : public test::AsyncCommandFixture {
 protected:
  void SetUp() override {
    AsyncCommandFixture::SetUp();
    platform::set_application_active(true);
    platform::set_pasteboard(board_);
  }
  void TearDown() override {
    // Capture is stopped while the recorder is still installed; once it has been replaced by null,
    // the stop could no longer reach it. The base fixture is torn down last.
    platform::screen_capture_stop();
    platform::set_screen_recorder(nullptr);
    platform::set_pasteboard(nullptr);
    AsyncCommandFixture::TearDown();
  }

  // The test keeps its own share of the board it installs, so it can check what a command wrote,
  // or write as another application would, without going through a command.
  std::shared_ptr<platform::MemoryPasteboard> board_ = std::make_shared<platform::MemoryPasteboard>();
};

// A recorder that starts when the test lets it.
class GateRecorder : public platform::ScreenRecorder {
 public:
  // One flag decides both whether the recorder is available and whether it starts, so a test picks
  // the refused or the granted path at construction.
  explicit GateRecorder(bool allowed) : allowed_(allowed) {}
  bool available() override { return allowed_; }
  // The assignment is intended: the recorder counts as recording exactly when it was allowed, and
  // the same value is returned. Both callbacks are ignored, so no samples are ever delivered.
  bool start(SampleSink, std::function<void()>) override { return recording_ = allowed_; }
  void stop() override { recording_ = false; }
  bool recording() override { return recording_; }

 private:
  bool allowed_;
  // Atomic so that one thread may ask recording() while another starts or stops it.
  std::atomic<bool> recording_{false};
};

TEST_F(MobileServices, ScreenRecordingStartsOrIsRefusedWithTheUserText) {
  platform::set_screen_recorder(std::make_shared<GateRecorder>(false));
  EXPECT_EQ(call("request_mobile_screen_capture", "{}"), "ERR iOS ReplayKit 屏幕共享未授权或被取消");
  // A recorder that knows why it cannot record says so: nobody was asked.
  platform::set_screen_recorder(platform::make_x11_screen_recorder(":65000", 30));
  EXPECT_EQ(call("request_mobile_screen_capture", "{}"),
            "ERR SCREEN_DISPLAY_UNREACHABLE: the X display :65000 (DISPLAY) could not be reached: no X server answers "
            "there, or it refused this program");
  platform::set_screen_recorder(std::make_shared<GateRecorder>(true));
  EXPECT_EQ(call("request_mobile_screen_capture", "{}"), R"({"capturing":true})");
  // A second request while recording gives the same answer and is not an error, so the page may
  // repeat it.
  EXPECT_EQ(call("request_mobile_screen_capture", "{}"), R"({"capturing":true})") << "already recording";
}

TEST_F(MobileServices, BiometricsAndCameraAsThisBuildAnswersThem) {
  // Only a missing title brings in the default text; an empty one is kept.
  EXPECT_EQ(biometric_reason(std::nullopt), "验证面容 ID 或触控 ID 以解锁 TaVo 远程");
  EXPECT_EQ(biometric_reason(""), "") << "an empty title is the page's choice";
  EXPECT_EQ(biometric_reason("解锁"), "解锁");
  // A NUL anywhere empties the whole title instead of cutting it to "a". The length of 3 is given
  // because a view made from the bare literal would end at the NUL.
  EXPECT_EQ(biometric_reason(std::string_view("a\0b", 3)), "");
  // No sensor here: the prompt is always refused, whatever the page shows in it.
  EXPECT_EQ(call("authenticate_mobile_biometric", "{}"), "false");
  EXPECT_EQ(call("authenticate_mobile_biometric", R"({"title":"Unlock","subtitle":"x","cancelText":null})"),
            "false");
  // Arguments are checked before the prompt is answered, so a title of the wrong type is an error
  // and not "false".
  EXPECT_EQ(call("authenticate_mobile_biometric", R"({"title":5})"),
            "ERR invalid args `title` for command `authenticate_mobile_biometric`: invalid type: integer `5`, "
            "expected a string");
  EXPECT_EQ(call("ensure_mobile_camera_permission", "{}"), "true");
}

TEST_F(MobileServices, ClipboardRoundTripAndItsRefusals) {
  EXPECT_EQ(call("read_local_clipboard_text", "{}"), R"("")") << "an empty clipboard reads as no text";
  EXPECT_EQ(call("write_local_clipboard_text", R"({"text":"héllo 你好 \"q\""})"), "null");
  EXPECT_EQ(board_->text(), "héllo 你好 \"q\"");
  EXPECT_EQ(call("read_local_clipboard_text", "{}"), R"("héllo 你好 \"q\"")");

  // The position counts from zero: "abc" takes 0 to 2, so the NUL is at 3. The text is refused
  // whole, and the previous clipboard text survives.
  EXPECT_EQ(call("write_local_clipboard_text", R"({"text":"abc\u0000def"})"),
            "ERR nul byte found in provided data at position: 3");
  EXPECT_EQ(board_->text(), "héllo 你好 \"q\"") << "nothing is written";

  // Another application may leave bytes that are not UTF-8. The lone 0xff is read as U+FFFD, the
  // three bytes ef bf bd, so the answer is still valid JSON text.
  board_->set_by_other_app(std::string("ok \xff end"));
  EXPECT_EQ(call("read_local_clipboard_text", "{}"), "\"ok \xef\xbf\xbd end\"") << "read lossily";
  EXPECT_EQ(call("write_local_clipboard_text", "{}"),
            "ERR invalid args `text` for command `write_local_clipboard_text`: command write_local_clipboard_text "
            "missing required key text");
}

// ---- QR frames ------------------------------------------------------------------------

struct Frame {
  std::uint32_t width = 0, height = 0;
  std::vector<std::uint8_t> rgba;
};

// qrencode's text picture (two characters a module, "#" dark) as RGBA, `scale` pixels a
// module, opaque.
Frame qr_frame(const std::string& text, std::uint32_t scale = 4) {
  auto made = test::run_program({"/usr/bin/qrencode", "-t", "ASCII", "-m", "4", text}, 10s);
  // A frame of width 0 stands for failure; callers assert on the width before they use the pixels.
  if (!made || made->exit_code != 0) return {};
  std::vector<std::string> rows;
  std::istringstream in(made->out);
  // Rows of the quiet margin consist of spaces and are therefore not empty, so they are kept; only
  // truly empty lines are dropped.
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) rows.push_back(line);
  Frame f;
  // A row of 58 characters is 29 modules, which at the default scale of 4 makes a frame 116 pixels
  // wide.
  const std::size_t modules = rows.empty() ? 0 : rows[0].size() / 2;
  f.width = static_cast<std::uint32_t>(modules * scale);
  f.height = static_cast<std::uint32_t>(rows.size() * scale);
  // Everything starts white and opaque, so only dark modules need painting and alpha is never
  // touched. The product is taken in size_t, which keeps it from wrapping in 32 bits.
  f.rgba.assign(std::size_t{f.width} * f.height * 4, 255);
  // Columns are also bounded by the length of the row itself, because the module count was taken
  // from the first row and a shorter one would be read past its end.
  for (std::size_t r = 0; r < rows.size(); ++r)
    for (std::size_t m = 0; m < modules && 2 * m < rows[r].size(); ++m) {
      if (rows[r][2 * m] != '#') continue;
      for (std::uint32_t dy = 0; dy < scale; ++dy)
        for (std::uint32_t dx = 0; dx < scale; ++dx) {
          // Offset of one pixel, four bytes each. With a width of 116, the first pixel of module 4
          // in row 4 is at (16 * 116 + 16) * 4 = 7488.
          std::uint8_t* p = &f.rgba[((r * scale + dy) * f.width + m * scale + dx) * 4];
          p[0] = p[1] = p[2] = 0;
        }
    }
  return f;
}

// The sides are 64 bits wide and independent of the pixel data, so tests can claim sizes that do
// not match the bytes or do not fit in 32 bits.
std::string qr_payload(std::uint64_t width, std::uint64_t height, std::span<const std::uint8_t> rgba) {
  return R"({"width":)" + std::to_string(width) + R"(,"height":)" + std::to_string(height) + R"(,"rgbaBase64":")" +
         remote::ws::base64_encode(rgba) + "\"}";
}

TEST_F(MobileServices, QrCodesFromQrencodeAreReadTrimmed) {
  if (::access("/usr/bin/qrencode", X_OK) != 0) GTEST_SKIP() << "qrencode is missing (scripts/setup installs it)";
  struct Case {
    std::string encoded;
    std::string answer;
  };
  // Trimming applies to the decoded text, not to the picture. A code holding only spaces has
  // nothing left and answers null, the same as a frame without a code.
  const Case kCases[] = {
      {"tavoremote://launch?host=10.0.0.2&port=17582", R"("tavoremote://launch?host=10.0.0.2&port=17582")"},
      {"  padded payload \t", R"("padded payload")"},
      {"你好 TaVo", R"("你好 TaVo")"},
      {"    ", "null"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.encoded);
    const Frame f = qr_frame(c.encoded);
    ASSERT_GT(f.width, 0u);
    EXPECT_EQ(call("decode_qr_rgba_frame", qr_payload(f.width, f.height, f.rgba)), c.answer);
  }
}

TEST_F(MobileServices, QrFrameMustHoldWidthTimesHeightPixels) {
  if (::access("/usr/bin/qrencode", X_OK) != 0) GTEST_SKIP() << "qrencode is missing (scripts/setup installs it)";
  Frame f = qr_frame("enough");
  ASSERT_GT(f.width, 0u);
  const std::span<const std::uint8_t> all(f.rgba);
  // One missing byte is enough for null, although the code itself would still be complete: the
  // last byte belongs to the white margin.
  EXPECT_EQ(call("decode_qr_rgba_frame", qr_payload(f.width, f.height, all.first(all.size() - 1))), "null");
  EXPECT_EQ(call("decode_qr_rgba_frame", qr_payload(f.width, f.height, all)), R"("enough")");
  // Seven extra bytes are not even a whole number of pixels, so the length need not be an exact
  // multiple, only large enough.
  f.rgba.resize(f.rgba.size() + 7, 0);
  EXPECT_EQ(call("decode_qr_rgba_frame", qr_payload(f.width, f.height, f.rgba)), R"("enough")")
      << "bytes past the frame are ignored";
}

TEST_F(MobileServices, QrFrameSizesAndTextsThatAreRefused) {
  // "tiny" is exactly 2 x 2 x 4 bytes of white, so its null means that no code was found, while
  // the 15-byte one is a byte short. "wide" matches 5000 x 1 exactly, which leaves the limit on
  // the side as the only ground for refusing it.
  const std::vector<std::uint8_t> tiny(16, 255), fifteen(15, 255), wide(5000 * 4, 255);
  struct Case {
    const char* what;
    std::string payload;
    std::string answer;
  };
  const std::string cmd = "ERR invalid args `width` for command `decode_qr_rgba_frame`: ";
  // Three outcomes are kept apart: an argument that is no u32 is an error naming it, text that is
  // no base64 is an error even when the size is bad as well, and a size out of range is a quiet
  // null.
  const Case kCases[] = {
      {"2x2 from 16 bytes", qr_payload(2, 2, tiny), "null"},
      {"2x2 from 15 bytes", qr_payload(2, 2, fifteen), "null"},
      {"wider than 4,096", qr_payload(5000, 1, wide), "null"},
      {"no side", qr_payload(0, 4, tiny), "null"},
      // 2^31 x 2^31 x 4 wraps to 0 in 64 bits: only the bound on each side stops it.
      {"sides whose product wraps", qr_payload(2147483648u, 2147483648u, tiny), "null"},
      {"largest sides", qr_payload(4294967295u, 4294967295u, tiny), "null"},
      {"bad base64", R"({"width":2,"height":2,"rgbaBase64":"!!!!"})", "ERR invalid base64 QR frame"},
      {"bad base64 beats the size", R"({"width":0,"height":0,"rgbaBase64":"*"})", "ERR invalid base64 QR frame"},
      {"negative width", R"({"width":-1,"height":2,"rgbaBase64":""})",
       cmd + "invalid value: integer `-1`, expected u32"},
      {"fractional width", R"({"width":2.5,"height":2,"rgbaBase64":""})",
       cmd + "invalid type: floating point `2.5`, expected u32"},
      {"width past u32", R"({"width":4294967296,"height":2,"rgbaBase64":""})",
       cmd + "invalid value: integer `4294967296`, expected u32"},
      {"no width", R"({"height":2,"rgbaBase64":""})",
       cmd + "command decode_qr_rgba_frame missing required key width"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(call("decode_qr_rgba_frame", c.payload), c.answer);
  }
  // The limit itself is allowed on both sides; one pixel more on either side, or a side of zero,
  // is refused. At the limit a frame is 4096 * 4096 * 4 bytes, or 64 MiB.
  EXPECT_TRUE(qr_frame_size_ok(4096, 4096));
  EXPECT_FALSE(qr_frame_size_ok(4097, 1));
  EXPECT_FALSE(qr_frame_size_ok(1, 0));
}

TEST_F(MobileServices, EveryMobileCommandThroughTheWebShell) {
  platform::set_screen_recorder(std::make_shared<GateRecorder>(true));
  test::LiveShell shell(rt_->executor(), dispatcher_);
  // The steps depend on their order: the read expects the text written just before it. A refusal
  // arrives as status 400 with the bare message, without the "ERR " that the direct calls above
  // show.
  const test::ShellStep kSteps[] = {
      {"request_mobile_screen_capture", "{}", 200, R"({"capturing":true})"},
      {"authenticate_mobile_biometric", "{}", 200, "false"},
      {"ensure_mobile_camera_permission", "{}", 200, "true"},
      {"write_local_clipboard_text", R"({"text":"从页面"})", 200, "null"},
      {"read_local_clipboard_text", "{}", 200, R"("从页面")"},
      {"write_local_clipboard_text", R"({"text":"a\u0000"})", 400, "nul byte found in provided data at position: 1"},
      {"decode_qr_rgba_frame", R"({"width":1,"height":1,"rgbaBase64":"AAAA/w=="})", 200, "null"},
      {"decode_qr_rgba_frame", R"({"width":1,"height":1,"rgbaBase64":"@"})", 400, "invalid base64 QR frame"},
  };
  shell.expect_answers(kSteps);
}

}  // namespace
}  // namespace tavo::app::commands::mobile_services_test
