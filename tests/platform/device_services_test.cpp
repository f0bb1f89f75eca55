// The device services of the bridge: the device name, the clipboard through its cache (in
// memory and on a real X server with xclip as the other client), opening links with the
// desktop's opener, and QR codes made by qrencode.

#include <gtest/gtest.h>
#include <spng.h>

#include <fstream>
#include <thread>

#include "platform/device_bridge.hpp"
#include "platform/device_services.hpp"
#include "platform/loop_blocker.hpp"
#include "platform/qr_decode.hpp"
#include "platform/x11_clipboard.hpp"
#include "support/agent_host_xvfb.hpp"
#include "support/child_process.hpp"
#include "support/temp_dir.hpp"

namespace tavo::test {
namespace {

using namespace std::chrono_literals;
namespace bridge = platform::bridge;

// Fails under CI, skips elsewhere: a peer program that scripts/setup installs.
#define TAVO_REQUIRE_PROGRAM(path)                                                   \
  if (::access(path, X_OK) != 0) {                                                   \
    const char* ci = std::getenv("CI");                                              \
    if (ci != nullptr && std::string(ci) == "true") FAIL() << path << " is missing"; \
    GTEST_SKIP() << path << " is missing (scripts/setup installs it)";               \
  }

TEST(DeviceName, NameWithSystemAndVersion) {
  struct Case {
    std::optional<std::string_view> name, model, system, version;
    std::string_view out;
  };
  const Case cases[] = {
      {"iPhone", "iPhone", "iOS", "17.2", "iPhone (iOS 17.2)"},
      {"Office iPad", "iPad", "iPadOS", "17.2", "Office iPad (iPadOS 17.2)"},
      {"Office iPad", "iPad", "iPadOS", "", "Office iPad"},
      {std::nullopt, std::nullopt, std::nullopt, std::nullopt, "iPhone"},
      {"iPad", "iPad13,4", "iPadOS", "18.0", "iPad13,4 (iPadOS 18.0)"},
  };
  for (const auto& c : cases) EXPECT_EQ(platform::format_device_name(c.name, c.model, c.system, c.version), c.out);
}

TEST(DeviceName, ThisMachinesHostNameElseTheFallbackAfterTheBound) {
  char host[256] = {};
  ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
  const auto name = bridge::get_device_name();
  ASSERT_TRUE(name);
  EXPECT_EQ(name->rfind(host, 0), 0u) << *name;
  EXPECT_NE(name->find("(Linux "), std::string::npos) << *name;

  LoopBlocker busy;
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(bridge::get_device_name(), "iPhone (iOS)");
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 1000ms);
}

class ClipboardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::set_application_active(true);
    platform::set_pasteboard(board_);
  }
  void TearDown() override {
    platform::set_application_active(true);
    platform::set_pasteboard(nullptr);
  }
  std::shared_ptr<platform::MemoryPasteboard> board_ = std::make_shared<platform::MemoryPasteboard>();
};

TEST_F(ClipboardTest, ReadsThroughTheCacheAndTheChangeCount) {
  board_->set_by_other_app("first");
  EXPECT_EQ(bridge::get_clipboard(), "first");
  EXPECT_EQ(bridge::get_clipboard(), "first");
  EXPECT_EQ(board_->reads(), 1u) << "an unchanged pasteboard is read once";
  ASSERT_TRUE(bridge::set_clipboard("abc"));
  EXPECT_EQ(bridge::get_clipboard(), "abc");
  EXPECT_EQ(board_->reads(), 1u) << "a write leaves the cache current";
  platform::set_application_active(false);
  board_->set_by_other_app("while away");
  EXPECT_EQ(bridge::get_clipboard(), "abc") << "the background answers from the cache";
  platform::set_application_active(true);
  EXPECT_EQ(bridge::get_clipboard(), "while away");
  board_->set_by_other_app(std::nullopt);
  EXPECT_EQ(bridge::get_clipboard(), std::nullopt);
  ASSERT_TRUE(bridge::set_clipboard(""));
  EXPECT_EQ(board_->text(), "") << "an empty text is written";
  EXPECT_EQ(bridge::get_clipboard(), std::nullopt) << "and clears the cache";
  EXPECT_FALSE(bridge::set_clipboard("\xff\xfe"));
  EXPECT_FALSE(bridge::set_clipboard(std::string_view("a\0b", 3)));
}

