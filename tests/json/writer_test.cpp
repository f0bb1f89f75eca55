#include "json/writer.hpp"

#include "json/string_scan.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <bit>
#include <charconv>
#include <cmath>
#include <limits>
#include <random>
#include <string>

namespace tavo::json {
namespace {

struct Mixed {
  std::string zeta;
  std::optional<int> alpha;
  std::vector<std::string> mid;
  std::map<std::string, std::string> env;
  std::pair<std::uint32_t, std::uint32_t> size{};
  std::optional<std::string> nulled;
  double ratio = 0;
  json::RawJson raw;
};

}  // namespace

template <>
inline constexpr auto record_fields<Mixed> = FieldTable{
    required("zeta", &Mixed::zeta),
    optional("alpha", &Mixed::alpha),
    defaulted("mid", &Mixed::mid).omitted_when_empty(),
    defaulted("env", &Mixed::env).omitted_when_empty(),
    required("size", &Mixed::size),
    optional("nulled", &Mixed::nulled).written_as_null_when_absent(),
    required("ratio", &Mixed::ratio),
    required("raw", &Mixed::raw),
};

namespace {

std::string text_of(std::string_view s) {
  std::string out;
  append_json_string(out, s);
  return out;
}

std::string boost_text_of(std::string_view s) {
  return boost::json::serialize(boost::json::value(boost::json::string_view(s.data(), s.size())));
}

TEST(JsonWriter, EscapesStringsExactlyAsBoostJson) {
  for (int byte = 0; byte < 256; ++byte) {
    const std::string s = "a" + std::string(1, static_cast<char>(byte)) + "b";
    SCOPED_TRACE(byte);
    EXPECT_EQ(text_of(s), boost_text_of(s));
  }
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> byte(0, 255);
  for (int round = 0; round < 500; ++round) {
    std::string s(static_cast<std::size_t>(round % 64), '\0');
    for (auto& c : s) c = static_cast<char>(byte(rng));
    EXPECT_EQ(text_of(s), boost_text_of(s));
  }
  // Long texts of any bytes, and dense with escapes, written in more than one piece.
  for (const std::size_t size : {4095u, 4097u, 9000u}) {
    std::string s(size, '\0');
    for (auto& c : s) c = static_cast<char>(byte(rng));
    EXPECT_EQ(text_of(s), boost_text_of(s));
    for (std::size_t i = 0; i < size; ++i) s[i] = "ab\"\\\n\x01" "c"[i % 7];
    EXPECT_EQ(text_of(s), boost_text_of(s));
  }
  // One special byte at every offset of a long plain run (the eight-byte fast path).
  for (const char special : {'\0', '\x1f', ' ', '"', '\\', '\x7f', '\x80', '\xff'}) {
    for (std::size_t at = 0; at < 41; ++at) {
      std::string s(41, 'a');
      s[at] = special;
      EXPECT_EQ(text_of(s), boost_text_of(s)) << int(special) << " at " << at;
    }
  }
  EXPECT_EQ(text_of("\x01\b\f\n\r\t\"\\/\x7f\xc3\xa9"), "\"\\u0001\\b\\f\\n\\r\\t\\\"\\\\/\x7f\xc3\xa9\"");
}

// A text is plain exactly when the writer puts it between quotation marks unchanged, and
// its counted size is the size the writer writes.
TEST(JsonWriter, PlainTextsAreThoseWrittenUnchanged) {
  std::vector<std::string> texts = {"", "abc", std::string(1000, 'Q') + "+/=", "\xc3\xa9\x7f"};
  for (const char special : {'\0', '\x1f', '"', '\\', '\n', ' ', '\x80'}) {
    for (std::size_t at : {std::size_t{0}, std::size_t{7}, std::size_t{8}, std::size_t{40}}) {
      std::string s(41, 'a');
      s[at] = special;
      texts.push_back(s);
    }
  }
  for (const auto& s : texts) {
    SCOPED_TRACE(testing::PrintToString(s));
    EXPECT_EQ(json_string_is_plain(s), text_of(s) == "\"" + s + "\"");
    EXPECT_EQ(json_string_size(s), text_of(s).size());
  }
}

TEST(JsonWriter, BothFormsGiveTheSameValueWithTheirOwnKeyOrder) {
  const Mixed full{.zeta = "z",
                   .alpha = -3,
                   .mid = {"m"},
                   .env = {{"b", "2"}, {"a", "1"}},
                   .size = {1920, 1080},
                   .nulled = "n",
                   .ratio = 0.5,
                   .raw = json::RawJson::parse(R"({"y": [ {"b":1,"a":2} ], "x": null})").value()};
  std::string text;
  write_record_text(text, full);
  EXPECT_EQ(text,
            R"({"zeta":"z","alpha":-3,"mid":["m"],"env":{"a":"1","b":"2"},"size":[1920,1080],"nulled":"n","ratio":0.5,"raw":{"y":[{"b":1,"a":2}],"x":null}})");
  const boost::json::object tree = write_record(full);
  EXPECT_EQ(boost::json::serialize(tree),
            R"({"alpha":-3,"env":{"a":"1","b":"2"},"mid":["m"],"nulled":"n","ratio":5E-1,"raw":{"x":null,"y":[{"a":2,"b":1}]},"size":[1920,1080],"zeta":"z"})");
  EXPECT_EQ(boost::json::parse(text), boost::json::value(tree));

  const Mixed empty{.zeta = "z"};
  text.clear();
  write_record_text(text, empty);
  EXPECT_EQ(text, R"({"zeta":"z","size":[0,0],"nulled":null,"ratio":0.0,"raw":null})");
  EXPECT_EQ(boost::json::serialize(write_record(empty)),
            R"({"nulled":null,"ratio":0E0,"raw":null,"size":[0,0],"zeta":"z"})");
}

struct Outer {
  float level = 0;
  std::optional<Mixed> inner;
  std::vector<Mixed> items;
  std::string a_key;
};

}  // namespace

template <>
inline constexpr auto record_fields<Outer> = FieldTable{
    required("level", &Outer::level),
    optional("inner", &Outer::inner).written_as_null_when_absent(),
    defaulted("items", &Outer::items),
    required("a_key", &Outer::a_key),
};

namespace {

// The single-pass sorted writer gives the very bytes of serialising the tree.
TEST(JsonWriter, SortedTextIsTheSerialisedTree) {
  std::string control;
  for (int c = 0; c < 0x20; ++c) control.push_back(static_cast<char>(c));
  const Mixed full{.zeta = control + "\"\\/\x7f\xc3\xa9" + std::string(100, 'Q'),
                   .alpha = std::numeric_limits<int>::min(),
                   .mid = {"", "m\n", std::string(3, '\0')},
                   .env = {{"b\"", "2"}, {"a", "\x01"}, {"", ""}},
                   .size = {1920, UINT32_MAX},
                   .nulled = "",
                   .ratio = 2.5e-7,
                   .raw = json::RawJson::parse(R"({"y": [ {"b":1.50,"a":2e3} ], "x": null})").value()};
  const Mixed odd{.zeta = "",
                  .ratio = std::numeric_limits<double>::quiet_NaN(),
                  .raw = json::RawJson::parse("[1,{\"z\":{},\"a\":[]}]").value()};
  const Outer cases[] = {
      Outer{},
      Outer{.level = 0.1f, .inner = full, .items = {full, odd, Mixed{}}, .a_key = "k"},
      Outer{.level = std::numeric_limits<float>::infinity(), .inner = odd, .a_key = std::string(70000, 'x')},
      Outer{.level = -1e20f, .items = {odd}},
  };
  for (const auto& c : cases) {
    std::string text;
    write_record_text_sorted(text, c);
    EXPECT_EQ(text, serialize_value_text(write_record(c)));
    EXPECT_GE(text_size_hint(c), c.a_key.size());
  }
  std::string text;
  write_record_text_sorted(text, full);
  EXPECT_EQ(text, serialize_value_text(write_record(full)));
}

TEST(JsonWriter, SortedOrderIsComputedFromTheTable) {
  constexpr auto order = sorted_field_order<Mixed>;
  EXPECT_EQ(order, (std::array<std::size_t, 8>{1, 3, 2, 5, 6, 7, 4, 0}));
}

TEST(JsonWriter, FloatsUseTheirShortestFormAndNonFiniteIsNull) {
  struct Case {
    float value;
    std::string_view text;
  };
  const Case cases[] = {
      {12.5f, "12.5"},
      {0.1f, "0.1"},
      {0.0f, "0.0"},
      {3.0f, "3.0"},
      {-1.5f, "-1.5"},
      {1e20f, "1e+20"},
      {std::numeric_limits<float>::quiet_NaN(), "null"},
      {std::numeric_limits<float>::infinity(), "null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::string out;
    append_float(out, c.value);
    EXPECT_EQ(out, c.text);
    // The tree holds the value that the text reads back as.
    EXPECT_EQ(float_value(c.value), boost::json::parse(c.text));
  }
  // A reader narrowing the tree's double gets the same float back.
  EXPECT_EQ(static_cast<float>(float_value(0.1f).as_double()), 0.1f);
}

TEST(JsonWriter, IntegersKeepTheirFullWidth) {
  std::string out;
  append_unsigned(out, std::numeric_limits<std::uint64_t>::max());
  out.push_back(' ');
  append_signed(out, std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(out, "18446744073709551615 -9223372036854775808");
  EXPECT_EQ(boost::json::serialize(write_value(std::numeric_limits<std::uint64_t>::max())),
            "18446744073709551615");
}

TEST(RawJson, KeepsCompactValidJsonOnly) {
  EXPECT_EQ(json::RawJson().text(), "null");
  EXPECT_EQ(json::RawJson::parse(" { \"a\" : [ 1 , true ] } ").value().text(), R"({"a":[1,true]})");
  EXPECT_FALSE(json::RawJson::parse("{").has_value());
  EXPECT_FALSE(json::RawJson::parse("1 2").has_value());
  EXPECT_FALSE(json::RawJson::parse(std::string(200, '[') + std::string(200, ']')).has_value());
}

TEST(RawJson, KeepsEveryTokenAsWritten) {
  // Numbers that a parser without correct rounding reads as a neighbouring double.
  for (const char* text : {R"({"p":4.444e29})", R"([0.1,1e-7,123456789012345678901234567890,-0.0])",
                           R"({"s":"a \" b\\","t":"\u0041 \t"})"}) {
    SCOPED_TRACE(text);
    const auto raw = json::RawJson::parse(text);
    ASSERT_TRUE(raw.has_value());
    EXPECT_EQ(raw->text(), text);
    EXPECT_EQ(json::RawJson::parse(raw->text()).value(), *raw);
  }
  EXPECT_EQ(json::RawJson::parse("[ \"a b\" ,\n\t\"c\\\" d\" ]").value().text(), R"(["a b","c\" d"])");
}

TEST(RawJson, EveryAcceptedNestingKeepsItsValueInTheTreeForm) {
  for (const std::size_t depth : {1, 33, 100, 128}) {
    SCOPED_TRACE(depth);
    const std::string text = std::string(depth, '[') + std::string(depth, ']');
    const auto raw = json::RawJson::parse(text);
    ASSERT_TRUE(raw.has_value());
    EXPECT_EQ(boost::json::serialize(raw_json_value(*raw)), text);
  }
}

}  // namespace
}  // namespace tavo::json

