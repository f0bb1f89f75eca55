#include "proto/pin/strong_pin.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tavo::proto::pin {
namespace {

const std::string kTooShort = "安全密码长度不能少于 8 位（建议包含字母与数字组合以抵御暴力破解）";
const std::string kTooLong = "安全密码长度不能超过 64 位";
const std::string kWhiteSpace = "安全密码不能包含空白字符";
const std::string kOneClass = "安全密码复杂度不足：请至少组合使用字母、数字或符号中的两种";
const std::string kWeak = "该安全密码属于常见弱口令，请更换为更高强度的密码";

TEST(StrongPin, Rules) {
  const struct {
    std::string pin;
    std::string result;  // the accepted PIN, or the error text
  } cases[] = {
      {"abcdef1", kTooShort},
      {"   abcdefg1  ", "abcdefg1"},
      {" abcdefg1 ", "abcdefg1"},
      {"\xE3\x80\x80" "abc123x\xE3\x80\x80", kTooShort},
      {"中文字1", "中文字1"},  // ten bytes, a symbol and a digit
      {std::string(63, 'a') + "1", std::string(63, 'a') + "1"},
      {std::string(64, 'a') + "1", kTooLong},
      {std::string(65, ' ') + "x", kTooShort},
      {"abcd efg1", kWhiteSpace},
      {"abcd\tefg1", kWhiteSpace},
      {"abcd\xE3\x80\x80" "efg1", kWhiteSpace},
      {"abcd\xC2\xA0" "efg1", kWhiteSpace},
      {"abcdefg\xE2\x80\x8B", "abcdefg\xE2\x80\x8B"},  // zero-width space is a symbol
      {"12345678", kOneClass},
      {"abcdefgh", kOneClass},
      {"!!!!!!!!", kOneClass},
      {"aaaaaaaaaaaa", kOneClass},
      {"abcdefg!", "abcdefg!"},
      {"abcdefg\xC3\xA9", "abcdefg\xC3\xA9"},
      {"abcdefg\x7F", kOneClass},
      {"abcd\xC2\x85" "efg1", kWhiteSpace},  // U+0085 is white space
      {"abcdefg\xC2\x9F", kOneClass},    // U+009F is a control
      {"Password1", kWeak},
      {"PASSW0RD", kWeak},
      {"password1!", "password1!"},
      {"P@ssw0rd!", "P@ssw0rd!"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pin);
    const auto r = validate_strong_security_pin(c.pin);
    EXPECT_EQ(r ? *r : r.error(), c.result);
  }
}

}  // namespace
}  // namespace tavo::proto::pin
