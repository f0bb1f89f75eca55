#include "json/read_record.hpp"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tavo::json {
namespace {

enum class Shade { light, dark };

struct Inner {
  std::uint8_t a = 0;
  std::optional<std::string> b;
  bool c = false;
  friend bool operator==(const Inner&, const Inner&) = default;
};

struct Sample {
  std::string id;
  std::uint16_t port = 0;
  std::optional<std::int32_t> delta;
  std::vector<Shade> shades;
  std::map<std::string, std::string> env;
  std::optional<Inner> inner;
  double ratio = 0;
  float narrow = 0;
  std::int64_t wide = 0;
  friend bool operator==(const Sample&, const Sample&) = default;
};

}  // namespace

template <>
inline constexpr auto enum_names<Shade> = std::array{
    EnumName<Shade>{Shade::light, "light"},
    EnumName<Shade>{Shade::dark, "dark"},
};

template <>
inline constexpr auto record_fields<Inner> = FieldTable{
    required("a", &Inner::a),
    optional("b", &Inner::b),
    defaulted("c", &Inner::c, true),
};
template <>
inline constexpr std::string_view record_name<Inner> = "Inner";

template <>
inline constexpr auto record_fields<Sample> = FieldTable{
    required("id", &Sample::id),
    defaulted("port", &Sample::port, 17582),
    optional("delta", &Sample::delta),
    defaulted("shades", &Sample::shades),
    defaulted("env", &Sample::env),
    optional("inner", &Sample::inner),
    defaulted("ratio", &Sample::ratio),
    defaulted("narrow", &Sample::narrow),
    defaulted("wide", &Sample::wide),
};
template <>
inline constexpr std::string_view record_name<Sample> = "Sample";

