#include "remote/server/request_errors.hpp"

#include <gtest/gtest.h>

namespace tavo::remote::server {
namespace {

TEST(RequestErrors, CodeComesFromTheTextWhenItLooksLikeOne) {
  struct Case {
    std::string text;
    std::string_view code;
  };
  const Case cases[] = {
      {"PERM_MCP_DISABLED: no", "PERM_MCP_DISABLED"},
      {"  HOST_USER_NOT_LOGGED_IN : nobody  ", "HOST_USER_NOT_LOGGED_IN"},
      {"ABC: three", "ABC"},
      {"AB: two", "dflt"},
      {"Perm_x: lower", "dflt"},
      {"perm: lower", "dflt"},
      {"1ABC: digit first", "dflt"},
      {"A-B-C: dash", "dflt"},
      {"no colon at all", "dflt"},
      {": empty", "dflt"},
      {std::string(48, 'A') + ": 48", std::string_view("AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA")},
      {std::string(49, 'A') + ": 49", "dflt"},
      {"FIRST: SECOND: x", "FIRST"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(extract_error_code_or_default(c.text, "dflt"), c.code);
  }
  const auto reply = coded_error(" X_Y_Z: text ", "dflt");
  const auto& e = std::get<proto::messages::evt::Error>(reply);
  EXPECT_EQ(e.code, "X_Y_Z");
  EXPECT_EQ(e.message, " X_Y_Z: text ");  // the message is the text unchanged
}

}  // namespace
}  // namespace tavo::remote::server
