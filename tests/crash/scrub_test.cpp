/*
 * Checks the scrubber that replaces personal data in crash text, and the cutting of text by
 * characters. One table of inputs and expected outputs drives two tests: the first compares the
 * result, the second scrubs the result again and expects no change.
 */
#include "crash/scrub.hpp"

#include <gtest/gtest.h>

#include <string>

#include "diag/diag_fixture.hpp"

namespace tavo::crash {
namespace {

struct Case {
  std::string_view input;
  std::string_view expected;
};

constexpr Case kCases[] = {
    {"", ""},
    {"plain text\n  with  spaces\r\n", "plain text\n  with  spaces\r\n"},
    // home folders
    {"C:\\Users\\Anna\\AppData\\x", "C:\\Users\\<USER>\\AppData\\x"},
    {"/home/dev:1", "/home/<USER>:1"},
    {"/Users/a/x and /home/b/y", "/Users/<USER>/x and /home/<USER>/y"},
    {"/home/a,b /home/c", "/home/<USER> /home/<USER>"},
    {"/home/ x /home/y", "/home/ x /home/<USER>"},
    {"at /home/", "at /home/"},
    {"/users/x D:\\Users\\y", "/users/x D:\\Users\\y"},
    // bearer tokens
    {"Authorization: Bearer abc.def", "Authorization: Bearer <REDACTED>"},
    {"x=Bearer abc,y", "x=Bearer <REDACTED>,y"},
    {"Bearer a bearer b", "Bearer <REDACTED> bearer <REDACTED>"},
    {"BEARER t", "BEARER t"},
    // e-mail addresses
    {"mail a@b.co", "mail <EMAIL>"},
    {"(a@b.co),", "(<EMAIL>),"},
    {"a@b@c.com @b.com a@bcom a@.com", "a@b@c.com @b.com a@bcom a@.com"},
    // IPv4 addresses
    {"127.0.0.1 0.0.0.0 127.0.0.1:80", "127.0.0.1 0.0.0.0 127.0.0.1:80"},
    {"127.0.0.2 10.0.0.1 255.255.255.255", "<IPV4> <IPV4> <IPV4>"},
    {"(10.1.2.3:8080),", "(<IPV4>:8080),"},
    {"256.1.1.1 1.2.3 1.2.3.4.5 1.2.3.x 10.0.0.0/8", "256.1.1.1 1.2.3 1.2.3.4.5 1.2.3.x 10.0.0.0/8"},
    {"a 10.0.0.1\nb", "a <IPV4>\nb"},
    {"010.0.0.1", "<IPV4>"},
    // the placeholders pass again unchanged
    {"<EMAIL> <IPV4> /home/<USER> Bearer <REDACTED>", "<EMAIL> <IPV4> /home/<USER> Bearer <REDACTED>"},
};

TEST(CrashScrubber, FollowsTheRules) {
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(scrub_crash_text(c.input), c.expected);
  }
}

TEST(CrashScrubber, ManyHitsScrubLikeEachPiece) {
  // Each piece ends in a space or line break, so a token cannot run on into the text that follows
  // it.
  diag::testing::expect_repeated_pieces_scrub_alone(scrub_crash_text, {
      "/home/alice/x c:/Users/bob ",
      "Bearer abc bearer def ",
      "10.1.2.3:80 dave@example.org\n",
  });
}

TEST(CrashScrubber, LeavesItsOwnOutputUnchanged) {
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.input);
    // Text may be scrubbed more than once on its way into a report, so a placeholder must not
    // match a rule itself.
    const std::string once = scrub_crash_text(c.input);
    EXPECT_EQ(scrub_crash_text(once), once);
  }
}

TEST(TruncateChars, NeverSplitsACharacter) {
  // The limit counts characters, not bytes: the two kept here take three bytes, and the three-byte
  // one after them is dropped whole.
  EXPECT_EQ(truncate_chars("a\xC3\xA9\xE2\x82\xAC", 2), "a\xC3\xA9");
  EXPECT_EQ(truncate_chars("abc", 10), "abc");
  EXPECT_EQ(truncate_chars("abc", 0), "");
  // An invalid byte becomes the replacement character U+FFFD and counts as one, which leaves room
  // for "a" only. The literal is split because the hex escape would otherwise swallow the letters
  // "ab".
  EXPECT_EQ(truncate_chars("\xff" "ab", 2), "\xEF\xBF\xBD" "a");
}

}  // namespace
}  // namespace tavo::crash
