// Prints the native command table as JSON lines, one command each:
//   {"name":"...","mode":"sync","args":["key:kind", "key:kind?", ...]}
// so that the front-end's test can compare its wrapper table with the table the program
// really dispatches from (handles are filled in natively and left out).
#include <cstdio>
#include <string>

#include "app/commands/command_table.hpp"

int main() {
  using namespace tavo::app::commands;
  for (const CommandDef& c : command_table()) {
    std::string line = "{\"name\":\"" + std::string(c.name) + "\",\"mode\":\"" +
                       (c.mode == CommandMode::sync ? "sync" : "async") + "\",\"args\":[";
    bool first = true;
    for (const ArgDef& a : c.args) {
      if (is_handle(a.kind)) continue;
      if (!first) line += ",";
      first = false;
      line += "\"" + std::string(a.key) + ":" + std::string(arg_kind_word(a.kind)) + (a.optional ? "?" : "") + "\"";
    }
    line += "]}\n";
    std::fputs(line.c_str(), stdout);
  }
  return 0;
}