namespace {

std::string error_of(std::string_view text, ReadOptions options = {}) {
  auto r = read_json<Sample>(text, options);
  return r ? "<ok>" : r.error();
}

struct Case {
  std::string_view input;
  std::string_view error;
};

// Syntax errors: message and the column of the offending byte (or the end).
constexpr Case kSyntax[] = {
    {R"({"id":"a")", "EOF while parsing an object at line 1 column 9"},
    {R"({"id":"a","shades":["dark")", "EOF while parsing a list at line 1 column 26"},
    {R"({"id":"a)", "EOF while parsing a string at line 1 column 8"},
    {R"({"id":)", "EOF while parsing a value at line 1 column 6"},
    {R"({"id" "a"})", "expected `:` at line 1 column 7"},
    {R"({"id":"a" "port":1})", "expected `,` or `}` at line 1 column 11"},
    {R"({"id":"a","shades":["dark" 1]})", "expected `,` or `]` at line 1 column 28"},
    {R"({"id":"a","x":nul})", "expected ident at line 1 column 18"},
    {R"({"id":"a","x":tru)", "EOF while parsing a value at line 1 column 17"},
    {R"({"id":"a","x":?})", "expected value at line 1 column 15"},
    {R"({id:"a"})", "key must be a string at line 1 column 2"},
    {R"({"id":"a",})", "trailing comma at line 1 column 11"},
    {R"({"id":"a","shades":["dark",]})", "trailing comma at line 1 column 28"},
    {R"({"id":"a"} {)", "trailing characters at line 1 column 12"},
    {R"({"id":"a","port":01})", "invalid number at line 1 column 19"},
    {R"({"id":"a","port":-x})", "invalid number at line 1 column 19"},
    {R"({"id":"a","port":1.})", "invalid number at line 1 column 20"},
    {R"({"id":"a","port":1e})", "invalid number at line 1 column 20"},
    {R"({"id":"a","ratio":1e400})", "number out of range at line 1 column 23"},
    {R"({"id":"a\x"})", "invalid escape at line 1 column 10"},
    {R"({"id":"\u12G4"})", "invalid escape at line 1 column 12"},
    {R"({"id":"\ud800"})", "unexpected end of hex escape at line 1 column 14"},
    {R"({"id":"\ud800\n"})", "unexpected end of hex escape at line 1 column 15"},
    {R"({"id":"\udc00"})", "lone leading surrogate in hex escape at line 1 column 13"},
    {R"({"id":"\ud800\u0041"})", "lone leading surrogate in hex escape at line 1 column 19"},
    {"{\"id\":\"a\tb\"}", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 9"},
    {"{\"id\":\n\n  \"a\tb\"}", "control character (\\u0000-\\u001F) found while parsing a string at line 3 column 5"},
    // Skipped values are checked as well; a control byte there is reported before itself.
    {"{\"id\":\"a\",\"x\":\"a\tb\"}", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 16"},
    {R"({"id":"a","x":[1,{"y":}]})", "expected value at line 1 column 23"},
    {R"({"id":"a","x":{"y" 1}})", "expected `:` at line 1 column 20"},
    // Multi-byte characters move the column by their bytes.
    {"{\"id\":\"\xC3\xA9\xE2\x82\xAC\",x}", "key must be a string at line 1 column 15"},
};

TEST(ReadRecord, SyntaxErrorsWithTheirPositions) {
  for (const auto& c : kSyntax) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(error_of(c.input), c.error);
  }
}

// Value errors: the value as found, and the position after it.
constexpr Case kValues[] = {
    {R"({"id":"a","port":65535})", "<ok>"},
    {R"({"id":"a","port":65536})", "invalid value: integer `65536`, expected u16 at line 1 column 22"},
    {R"({"id":"a","port":-1})", "invalid value: integer `-1`, expected u16 at line 1 column 19"},
    {R"({"id":"a","port":1.5})", "invalid type: floating point `1.5`, expected u16 at line 1 column 20"},
    {R"({"id":"a","port":1.0})", "invalid type: floating point `1.0`, expected u16 at line 1 column 20"},
    {R"({"id":"a","port":1e3})", "invalid type: floating point `1000.0`, expected u16 at line 1 column 20"},
    {R"({"id":"a","port":-0})", "invalid type: floating point `-0.0`, expected u16 at line 1 column 19"},
    {R"({"id":"a","port":1e16})", "invalid type: floating point `1e+16`, expected u16 at line 1 column 21"},
    {R"({"id":"a","port":0.00001})", "invalid type: floating point `0.00001`, expected u16 at line 1 column 24"},
    {R"({"id":"a","port":0.00000015})", "invalid type: floating point `1.5e-7`, expected u16 at line 1 column 27"},
    {R"({"id":"a","port":"12"})", "invalid type: string \"12\", expected u16 at line 1 column 21"},
    {R"({"id":"a","port":[1]})", "invalid type: sequence, expected u16 at line 1 column 17"},
    {R"({"id":"a","port":{}})", "invalid type: map, expected u16 at line 1 column 17"},
    {R"({"id":"a","delta":-2147483649})", "invalid value: integer `-2147483649`, expected i32 at line 1 column 29"},
    {R"({"id":"a","wide":9223372036854775808})", "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 36"},
    {R"({"id":"a","wide":-9223372036854775808})", "<ok>"},
    {R"({"id":"a","ratio":"x"})", "invalid type: string \"x\", expected f64 at line 1 column 21"},
    {R"({"id":"a","narrow":true})", "invalid type: boolean `true`, expected f32 at line 1 column 23"},
    {R"({"id":"a\"\\\n\t\r\u0000\u0007\u00a0\u0301\u00e9"})", "<ok>"},
    {R"({"id":5})", "invalid type: integer `5`, expected a string at line 1 column 7"},
    {R"({"id":"a\"\\\n\t\r\u0000\u0007\u00a0\u0301\u00e9x","port":"a\"\\\n\t\r\u0000\u0007\u00a0\u0301\u00e9x"})",
     "invalid type: string \"a\\\"\\\\\\n\\t\\r\\0\\u{7}\\u{a0}\\u{301}\xC3\xA9x\", expected u16 at line 1 column 102"},
    {R"({"id":"a","shades":"dark"})", "invalid type: string \"dark\", expected a sequence at line 1 column 25"},
    {R"({"id":"a","shades":["dim"]})", "unknown variant `dim`, expected `light` or `dark` at line 1 column 25"},
    {R"({"id":"a","shades":[1]})", "expected value at line 1 column 21"},
    {R"({"id":"a","env":{"k":1}})", "invalid type: integer `1`, expected a string at line 1 column 22"},
    {R"({"id":"a","inner":{}})", "missing field `a` at line 1 column 20"},
    {R"({"id":"a","inner":[]})", "invalid length 0, expected struct Inner with 3 elements at line 1 column 20"},
    {R"({"id":"a","inner":[1]})", "invalid length 1, expected struct Inner with 3 elements at line 1 column 21"},
    {R"({"id":"a","inner":[1,null]})", "<ok>"},
    {R"({"id":"a","inner":[1,null,false,2]})", "trailing characters at line 1 column 33"},
    {R"({"id":"a","inner":[1,null,false,]})", "trailing comma at line 1 column 33"},
    {R"({"id":"a","inner":"x"})", "invalid type: string \"x\", expected struct Inner at line 1 column 21"},
    {R"({"id":"a","inner":{"a":1,"a":2}})", "duplicate field `a` at line 1 column 28"},
    {R"({"id":"a","inner":{"a":1,"a" :2}})", "duplicate field `a` at line 1 column 29"},
    {R"({"port":1})", "missing field `id` at line 1 column 10"},
    {R"(7)", "invalid type: integer `7`, expected struct Sample at line 1 column 1"},
    {R"(["a"])", "invalid length 2, expected struct Sample with 9 elements at line 1 column 5"},
    {R"(["a",1,null])", "invalid length 5, expected struct Sample with 9 elements at line 1 column 12"},
    {R"(["a",1,null,[],{},null])", "<ok>"},
};