// The cache belongs to the pasteboard it was filled from: the new one's change count equals
// the old cache's, and must still be read.
TEST_F(ClipboardTest, ANewPasteboardComesWithAnEmptyCache) {
  ASSERT_TRUE(bridge::set_clipboard("on the first"));
  auto second = std::make_shared<platform::MemoryPasteboard>();
  second->set_by_other_app("on the second");
  ASSERT_EQ(second->change_count(), board_->change_count());
  platform::set_pasteboard(second);
  platform::set_application_active(false);
  EXPECT_EQ(bridge::get_clipboard(), std::nullopt) << "nothing is known of the new one yet";
  platform::set_application_active(true);
  EXPECT_EQ(bridge::get_clipboard(), "on the second");
  EXPECT_EQ(second->reads(), 1u);
}

TEST_F(ClipboardTest, BusyMainLoopAnswersTheCacheAndDropsAWriteItCouldNotMake) {
  ASSERT_TRUE(bridge::set_clipboard("cached"));
  {
    LoopBlocker busy;
    board_->set_by_other_app("newer");
    EXPECT_EQ(bridge::get_clipboard(), "cached") << "after the bound: the cached text";
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(bridge::set_clipboard("too late")) << "not stored within the bound: false";
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 800ms);
  }
  ASSERT_TRUE(drain());
  EXPECT_EQ(board_->text(), "newer") << "the write the caller was told failed never happens";
  EXPECT_EQ(bridge::get_clipboard(), "newer");
}

// --- opening links -------------------------------------------------------------------

class OpenUrlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // An xdg-open of our own first on PATH records its arguments, one a line.
    const auto script = dir_.path() / "xdg-open";
    std::ofstream(script) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"" << (dir_.path() / "args.tmp").string()
                          << "\"\nmv \"" << (dir_.path() / "args.tmp").string() << "\" \"" << (dir_.path() / "args").string()
                          << "\"\n";
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    old_path_ = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", (dir_.path().string() + ":" + old_path_).c_str(), 1);
  }
  void TearDown() override { ::setenv("PATH", old_path_.c_str(), 1); }

  std::optional<std::string> opened_args() {
    for (int i = 0; i < 500; ++i) {  // bounded: 5 s
      std::ifstream in(dir_.path() / "args");
      if (in) return std::string(std::istreambuf_iterator<char>(in), {});
      std::this_thread::sleep_for(10ms);
    }
    return std::nullopt;
  }

  TempDir dir_{"tavo-open-url"};
  std::string old_path_;
};

TEST_F(OpenUrlTest, HandsTheUrlAsOneArgumentWithoutAShell) {
  const std::string url = "https://example.test/a b?q=$(touch pwned);x=`id`&y=1";
  EXPECT_FALSE(bridge::open_external_url(url)) << "a raw space is no URL";
  const std::string ok = "https://example.test/p?q=$(touch%20pwned);x='1'&y=a%7Cb";
  ASSERT_TRUE(bridge::open_external_url(ok));
  EXPECT_EQ(opened_args(), ok + "\n");
  EXPECT_FALSE(std::filesystem::exists("pwned"));
}

