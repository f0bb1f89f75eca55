/*
 * Checks ArscIndex against small resource tables that ArscBuilder assembles in memory: text by
 * language, label maps, icon paths and damaged input. The tests parse bytes into an index and then
 * query it by resource id. strings_table() supplies the table for the language, label and damage
 * tests, so a change to one of its entries can shift the expectations of all three. No state is
 * shared between tests; each builds its own bytes.
 */
#include "apk/arsc.hpp"

#include <gtest/gtest.h>

#include "fixtures.hpp"

namespace tavo::apk {
namespace {

using apk_test::ArscBuilder;
using apk_test::Bytes;
using apk_test::r_ref;
using apk_test::r_str;

// Ids are laid out as 0xPPTTEEEE: package 0x7f, the type number given to ArscBuilder::type, then
// the position in that type's list. So kString + 2 is the third entry of type 1, "Target".
constexpr std::uint32_t kString = 0x7f010000;
constexpr std::uint32_t kDrawable = 0x7f020000;

// Strings: 0 a label in three languages (and two German values), 1 a reference to 2,
// 3 a reference to itself, 4 and 5 a cycle, 6 only in French.
Bytes strings_table() {
  const auto none = std::nullopt;
  return ArscBuilder()
      .type(1, ArscBuilder::lang(""), 0,
            {r_str("Default"), r_ref(kString + 2), r_str("Target"), r_ref(kString + 3),
             r_ref(kString + 5), r_ref(kString + 4), none})
      .type(1, ArscBuilder::lang("en"), 0, {r_str("English")})
      .type(1, ArscBuilder::lang("zh"), 0, {r_str("中文")})
      .type(1, ArscBuilder::lang("de"), 0, {r_str("Erste")})
      .type(1, ArscBuilder::lang("DE"), 0, {r_str("Zweite")})
      .type(1, ArscBuilder::lang("fr"), 0, {none, none, none, none, none, none, r_str("Français")})
      .build();
}

TEST(ResourceTable, ResolvesStringsByLanguage) {
  const Bytes data = strings_table();
  const auto index = ArscIndex::parse(data);
  ASSERT_TRUE(index);
  struct Case {
    std::uint32_t id;
    std::optional<std::string_view> preferred;
    std::optional<std::string> text;
  };
  // Region and letter case of the preference do not matter: "ZH_tw" finds the zh text. A language
  // without a text falls back: "fr" to the default for entry 0, "en" to the only text, the French
  // one, for entry 6. Looping references, an entry past the list and an absent type give no text.
  const Case cases[] = {
      {kString, "zh", "中文"},
      {kString, "zh-CN", "中文"},
      {kString, "ZH_tw", "中文"},
      {kString, "en", "English"},
      {kString, std::nullopt, "Default"},
      {kString, "fr", "Default"},
      {kString, "de", "Erste"},  // equal scores: the first in table order
      {kString + 1, std::nullopt, "Target"},
      {kString + 3, std::nullopt, std::nullopt},
      {kString + 4, "en", std::nullopt},
      {kString + 6, "en", "Français"},
      {kString + 7, "en", std::nullopt},
      {0x7f090000, "en", std::nullopt},
  };
  for (const Case& c : cases) {
    // The id is printed in decimal, so kString shows as 2130771968; "-" stands for no preference.
    SCOPED_TRACE(std::to_string(c.id) + " " + std::string(c.preferred.value_or("-")));
    EXPECT_EQ(index->resolve_string(c.id, c.preferred), c.text);
  }
}

TEST(ResourceTable, LocalizedLabels) {
  const Bytes data = strings_table();
  const auto index = ArscIndex::parse(data);
  ASSERT_TRUE(index);
  using Map = std::map<std::string, std::string>;
  // "de" and "DE" fall under one key, and the first in table order keeps it. French is absent
  // because its entry 0 is empty.
  EXPECT_EQ(index->resolve_localized_labels(kString),
            (Map{{"default", "Default"}, {"en", "English"}, {"zh", "中文"}, {"de", "Erste"}}));
  EXPECT_EQ(index->resolve_localized_labels(kString + 1), (Map{{"default", "Target"}}));
  EXPECT_EQ(index->resolve_localized_labels(kString + 3), Map{});
  EXPECT_EQ(index->resolve_localized_labels(kString + 4), Map{});
  // Blank texts are not labels.
  const Bytes blank = ArscBuilder()
                          .type(1, ArscBuilder::lang(""), 0, {r_str(" \t\u3000")})
                          .type(1, ArscBuilder::lang("en"), 0, {r_str("Name")})
                          .build();
  // The ideographic space U+3000 counts as blank too, so no "default" key appears.
  EXPECT_EQ(ArscIndex::parse(blank)->resolve_localized_labels(kString), (Map{{"en", "Name"}}));
}

TEST(ResourceTable, PackedThreeLetterLanguage) {
  // "fil" packed as Android stores three-letter codes.
  const Bytes data = ArscBuilder().type(1, {0xAD, 0x05}, 0, {r_str("Mayaman")}).build();
  const auto index = ArscIndex::parse(data);
  ASSERT_TRUE(index);
  const auto c = index->candidates(kString);
  ASSERT_EQ(c.size(), 1u);
  EXPECT_EQ(c[0].locale, "fil");
  // The table was built with density 0, which is reported as 160.
  EXPECT_EQ(c[0].density, 160u);
  EXPECT_EQ(index->resolve_string(kString, "fil"), "Mayaman");
}

TEST(ResourceTable, BestIconPath) {
  const Bytes data =
      ArscBuilder()
          .type(2, ArscBuilder::lang(""), 0xFFFE, {r_str("res/drawable-anydpi/ic.xml"), r_str("res/a.txt")})
          .type(2, ArscBuilder::lang(""), 640, {r_str("res/mipmap-xxxhdpi/IC.PNG"), r_ref(kDrawable)})
          .type(2, ArscBuilder::lang(""), 480, {r_str("res/mipmap-xxhdpi/ic.webp")})
          .type(2, ArscBuilder::lang(""), 2000, {std::nullopt, std::nullopt, r_str("res/big.xml")})
          .type(2, ArscBuilder::lang(""), 0xFFFF, {std::nullopt, std::nullopt, r_str("res/none.xml")})
          .build();
  const auto index = ArscIndex::parse(data);
  ASSERT_TRUE(index);
  // The anydpi XML loses to the 640 bitmap, and the upper-case extension does no harm.
  EXPECT_EQ(index->resolve_best_icon_path(kDrawable), "res/mipmap-xxxhdpi/IC.PNG");
  // Entry 1 reaches the same file through its reference to entry 0.
  EXPECT_EQ(index->resolve_best_icon_path(kDrawable + 1), "res/mipmap-xxxhdpi/IC.PNG");
  // Densities are capped at 1000, and no-density scores 0.
  EXPECT_EQ(index->resolve_best_icon_path(kDrawable + 2), "res/big.xml");
  const auto c = index->candidates(kDrawable + 2);
  ASSERT_EQ(c.size(), 2u);
  EXPECT_EQ(c[0].density, 1000u);
  EXPECT_EQ(c[1].density, 0u);
  EXPECT_EQ(index->resolve_best_icon_path(kDrawable + 9), std::nullopt);
}

TEST(ResourceTable, DamagedTablesGiveWhatTheyCan) {
  const Bytes good = strings_table();
  struct Case {
    std::string_view what;
    std::function<void(Bytes&)> mutate;
    std::size_t candidates;
  };
  // The package chunk follows the 12-byte header and the global pool.
  const std::size_t package = 12 + apk_test::le32_at(good, 12 + 4);
  // The intact table has 5 candidates for entry 0: default, en, zh, de and DE. Each kind of damage
  // below leaves none.
  const Case cases[] = {
      {"intact", [](Bytes&) {}, 5},
      {"not a table", [](Bytes& d) { d[0] = 3; }, 0},
      {"shorter than a header", [](Bytes& d) { d.resize(11); }, 0},
      {"package shorter than 284 bytes", [&](Bytes& d) { apk_test::set32(d, package + 4, 283); }, 0},
      {"package runs past the end", [&](Bytes& d) { apk_test::set32(d, package + 4, 0x00FFFFFF); }, 0},
      {"cut in the middle", [](Bytes& d) { d.resize(d.size() - 40); }, 0},
      {"global pool damaged", [](Bytes& d) { apk_test::set32(d, 12 + 8, 600'000); }, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes d = good;
    c.mutate(d);
    const auto index = ArscIndex::parse(d);
    // Damage is not a parse error: the index is still returned and simply has nothing to offer.
    ASSERT_TRUE(index);
    EXPECT_EQ(index->candidates(kString).size(), c.candidates);
  }
}

}  // namespace
}  // namespace tavo::apk
