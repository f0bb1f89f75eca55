#include "diag/scrub.hpp"

#include <gtest/gtest.h>

#include <iterator>
#include <random>

#include "base/utf8.hpp"
#include "diag/diag_fixture.hpp"

namespace tavo::diag {
namespace {

using namespace std::string_view_literals;

struct Case {
  std::string_view input;
  std::string_view expected;
};

constexpr Case kLocalCases[] = {
    {"", ""},
    {"\n", " "},
    {"a\r\nb", "a  b"},
    // user names in home folders
    {"/Users/alice/Library and /Users/bob/Documents",
     "/Users/<USER>/Library and /Users/<USER>/Documents"},
    {"C:\\Users\\Carol\\AppData", "C:\\Users\\<USER>\\AppData"},
    {"c:/Users/dan/x,y", "c:/Users/<USER>/x,y"},
    {"/home/eve", "/home/<USER>"},
    {"/home/ x", "/home/ x"},
    {"/Users/<USER>/x", "/Users/<USER>/x"},
    {"/home/", "/home/"},
    // credential values
    {"Authorization: Bearer abc.def", "Authorization: Bearer <REDACTED>"},
    {"bearer abc", "bearer <REDACTED>"},
    // key names in any case; any run of spaces and tabs after "bearer"
    {"BEARER abc", "BEARER <REDACTED>"},
    {"Authorization: bearer \t  xyz", "Authorization: bearer \t  <REDACTED>"},
    {"Bearer\tabc Bearer", "Bearer\t<REDACTED> Bearer"},
    // a key inside a value hides the word after it as well
    {"bearer x-Bearer SECRET2", "bearer <REDACTED> <REDACTED>"},
    {"Authorization: Bearer a.bearer b c", "Authorization: Bearer <REDACTED> <REDACTED> c"},
    {"bearer bearer bearer s", "bearer <REDACTED> <REDACTED> <REDACTED>"},
    {"bearer <REDACTED>-bearer s", "bearer <REDACTED>-bearer <REDACTED>"},
    {"token=1-bearer 2", "token=<REDACTED> <REDACTED>"},
    {"PIN=1234 Password=hunter2 ACCESS_TOKEN=a Secret=s", "PIN=<REDACTED> Password=<REDACTED> ACCESS_TOKEN=<REDACTED> Secret=<REDACTED>"},
    {"refresh_token=abc", "refresh_token=<REDACTED>"},
    {"access_token=a1;b", "access_token=<REDACTED>;b"},
    {"?token=abc&x=1", "?token=<REDACTED>&x=1"},
    // JSON members: the value is the whole quoted string, escapes and spaces included
    {R"({"password":"x"})", R"({"password":"<REDACTED>"})"},
    {R"({"token":"a b\"c","pin":"1234","security_pin":"9"})",
     R"({"token":"<REDACTED>","pin":"<REDACTED>","security_pin":"<REDACTED>"})"},
    {R"({"Access_Token" : "abc", "refresh_token":	"r", "account_token":"t", "SECRET":"s"})",
     R"({"Access_Token" : "<REDACTED>", "refresh_token":	"<REDACTED>", "account_token":"<REDACTED>", "SECRET":"<REDACTED>"})"},
    {R"({"password":"unterminated and more)", R"({"password":"<REDACTED>)"},
    {R"({"pin":1234,"password":"","kind":"token","mytoken":"abc"})",
     R"({"pin":1234,"password":"","kind":"token","mytoken":"abc"})"},
    {R"(password=x")", R"(password=<REDACTED>")"},
    {"mytoken=abc spin=3", "mytoken=<REDACTED> spin=<REDACTED>"},
    {"security_pin=1234)", "security_pin=<REDACTED>)"},
    {"secret=s]}", "secret=<REDACTED>]}"},
    {"password= next", "password= next"},
    // e-mail addresses
    {"mail alice@example.com.", "mail <EMAIL>"},
    {"(bob@example.org)", "(<EMAIL>)"},
    {"user=carol@example.net", "user=<EMAIL>"},
    {"dave@localhost @example.com a@b@c.com x@.com", "dave@localhost @example.com a@b@c.com x@.com"},
    {"spaces  kept  a@b.io ", "spaces  kept  <EMAIL> "},
    // every address of a word is hidden, also next to a value hidden before it; what an
    // earlier pass hid is never part of an address
    {"password=hunter2,alice9@example.com", "password=<REDACTED>,<EMAIL>"},
    {"token=abc;bob@example.com", "token=<REDACTED>;<EMAIL>"},
    {"user=<carol@example.com>", "user=<<EMAIL>>"},
    {"secret=s)dave@example.org", "secret=<REDACTED>)<EMAIL>"},
    {"{\"pin\":\"1\",\"mail\":\"e@example.io\"}", "{\"pin\":\"<REDACTED>\",\"mail\":\"<EMAIL>\"}"},
    {"a@b.c=d@e.f", "<EMAIL>=<EMAIL>"},
    {"(x@y.io=z@w.io);", "(<EMAIL>=<EMAIL>);"},
    {"a@b.c=<EMAIL>", "<EMAIL>=<EMAIL>"},
    {"a@b.c=<EMAILS>", "<EMAIL>=<EMAILS>"},
    {"Bearer =>;a@b.iotoken=", "Bearer <REDACTED>;<EMAIL>="},
    {"pin=;a@b.io", "pin=;<EMAIL>"},
    {"<a@b.io>", "<<EMAIL>>"},
    {"[f@g.io][h@i.io]", "[<EMAIL>][<EMAIL>]"},
    // control characters but tab become one space each, as line breaks do
    {"a\x1b[31mred\x1b[0m\x07" "b", "a [31mred [0m b"},
    {"\x00\x01\x7f\t\x1f"sv, "   \t "},
    {"c1 \xc2\x9b" "2J \xc2\x85 \xc2\xa0 ok", "c1  2J   \xc2\xa0 ok"},
    // non-UTF-8 bytes become U+FFFD before anything else
    {"\xff/home/x", "\xEF\xBF\xBD/home/<USER>"},
};

TEST(DiagLocalScrubber, FollowsTheRules) {
  for (const auto& c : kLocalCases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(scrub_diagnostic_local_text(c.input), c.expected);
  }
}

// Secrets are hidden before control characters are folded: a control character inside a
// value never cuts it short, leaving its rest in the log.
constexpr Case kControlInsideSecretCases[] = {
    {"token=abc\0hiddenpart ok"sv, "token=<REDACTED> ok"},
    {"token=abc\x1bhiddenpart ok", "token=<REDACTED> ok"},
    {"pin=12\x07" "34 ok", "pin=<REDACTED> ok"},
    {"password=ab\x7f" "cd ok", "password=<REDACTED> ok"},
    {"secret=ab\xc2\x85" "cd ok", "secret=<REDACTED> ok"},
    {"Bearer ab\0cd ok"sv, "Bearer <REDACTED> ok"},
    {"Bearer\x1b" "abc ok", "Bearer <REDACTED> ok"},
    {"{\"token\":\x1b\"abc\"}", "{\"token\": \"<REDACTED>\"}"},
    {"\x1b" "token=abc", " token=<REDACTED>"},
    // a line break still ends a value, as white space does
    {"token=abc\ndef", "token=<REDACTED> def"},
    {"token=abc\tdef", "token=<REDACTED>\tdef"},
};

TEST(DiagLocalScrubber, AControlCharacterNeverCutsASecretShort) {
  for (const auto& c : kControlInsideSecretCases) {
    SCOPED_TRACE(::testing::PrintToString(std::string(c.input)));
    const std::string once = scrub_diagnostic_local_text(c.input);
    EXPECT_EQ(once, c.expected);
    EXPECT_EQ(scrub_diagnostic_local_text(once), once);
  }
}

// An address is hidden whole, also with an apostrophe in its name; one at a word's ends
// stays outside it.
constexpr Case kEmailNameCases[] = {
    {"dave.o'neil+tag@sub.example.org", "<EMAIL>"},
    {"mail dave.o'neil+tag@sub.example.org now", "mail <EMAIL> now"},
    {"'dave.o'neil@example.org'", "'<EMAIL>'"},
    {"(o'brien@example.ie)", "(<EMAIL>)"},
    {"user=o'neil@example.org", "user=<EMAIL>"},
    {"it's a@b.io", "it's <EMAIL>"},
    {"x'@example.org", "x'@example.org"},
    {"to:\x1b" "a@b.io", "to: <EMAIL>"},
};

TEST(DiagLocalScrubber, AnAddressWithAnApostropheIsHiddenWhole) {
  for (const auto& c : kEmailNameCases) {
    SCOPED_TRACE(c.input);
    const std::string once = scrub_diagnostic_local_text(c.input);
    EXPECT_EQ(once, c.expected);
    EXPECT_EQ(scrub_diagnostic_local_text(once), once);
  }
}

TEST(DiagLocalScrubber, ManyHitsScrubLikeEachPiece) {
  testing::expect_repeated_pieces_scrub_alone(scrub_diagnostic_local_text, {
      "pin=1 ",
      "/home/alice/x C:\\Users\\bob\\y ",
      "Bearer abc token=def mail carol@example.com ",
      R"({"password":"p w"} )",
      "nothing to see here ",
  });
}

TEST(DiagLocalScrubber, LeavesItsOwnOutputUnchanged) {
  for (const auto& c : kLocalCases) {
    SCOPED_TRACE(c.input);
    const std::string once = scrub_diagnostic_local_text(c.input);
    EXPECT_EQ(scrub_diagnostic_local_text(once), once);
  }
  // Texts strung together from the slices the rules look for, so that keys, values,
  // markers and addresses meet in every order.
  constexpr std::string_view kFragments[] = {
      "bearer", "Bearer ", " ", "\t", "x", "-", "=", "token", "pin=", "a@b.io", "@", ".", "c.de",
      "<REDACTED>", "<EMAIL>", "<USER>", "/home/", "\"token\"", ":", "\"", ";", "(", ")", ">",
      ",", "<", "\x1b", "\r", "\xc2\x9b", "'", "o'n", "\0"sv, "\xc2\x85", "\x07",
  };
  std::mt19937 rng(7);
  for (int i = 0; i < 20000; ++i) {
    std::string text;
    const int n = 1 + static_cast<int>(rng() % 10);
    for (int k = 0; k < n; ++k) text += kFragments[rng() % std::size(kFragments)];
    const std::string once = scrub_diagnostic_local_text(text);
    ASSERT_EQ(scrub_diagnostic_local_text(once), once) << "from: " << text;
  }
}

constexpr Case kUploadCases[] = {
    {"", ""},
    {"peer 10.1.2.3:17582", "peer 10.1.*.*:17582"},
    {"127.0.0.1 and 0.0.0.0", "127.0.0.1 and 0.0.0.0"},
    {"127.0.0.2", "127.0.*.*"},
    {"a1.2.3.4 1.2.3.4.5 1.2.3.4a 256.1.1.1", "a1.2.3.4 1.2.3.4.5 1.2.3.4a 256.1.1.1"},
    {"010.001.2.3", "010.001.*.*"},
    {"version=1.2.3.4", "version=1.2.*.*"},
    {"build 1.2.3.1000", "build 1.2.3.1000"},
    {"[192.168.0.10]", "[192.168.*.*]"},
    {"a 10.0.0.1\nb user@example.com\n", "a 10.0.*.*\nb <EMAIL>\n"},
    {"/home/alice 1.2.3.4\n\nlast", "/home/<USER> 1.2.*.*\n\nlast"},
    {"token=abc\r\n", "token=<REDACTED> \n"},
};

TEST(DiagUploadScrubber, MasksAddressesLineByLine) {
  for (const auto& c : kUploadCases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(scrub_diagnostic_upload_text(c.input), c.expected);
  }
}

TEST(DiagUploadScrubber, IsStableOnItsOwnOutput) {
  for (const auto& c : kUploadCases) {
    SCOPED_TRACE(c.input);
    const std::string once = scrub_diagnostic_upload_text(c.input);
    EXPECT_EQ(scrub_diagnostic_upload_text(once), once);
  }
}

TEST(Utf8Text, CountsAndCutsWholeCharacters) {
  const std::string_view text = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";  // a, e-acute, euro, emoji
  EXPECT_EQ(count_chars(text), 4u);
  EXPECT_EQ(first_chars(text, 2), "a\xC3\xA9");
  EXPECT_EQ(last_chars(text, 2), "\xE2\x82\xAC\xF0\x9F\x98\x80");
  EXPECT_EQ(trim_white_space("\xE3\x80\x80 \t x y\xC2\xA0\n"), "x y");
  EXPECT_EQ(to_valid_utf8("\xC3\x28 \xED\xA0\x80"), "\xEF\xBF\xBD( \xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
}

}  // namespace
}  // namespace tavo::diag
