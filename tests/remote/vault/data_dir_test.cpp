/*
 * Checks which data directory is chosen from three environment variables, and that the choice is
 * created where that is possible. Each case sets the variables through scoped objects that put the
 * earlier values back, so no case sees the settings of another. Environment and working directory
 * belong to the whole process, which is why both are restored.
 */
#include "remote/vault/data_dir.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "support/temp_dir.hpp"

namespace tavo::remote::vault {
namespace {

namespace fs = std::filesystem;

// Sets or unsets an environment variable for the life of the object.
class EnvVar {
 public:
  EnvVar(const char* name, std::optional<std::string> value) : name_(name) {
    // The old value is copied before setenv runs, because the pointer from getenv may not stay
    // valid after the environment changes.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~EnvVar() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  // Only the pointer is kept, so the name must outlive the object; the callers here pass string
  // literals.
  const char* name_;
  std::optional<std::string> old_;
};

TEST(DataDir, ResolutionOrder) {
  test::TempDir tmp("tavo-datadir");
  const std::string home = (tmp / "home").string();
  const std::string appdata = (tmp / "appdata").string();
  const std::string plain = (tmp / "plain").string();
  // A regular file where a directory would be needed makes plain + "/sub" impossible to create.
  test::put_file(plain, "x");
  struct Case {
    const char* name;
    std::optional<std::string> dir, home, appdata;
    fs::path expected;
  };
  const Case cases[] = {
      {"explicit", (tmp / "explicit").string(), home, appdata, tmp / "explicit"},
      {"explicit but empty", "", home, appdata, fs::path(home) / ".config/tavo-remote"},
      {"no HOME", std::nullopt, std::nullopt, appdata, fs::path(appdata) / ".config/tavo-remote"},
      {"neither", std::nullopt, std::nullopt, std::nullopt,
       fs::temp_directory_path() / ".config/tavo-remote"},
      // A path that cannot be created is still the answer; the first use reports it.
      {"not creatable", plain + "/sub", home, appdata, fs::path(plain) / "sub"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EnvVar dir("TAVO_REMOTE_DATA_DIR", c.dir);
    EnvVar h("HOME", c.home);
    EnvVar a("APPDATA", c.appdata);
    EXPECT_EQ(resolve_remote_data_dir(), c.expected);
    if (std::string_view(c.name) == "explicit") {
      EXPECT_EQ(test::mode_of(c.expected), 0700u);
    }
  }
  // HOME set but empty: the relative path, created under the working directory.
  EnvVar dir("TAVO_REMOTE_DATA_DIR", std::nullopt);
  EnvVar h("HOME", "");
  const fs::path cwd = fs::current_path();
  // The expected result is relative, so moving into the temporary directory decides where it gets
  // created.
  fs::current_path(tmp.path());
  EXPECT_EQ(resolve_remote_data_dir().string(), ".config/tavo-remote");
  EXPECT_TRUE(fs::is_directory(tmp / ".config/tavo-remote"));
  fs::current_path(cwd);
}

}  // namespace
}  // namespace tavo::remote::vault
