#pragma once
// A fake environment and a small host layout for the path tests.

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>

#include "remote/server/path_env.hpp"
#include "support/temp_dir.hpp"

namespace tavo::remote::server::server_test {

/// An environment read from a map.
inline EnvLookup env_of(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const char* name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

using tavo::test::put_file;

inline HostPathEnv fixed_env(std::string os, std::string home) {
  HostPathEnv env;
  env.os = std::move(os);
  env.known.home = home;
  env.known.desktop = home + "/Desktop";
  env.known.downloads = home + "/Downloads";
  env.known.documents = home + "/Documents";
  env.known.temp = "/tmp";
  return env;
}

}  // namespace tavo::remote::server::server_test

#include "remote/server/fs_scope.hpp"

namespace tavo::remote::server::server_test {

/// A host layout in a fresh folder: data directory with its staging folder, a home with
/// its user folders and the shared root "home/Documents", and a folder outside of all.
struct HostLayout {
  tavo::test::TempDir dir{"tavo-scope"};
  std::filesystem::path root = std::filesystem::canonical(dir.path());
  std::filesystem::path data = root / "data";
  std::filesystem::path staging = data / "staging";
  std::filesystem::path home = root / "home";
  std::filesystem::path shared = home / "Documents";
  std::filesystem::path outside = root / "outside";

  HostLayout() {
    for (const auto& p : {staging, shared, home / "Downloads", home / "Desktop", outside})
      std::filesystem::create_directories(p);
    put_file(data / "host_security.json", "{}");
    put_file(outside / "secret.txt", "SECRET");
  }

  HostFsContext context(std::string scope, std::string platform = "ios") const {
    HostFsContext ctx;
    ctx.platform = std::move(platform);
    ctx.staging_dir = staging;
    ctx.data_dir = data;
    ctx.shared_root = shared;
    ctx.scope = std::move(scope);
    ctx.env = env_of({{"HOME", home.string()}});
    ctx.temp_dir = root / "tmp";
    return ctx;
  }
};

}  // namespace tavo::remote::server::server_test
