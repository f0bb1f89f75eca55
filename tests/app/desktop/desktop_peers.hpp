#pragma once
// Real readers of the files the desktop builders write: desktop-file-validate for XDG
// entries, python3's plistlib for property lists, file and ImageMagick's identify.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "support/child_process.hpp"

namespace tavo::test {

/// desktop-file-validate's complaints about `path` (empty when it accepts the file).
inline std::string desktop_file_complaints(const std::filesystem::path& path) {
  auto r = run_program({"/usr/bin/desktop-file-validate", path.string()}, std::chrono::seconds(30));
  if (!r) return "desktop-file-validate did not run (scripts/setup installs desktop-file-utils)";
  if (r->exit_code == 0) return {};
  return r->out.empty() ? "rejected" : r->out;
}

/// The plist at `path` read by plistlib and printed back as compact JSON (sorted keys).
inline std::string plist_as_json(const std::filesystem::path& path) {
  auto r = run_program({"/usr/bin/python3", "-c",
                        "import json,plistlib,sys\n"
                        "with open(sys.argv[1],'rb') as f: d=plistlib.load(f)\n"
                        "print(json.dumps(d,sort_keys=True,separators=(',',':'),ensure_ascii=False))",
                        path.string()},
                       std::chrono::seconds(30));
  if (!r || r->exit_code != 0) return "plistlib refused the file";
  std::string out = r->out;
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

}  // namespace tavo::test