namespace tavo::json {
namespace {

// The fast tree writer gives Boost's own text for every kind of value but doubles.
TEST(ValueText, SameTextAsBoostSerialize) {
  std::string control;
  for (int c = 0; c < 0x20; ++c) control.push_back(static_cast<char>(c));
  const char* texts[] = {
      R"({"b":1,"a":[true,false,null,-5,18446744073709551615],"c":{}})",
      R"(["", "\"\\/", "é漢", [], [[]], {"k":{"x":"y"}}, 0, -9223372036854775808])",
  };
  for (const char* t : texts) {
    SCOPED_TRACE(t);
    const auto v = boost::json::parse(t);
    EXPECT_EQ(serialize_value_text(v), boost::json::serialize(v));
  }
  boost::json::object o;
  o["s"] = control + std::string(10000, 'A') + "\"" + std::string(3, 'z');
  EXPECT_EQ(serialize_value_text(o), boost::json::serialize(o));
}

// A numbered reply is a tree: its doubles read as the record's own text writes them, not
// in Boost's exponent form ("0E0", "5E-1").
TEST(ValueText, DoublesTakeThePlainWritersForm) {
  struct Case {
    double value;
    std::string_view text;
  };
  const Case cases[] = {
      {0.0, "0.0"},        {-0.0, "-0.0"},    {0.5, "0.5"},         {3.0, "3.0"},
      {0.1, "0.1"},        {-1.25, "-1.25"},  {1e300, "1e+300"},    {2.5e-7, "2.5e-07"},
      {123456789.0, "123456789.0"}, {std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::string plain;
    append_double(plain, c.value);
    EXPECT_EQ(plain, c.text);
    EXPECT_EQ(serialize_value_text(boost::json::value(c.value)), c.text);
  }
  EXPECT_EQ(serialize_value_text(boost::json::parse(R"({"a":[0.5,1E300,-0.0,2,2.5E-7]})")),
            R"({"a":[0.5,1e+300,-0.0,2,2.5e-07]})");
  // Any double: the tree's text is the plain text, and reads back as the same value.
  std::mt19937_64 rng(20261215);
  for (int i = 0; i < 2000; ++i) {
    const double d = std::bit_cast<double>(rng());
    if (!std::isfinite(d)) continue;
    std::string plain;
    append_double(plain, d);
    const std::string tree = serialize_value_text(boost::json::array{d});
    ASSERT_EQ(tree, "[" + plain + "]");
    double back = 0;
    std::from_chars(plain.data(), plain.data() + plain.size(), back);
    EXPECT_EQ(back, d) << plain;
  }
}

// Each option of a text form changes its one rule and leaves the rest of the plain form.
TEST(ValueText, EachOptionOfAFormChangesItsOneRule) {
  boost::json::object o;
  o["b"] = boost::json::array{1e15, 0.0001, 2.5};
  o["a"] = boost::json::object{{"z", std::string("ok\xff\xc3", 4)}, {"skip", 1}, {"y", boost::json::array{}}};
  o["skip"] = "top";
  o["c"] = boost::json::object{};
  struct Case {
    const char* name;
    TextForm form;
    std::string text;
  };
  const Case cases[] = {
      {"plain", {}, "{\"b\":[1e+15,1e-04,2.5],\"a\":{\"z\":\"ok\xff\xc3\",\"skip\":1,\"y\":[]},\"skip\":\"top\",\"c\":{}}"},
      {"sorted", {.sorted_keys = true},
       "{\"a\":{\"skip\":1,\"y\":[],\"z\":\"ok\xff\xc3\"},\"b\":[1e+15,1e-04,2.5],\"c\":{},\"skip\":\"top\"}"},
      {"python floats", {.python_floats = true},
       "{\"b\":[1000000000000000.0,0.0001,2.5],\"a\":{\"z\":\"ok\xff\xc3\",\"skip\":1,\"y\":[]},\"skip\":\"top\",\"c\":{}}"},
      {"repaired", {.repair_utf8 = true},
       "{\"b\":[1e+15,1e-04,2.5],\"a\":{\"z\":\"ok\xef\xbf\xbd\xef\xbf\xbd\",\"skip\":1,\"y\":[]},\"skip\":\"top\",\"c\":{}}"},
      {"top key left out", {.skip_top_key = "skip"},
       "{\"b\":[1e+15,1e-04,2.5],\"a\":{\"z\":\"ok\xff\xc3\",\"skip\":1,\"y\":[]},\"c\":{}}"},
      {"indented", {.sorted_keys = true, .indented = true},
       "{\n  \"a\": {\n    \"skip\": 1,\n    \"y\": [],\n    \"z\": \"ok\xff\xc3\"\n  },\n  \"b\": [\n    1e+15,\n    1e-04,\n"
       "    2.5\n  ],\n  \"c\": {},\n  \"skip\": \"top\"\n}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(value_text(o, c.form), c.text);
    if (!c.form.indented) {
      EXPECT_EQ(value_text_size(o, c.form, 1 << 20), c.text.size());
      EXPECT_GT(value_text_size(o, c.form, 10), 10u);  // counting stops past the cap
    }
  }
  EXPECT_EQ(value_text(o, {}), serialize_value_text(o));
  // The indented form lays out what the compact form writes, strings untouched.
  const auto strings = boost::json::parse(R"({"k":"a,{b}:[c] \"q\" \\","l":[{"m":"\u0001"}]})");
  EXPECT_EQ(value_text(strings, {.indented = true}), indent_json_text(serialize_value_text(strings)));
  EXPECT_EQ(value_text(strings, {.indented = true}),
            "{\n  \"k\": \"a,{b}:[c] \\\"q\\\" \\\\\",\n  \"l\": [\n    {\n      \"m\": \"\\u0001\"\n    }\n  ]\n}");
}

// The one scanner of string contents: what ends a plain run is found wherever it falls, in
// the first words and in the vector steps past them, and nothing else ends one.
TEST(StringScan, FindsTheFirstStopAtEveryOffset) {
  const std::string stops[] = {"\"", "\\", "\n", std::string(1, '\0'), "\x1f"};
  const std::string plain_bytes[] = {" ", "!", "#", "[", "]", "~", "\x7f", "\x80", "\xff", "\xc3\xa9"};
  for (const std::size_t length : {std::size_t{7}, std::size_t{40}, std::size_t{200}}) {
    for (std::size_t at = 0; at < length; ++at) {
      for (const std::string& stop : stops) {
        std::string text(length, 'A');
        text[at] = stop[0];
        SCOPED_TRACE(testing::Message() << "stop " << int(stop[0]) << " at " << at << " of " << length);
        for (const std::size_t from : {std::size_t{0}, std::size_t{3}, at}) {
          if (from > at) continue;
          ASSERT_EQ(scan_plain(text, from), at);
        }
        ASSERT_EQ(scan_plain(text, at + 1), length);
      }
    }
    std::string none;
    while (none.size() < length) none += plain_bytes[none.size() % std::size(plain_bytes)];
    EXPECT_EQ(scan_plain(none, 0), none.size()) << length;
  }
  EXPECT_EQ(scan_plain("", 0), 0u);
}

}  // namespace
}  // namespace tavo::json