TEST_F(OpenUrlTest, RefusesWhatIsNotAWebLink) {
  for (std::string_view url : {"", "ftp://example.test/", "file:///etc/passwd", "javascript:alert(1)",
                               "-http://x", "http://", "https:relative", "not a url", "http://ex ample.test/",
                               "http://example.test/\xff", "mailto:a@example.test", "https://example.test/a|b"}) {
    SCOPED_TRACE(url);
    EXPECT_FALSE(bridge::open_external_url(url));
  }
  ASSERT_TRUE(drain());
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "args")) << "nothing was opened";
  EXPECT_TRUE(bridge::open_external_url("HTTP://Example.Test:8080/x"));
  EXPECT_EQ(opened_args(), "HTTP://Example.Test:8080/x\n") << "opened while our opener is on PATH";
}

// --- QR codes --------------------------------------------------------------------------

struct Rgba {
  std::uint32_t width = 0, height = 0;
  std::vector<std::uint8_t> px;
};

std::optional<Rgba> read_png(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), {});
  spng_ctx* ctx = spng_ctx_new(0);
  Rgba out;
  spng_ihdr ihdr{};
  std::size_t size = 0;
  bool ok = spng_set_png_buffer(ctx, bytes.data(), bytes.size()) == 0 && spng_get_ihdr(ctx, &ihdr) == 0 &&
            spng_decoded_image_size(ctx, SPNG_FMT_RGBA8, &size) == 0;
  if (ok) {
    out.width = ihdr.width, out.height = ihdr.height;
    out.px.resize(size);
    ok = spng_decode_image(ctx, out.px.data(), size, SPNG_FMT_RGBA8, 0) == 0;
  }
  spng_ctx_free(ctx);
  if (!ok) return std::nullopt;
  return out;
}

TEST(QrDecode, ReadsCodesMadeByQrencode) {
  TAVO_REQUIRE_PROGRAM("/usr/bin/qrencode");
  TempDir dir("tavo-qr");
  for (std::string text : {std::string("tavoremote://launch?host=192.168.1.20&port=17582"),
                           std::string("https://example.test/login?c=") + std::string(300, 'Z'),
                           std::string("UTF-8 \xe4\xbd\xa0\xe5\xa5\xbd \xc3\xa9")}) {
    SCOPED_TRACE(text);
    const auto png = dir.path() / "code.png";
    auto made = run_program({"/usr/bin/qrencode", "-s", "4", "-m", "4", "-o", png.string(), text}, 10s);
    ASSERT_TRUE(made && made->exit_code == 0);
    auto img = read_png(png);
    ASSERT_TRUE(img);
    EXPECT_EQ(bridge::decode_qr_rgba(img->px, img->width, img->height), text);
    // The same code in a larger, tinted picture with transparency around it.
    const std::uint32_t w = img->width + 64, h = img->height + 40;
    std::vector<std::uint8_t> big(std::size_t{w} * h * 4, 0);
    for (std::size_t i = 0; i < big.size(); i += 4) big[i] = big[i + 1] = big[i + 2] = 250;
    for (std::uint32_t y = 0; y < img->height; ++y)
      std::memcpy(&big[((y + 20) * std::size_t{w} + 32) * 4], &img->px[y * std::size_t{img->width} * 4], img->width * 4);
    EXPECT_EQ(bridge::decode_qr_rgba(big, w, h), text);
  }
  const std::vector<std::uint8_t> blank(64 * 64 * 4, 255);
  EXPECT_EQ(bridge::decode_qr_rgba(blank, 64, 64), std::nullopt) << "no code";
}

TEST(QrDecode, SizesOutsideTheLimitsAreRefusedBeforeAnyPixelIsRead) {
  struct Case {
    std::uint32_t w, h;
    std::size_t bytes;
  };
  const Case cases[] = {
      {0, 16, 0},    {16, 0, 0},      {4097, 1, 4097 * 4},   {1, 4097, 4097 * 4}, {0xFFFFFFFFu, 0xFFFFFFFFu, 16},
      {65536, 65536, 0}, {16, 16, 16 * 16 * 4 - 1},
  };
  const std::vector<std::uint8_t> px(4097 * 4, 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " " << c.bytes);
    EXPECT_EQ(platform::decode_qr_code(std::span(px).first(std::min(c.bytes, px.size())), c.w, c.h), std::nullopt);
  }
  // The largest sides are searched.
  std::vector<std::uint8_t> strip(4096 * 2 * 4, 255);
  EXPECT_EQ(platform::decode_qr_code(strip, 4096, 2), std::nullopt);
  EXPECT_EQ(platform::decode_qr_code(strip, 2, 4096), std::nullopt);
}

