// Prints the native table of why a host runs no terminals as one JSON object:
//   {"platforms":["ios",...],"none_on_platform":"...","off_on_host":"..."}
// so that the front-end's test can hold the page's copy (the platform list and the English
// sentences) to the one an agent is told.
#include <cstdio>
#include <string>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include "proto/records/terminal_refusal.hpp"

int main() {
  using namespace tavo::proto::records;
  boost::json::array platforms;
  for (const auto p : kPlatformsWithoutTerminals) platforms.emplace_back(p);
  const boost::json::object table{
      {"platforms", std::move(platforms)},
      {"none_on_platform", terminal_refusal_text(TerminalRefusal::none_on_platform)},
      {"off_on_host", terminal_refusal_text(TerminalRefusal::off_on_host)},
  };
  std::fputs((boost::json::serialize(table) + "\n").c_str(), stdout);
  return 0;
}