TEST(ReadRecord, ValueErrorsDescribeWhatWasFound) {
  for (const auto& c : kValues) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(error_of(c.input), c.error);
  }
}

TEST(ReadRecord, TextAndBufferedPathsAgree) {
  for (const auto& group : {std::span<const Case>(kSyntax), std::span<const Case>(kValues)}) {
    for (const auto& c : group) {
      SCOPED_TRACE(c.input);
      TextCursor cur(c.input);
      ValueTree tree;
      if (!read_value_tree(cur, tree) || !cur.finish()) continue;  // syntax: no tree to read
      auto from_text = read_json<Sample>(c.input);
      auto from_tree = read_json<Sample>(tree.root());
      ASSERT_EQ(from_text.has_value(), from_tree.has_value()) << (from_text ? from_tree.error() : from_text.error());
      if (from_text) {
        EXPECT_EQ(*from_text, *from_tree);
      } else if (!from_text.error().starts_with("trailing") && !from_text.error().starts_with("expected value")) {
        // The two differ by design only for over-long positional records and for
        // enumeration values that are neither a string nor a one-member object.
        EXPECT_EQ(from_text.error().substr(0, from_text.error().rfind(" at line ")), from_tree.error());
      }
    }
  }
}

TEST(ReadRecord, FillsDefaultsInBothForms) {
  auto obj = read_json<Sample>(R"({"id":"x","inner":{"a":3}})");
  ASSERT_TRUE(obj) << obj.error();
  EXPECT_EQ(obj->port, 17582);
  ASSERT_TRUE(obj->inner);
  EXPECT_TRUE(obj->inner->c);
  EXPECT_FALSE(obj->inner->b);
  auto arr = read_json<Sample>(R"(["x",17582,null,[],{},null])");
  ASSERT_TRUE(arr);
  Sample expected = *obj;
  expected.inner.reset();
  EXPECT_EQ(*arr, expected);
}

TEST(ReadRecord, SkippedValuesNestFreelyUnlessCounted) {
  std::string deep = R"({"id":"a","x":)" + std::string(500, '[') + std::string(500, ']') + "}";
  EXPECT_EQ(error_of(deep), "<ok>");
  EXPECT_EQ(error_of(deep, {.skipped_values_count = true}), "recursion limit exceeded at line 1 column 141");
  EXPECT_EQ(error_of(R"({"id":"a","env":)" + std::string(1000, '[')), "invalid type: sequence, expected a map at line 1 column 16");
}

TEST(ReadRecord, FixedLengthArraysAndPairs) {
  using Bounds = std::array<std::int32_t, 4>;
  using Size = std::pair<std::uint32_t, std::uint32_t>;
  EXPECT_EQ(read_json<Bounds>("[1,-2,3,4]").value(), (Bounds{1, -2, 3, 4}));
  EXPECT_EQ(read_json<Bounds>("[1,2]").error(), "invalid length 2, expected an array of length 4 at line 1 column 5");
  EXPECT_EQ(read_json<Bounds>("[1,2,3,4,5]").error(), "trailing characters at line 1 column 10");
  EXPECT_EQ(read_json<Bounds>("{}").error(), "invalid type: map, expected an array of length 4 at line 1 column 0");
  EXPECT_EQ(read_json<Size>("[1920,1080]").value(), (Size{1920, 1080}));
  EXPECT_EQ(read_json<Size>("[1]").error(), "invalid length 1, expected a tuple of size 2 at line 1 column 3");
  TextCursor cur("[1,2,3]");
  ValueTree tree;
  ASSERT_TRUE(read_value_tree(cur, tree));
  EXPECT_EQ(read_json<Size>(tree.root()).error(), "invalid length 3, expected 2 elements in sequence");
  EXPECT_EQ(read_json<Bounds>(tree.root()).error(), "invalid length 3, expected an array of length 4");
}

TEST(FloatText, ShortestDigitsWithThePlainRange) {
  EXPECT_EQ(float_text(1.5), "1.5");
  EXPECT_EQ(float_text(3), "3.0");
  EXPECT_EQ(float_text(-0.0), "-0.0");
  EXPECT_EQ(float_text(17582), "17582.0");
  EXPECT_EQ(float_text(1e16), "1e+16");
  EXPECT_EQ(float_text(9999999999999998), "9999999999999998.0");
  EXPECT_EQ(float_text(18446744073709551616.0), "1.8446744073709552e+19");
  EXPECT_EQ(float_text(0.00001), "0.00001");
  EXPECT_EQ(float_text(0.000001), "1e-6");
  EXPECT_EQ(float_text(1.5e-7), "1.5e-7");
  EXPECT_EQ(float_text(-123.456), "-123.456");
  EXPECT_EQ(float_text(1.7976931348623157e308), "1.7976931348623157e+308");
}

}  // namespace
}  // namespace tavo::json