// --- the X server's clipboard ---------------------------------------------------------

TEST(SelectionText, EncodingsOfOtherClients) {
  EXPECT_EQ(platform::selection_text(platform::SelectionEncoding::utf8, 8, "caf\xc3\xa9"), "caf\xc3\xa9");
  EXPECT_EQ(platform::selection_text(platform::SelectionEncoding::utf8, 8, "a\xff"), "a\xef\xbf\xbd");
  EXPECT_EQ(platform::selection_text(platform::SelectionEncoding::latin1, 8, "caf\xe9"), "caf\xc3\xa9");
  EXPECT_EQ(platform::selection_text(platform::SelectionEncoding::other, 8, "x"), std::nullopt);
  EXPECT_EQ(platform::selection_text(platform::SelectionEncoding::utf8, 32, "abcd"), std::nullopt);
  EXPECT_EQ(platform::selection_text(platform::SelectionEncoding::utf8, 8,
                                     std::string(platform::kMaxSelectionBytes + 1, 'a')),
            std::nullopt);
}

class X11ClipboardTest : public ::testing::Test {
 protected:
  void TearDown() override { platform::set_pasteboard(nullptr); }

  std::optional<std::string> await_clipboard(std::string_view want) {
    std::optional<std::string> got;
    for (int i = 0; i < 250; ++i) {  // bounded: 5 s
      got = bridge::get_clipboard();
      if (got == want) break;
      std::this_thread::sleep_for(20ms);
    }
    return got;
  }
};

TEST_F(X11ClipboardTest, ExchangesTextsWithXclip) {
  TAVO_REQUIRE_PROGRAM("/usr/bin/xclip");
  TAVO_START_XVFB(x, 64, 64);
  auto board = platform::make_x11_pasteboard(x->display());
  ASSERT_TRUE(board);
  platform::set_pasteboard(board);
  platform::set_application_active(true);
  EXPECT_EQ(bridge::get_clipboard(), std::nullopt) << "nobody owns the clipboard yet";

  // Another client copies a text: read through the change it caused.
  const std::string theirs = "from xclip \xe2\x9c\x93";
  ChildProcess copier({"/bin/sh", "-c", "printf '%s' \"$TEXT\" | exec /usr/bin/xclip -selection clipboard -i -quiet"},
                      {"DISPLAY=" + x->display(), "TEXT=" + theirs}, "/dev/null");
  ASSERT_TRUE(copier.started());
  EXPECT_EQ(await_clipboard(theirs), theirs);

  // Our text is served to xclip, in UTF-8 and as the list of forms it comes in.
  const std::string ours = "from tavo \xe4\xbd\xa0\xe5\xa5\xbd\nline 2";
  ASSERT_TRUE(bridge::set_clipboard(ours));
  EXPECT_TRUE(copier.wait(5s)) << "xclip ends when it loses the clipboard";
  auto out = run_program({"/usr/bin/env", "DISPLAY=" + x->display(), "/usr/bin/xclip", "-selection", "clipboard",
                          "-o", "-t", "UTF8_STRING"},
                         5s);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->exit_code, 0);
  EXPECT_EQ(out->out, ours);
  auto targets = run_program(
      {"/usr/bin/env", "DISPLAY=" + x->display(), "/usr/bin/xclip", "-selection", "clipboard", "-o", "-t", "TARGETS"},
      5s);
  ASSERT_TRUE(targets);
  EXPECT_NE(targets->out.find("UTF8_STRING"), std::string::npos) << targets->out;
  EXPECT_EQ(bridge::get_clipboard(), ours);
}

}  // namespace
}  // namespace tavo::test
