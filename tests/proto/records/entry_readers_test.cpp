/*
 * Checks how entries, the discovery beacon and enumeration names are read from three sources: JSON
 * text, a buffered value and a parsed document. Where all of them must give the same outcome,
 * expect_sources_agree takes the input and the one expected error, empty for success. Where they
 * differ by design, each source is called by itself and its own wording is checked.
 */
#include <gtest/gtest.h>

#include <string>

#include "proto/records/discovery_beacon.hpp"
#include "proto/records/entries.hpp"
#include "proto/records/enums.hpp"
#include "proto/records/record_forms.hpp"

namespace tavo::proto::records {
namespace {

using records_test::expect_sources_agree;
using records_test::read_buffered;
using records_test::read_document;
using records_test::text_error;

TEST(EntryReaders, KnownPathsAppsAndFiles) {
  records_test::expect_sources_agree<KnownUserPaths>(R"({"home":"/h","desktop":"/d","downloads":"/l","temp":"/t"})", "");
  // A null for `documents` reads like a missing key. In array form the position cannot be skipped:
  // with four elements "/t" lands in the place of `documents` and the fifth is missing, so a null
  // has to hold the place, as in the last case.
  records_test::expect_sources_agree<KnownUserPaths>(
      R"({"home":"/h","desktop":"/d","downloads":"/l","documents":null,"temp":"/t"})", "");
  records_test::expect_sources_agree<KnownUserPaths>(R"({"home":"/h","desktop":"/d","downloads":"/l"})", "missing field `temp`");
  records_test::expect_sources_agree<KnownUserPaths>(R"(["/h","/d","/l","/t"])",
                                       "invalid length 4, expected struct KnownUserPaths with 5 elements");
  records_test::expect_sources_agree<KnownUserPaths>(R"(["/h","/d","/l",null,"/t"])", "");

  records_test::expect_sources_agree<RemoteAppEntry>(
      R"({"package_name":"p","label":"l","version_name":"1","recommended_orientation":"portrait"})",
      "missing field `is_game`");
  // The wrong type is reported at once, although `package_name` and others are missing as well.
  // Missing members are looked for only after the whole object has been read.
  expect_sources_agree<RemoteAppEntry>(R"({"is_game":"true"})", "invalid type: string \"true\", expected a boolean");
  // Five elements are enough because the last member is optional. A file entry has no such member,
  // so its array of four is refused below.
  expect_sources_agree<RemoteAppEntry>(R"(["p","l","1",false,"landscape"])", "");
  expect_sources_agree<RemoteFileEntry>(R"({"size_bytes":-1})", "invalid value: integer `-1`, expected u64");
  expect_sources_agree<RemoteFileEntry>(
      R"(["a","/a",false,1])", "invalid length 4, expected struct RemoteFileEntry with 5 elements");
}

TEST(EntryReaders, UiNodeBounds) {
  struct Case {
    std::string_view input;
    std::string_view error;
  };
  // Missing flags, texts and depth take defaults, but a null `title` is an error, as it is a plain
  // text and not an optional. When several required members are missing, the first in order is
  // named: `role` before `bounds`. For `["root","button"]` the reported length is 4, not 2: the
  // third and fourth elements fall back to empty texts, and the missing fifth, `bounds`, is the
  // first one with no default.
  constexpr Case cases[] = {
      {R"({"id":"root","role":"button","bounds":[10,20,30,40]})", ""},
      {R"({"id":"r","role":"b","bounds":[-5,-5,100,50]})", ""},
      {R"({"bounds":[0,0,2147483648,1]})", "invalid value: integer `2147483648`, expected i32"},
      {R"({"bounds":[1,2,3]})", "invalid length 3, expected an array of length 4"},
      {R"({"bounds":{"x":1}})", "invalid type: map, expected an array of length 4"},
      {R"({"bounds":[1,2,3,4.5]})", "invalid type: floating point `4.5`, expected i32"},
      {R"({"id":"r","role":"b"})", "missing field `bounds`"},
      {R"({"id":"r"})", "missing field `role`"},
      {R"({"title":null})", "invalid type: null, expected a string"},
      {R"({"depth":256})", "invalid value: integer `256`, expected u8"},
      {R"(["root","button"])", "invalid length 4, expected struct UiNodeSummary with 9 elements"},
      {R"(["root","button","","",[0,0,1,1]])", ""},
  };
  for (const auto& c : cases) expect_sources_agree<UiNodeSummary>(c.input, c.error);
  const auto node = json::read_json<UiNodeSummary>(R"({"id":"root","role":"button","bounds":[10,20,30,40]})");
  // The parentheses around the expected record keep the commas in its braces from splitting the
  // macro's arguments.
  EXPECT_EQ(node, (UiNodeSummary{"root", "button", "", "", {10, 20, 30, 40}, false, false, false, 0}));
  // One bound too many is refused by all three sources, but in different words. The text reader
  // stops after the fourth number and finds something other than the closing bracket, while the
  // other two know the real length of 5.
  constexpr std::string_view kFive = R"({"bounds":[1,2,3,4,5]})";
  EXPECT_EQ(text_error<UiNodeSummary>(kFive), "trailing characters");
  EXPECT_EQ(read_buffered<UiNodeSummary>(kFive).error(), "invalid length 5, expected 4 elements in sequence");
  EXPECT_EQ(read_document<UiNodeSummary>(kFive).error(), "invalid length 5, expected fewer elements in array");
}

TEST(EntryReaders, DiscoveryBeacon) {
  // The closing brace is missing because the lambda below adds it after any extra members. Port 0
  // reads, and so does a running count of 5 with only 1 target: the reader does not compare the
  // two.
  constexpr std::string_view kBeacon =
      R"({"protocol_version":1,"host_id":"h","host_name":"n","platform":"linux","trp_port":0,)"
      R"("requires_pin":false,"target_count":1,"running_count":5)";
  auto beacon = [&](std::string_view extra) { return std::string(kBeacon) + std::string(extra) + "}"; };
  struct Case {
    std::string input;
    std::string_view error;
  };
  // An unknown key is skipped, so a beacon that says `port` fails with `trp_port` missing, not
  // with a complaint about `port`. As an array, eight of the nine elements are enough, since the
  // account hint may be absent; seven are not.
  const Case cases[] = {
      {beacon(""), ""},
      {beacon(R"(,"account_id_hint":null,"future":[1])"), ""},
      {R"({"trp_port":65536})", "invalid value: integer `65536`, expected u16"},
      {R"({"target_count":-1})", "invalid value: integer `-1`, expected usize"},
      {R"({"running_count":"3"})", "invalid type: string \"3\", expected usize"},
      {R"({"protocol_version":1,"host_id":"h","host_name":"n","platform":"linux","port":7,)"
       R"("requires_pin":false,"target_count":1,"running_count":5})",
       "missing field `trp_port`"},
      {R"([1,"h","n","linux",7,true,1,1])", ""},
      {R"([1,"h","n","linux",7,true,1])", "invalid length 7, expected struct LanDiscoveryBeacon with 9 elements"},
  };
  for (const auto& c : cases) expect_sources_agree<LanDiscoveryBeacon>(c.input, c.error);
}

// A name given as an object: one key, null; a buffered value may also hold {} there.
TEST(EnumerationReaders, ObjectFormBySource) {
  using Preset = StreamQualityPreset;
  // Several names can stand for one preset: `p4k` gives Ultra and `native` gives Original, though
  // `ultra` and `original` are names of their own.
  EXPECT_EQ(json::read_json<Preset>(R"({"p4k":null})"), Preset::Ultra);
  EXPECT_EQ(read_buffered<Preset>(R"({"p4k":null})"), Preset::Ultra);
  EXPECT_EQ(read_document<Preset>(R"({"p4k":null})"), Preset::Ultra);
  EXPECT_EQ(read_buffered<Preset>(R"({"native":{}})"), Preset::Original);
  EXPECT_EQ(read_document<Preset>(R"({"native":{}})").error(), "invalid type: map, expected unit");
  EXPECT_EQ(text_error<Preset>(R"({"native":{}})"), "invalid type: map, expected unit");
  // Exactly one key is allowed. The text reader notices the second only where it expected the
  // object to end, so its message differs from the buffered one.
  EXPECT_EQ(text_error<Preset>(R"({"low":null,"auto":null})"), "expected value");
  EXPECT_EQ(read_buffered<Preset>(R"({"low":null,"auto":null})").error(),
            "invalid value: map, expected map with a single key");
  EXPECT_EQ(read_document<Preset>("[]").error(), "invalid type: sequence, expected string or map");
  // Names are matched with their case, so `Auto` is unknown although `auto` is in the list.
  EXPECT_EQ(text_error<Preset>(R"("Auto")"),
            "unknown variant `Auto`, expected one of `auto`, `lossless`, `native`, `original`, `p2k`, "
            "`p4k`, `ultra`, `balanced`, `p1080`, `p720`, `smooth`, `low`, `ultra_low`");
  // The first 28 characters end right after the quoted name, which leaves the list of accepted
  // names out of this check.
  EXPECT_EQ(text_error<RemoteNodeKind>(R"("harmony_os")").substr(0, 28), "unknown variant `harmony_os`");
  EXPECT_EQ(text_error<AndroidApkFlavor>(R"("Full")"),
            "unknown variant `Full`, expected one of `controller`, `agent`, `full`");
}

}  // namespace
}  // namespace tavo::proto::records
