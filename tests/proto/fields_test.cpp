#include "json/fields.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace tavo::json {
namespace {

enum class Shade { light, dark };

struct Sample {
  std::string id;
  std::optional<std::string> label;
  std::string mode;
  std::vector<int> tags;
};

}  // namespace

template <>
inline constexpr auto enum_names<Shade> = std::array{
    EnumName<Shade>{Shade::light, "light"},
    EnumName<Shade>{Shade::dark, "dark"},
    EnumName<Shade>{Shade::dark, "Dark"},
};

template <>
inline constexpr auto record_fields<Sample> = FieldTable{
    required("id", &Sample::id),
    optional("label", &Sample::label).written_as_null_when_absent(),
    defaulted("mode", &Sample::mode, "trusted"),
    defaulted("tags", &Sample::tags),
};

namespace {

TEST(FieldTable, KeepsDeclaredOrderKindsAndDefaults) {
  std::vector<std::string> keys;
  std::vector<FieldKind> kinds;
  for_each_field<Sample>([&](const auto& f) {
    keys.emplace_back(f.key);
    kinds.push_back(f.kind);
  });
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "label", "mode", "tags"}));
  EXPECT_EQ(kinds, (std::vector<FieldKind>{FieldKind::required, FieldKind::optional,
                                           FieldKind::defaulted, FieldKind::defaulted}));
  EXPECT_EQ(field_at<2>(record_fields<Sample>).make_default(), "trusted");
  EXPECT_TRUE(field_at<3>(record_fields<Sample>).make_default().empty());
  EXPECT_TRUE(field_at<1>(record_fields<Sample>).null_when_absent);
}

TEST(FieldTable, EnumWritesItsFirstName) {
  EXPECT_EQ(enum_name(Shade::dark), "dark");
  EXPECT_EQ(enum_name(Shade::light), "light");
}

}  // namespace
}  // namespace tavo::json
