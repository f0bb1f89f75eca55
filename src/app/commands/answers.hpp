#pragma once
// Records as the page receives them: JSON objects with the record's keys in declared
// order (the tree form of the writer sorts them).

#include <string>
#include <vector>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "app/state/account.hpp"
#include "json/writer.hpp"

namespace tavo::app::commands {

template <json::FieldRecord R>
boost::json::value record_value(const R& record) {
  std::string text;
  json::write_record_text(text, record);
  return boost::json::parse(text);
}

template <json::FieldRecord R>
boost::json::value record_list_value(const std::vector<R>& records) {
  std::string text = "[";
  for (const auto& r : records) {
    if (text.size() > 1) text += ',';
    json::write_record_text(text, r);
  }
  text += ']';
  return boost::json::parse(text);
}

/// The account as the page sees it: every key but the tokens.
inline boost::json::value account_value(const AccountSessionView& account) {
  return boost::json::parse(write_account_json(account));
}

}  // namespace tavo::app::commands
