#include "app/mcp/credential_fd.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "app/mcp/gateway_switch.hpp"
#include "support/temp_dir.hpp"

namespace tavo::app::mcp {
namespace {

using namespace std::chrono_literals;

bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

// A pipe holding `text`; its writer stays open unless `close_writer`.
std::pair<int, int> pipe_with(std::string_view text, bool close_writer = true) {
  int fds[2];
  EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  EXPECT_EQ(::write(fds[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
  if (close_writer) {
    ::close(fds[1]);
    fds[1] = -1;
  }
  return {fds[0], fds[1]};
}

TEST(McpCredential, ReadsOnlyAnObjectWithBothTexts) {
  const auto ok = parse_mcp_credential(R"({"host_id": "  tcremote-1 ", "pin": "\t2468 ", "extra": 1})");
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(ok->host_id, "tcremote-1");
  EXPECT_EQ(ok->pin, "2468");
  for (const std::string_view bad : {"", "not json", "[]", R"({"host_id":"h"})", R"({"host_id":"h","pin":2468})",
                                     R"({"host_id":null,"pin":"secret-pin"})", R"({"host_id":"h","pin":"secret-pin"} x)"}) {
    const auto r = parse_mcp_credential(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().find("secret-pin"), std::string::npos);
  }
}

// The credential a bridge hands a running gateway travels as one header value.
TEST(McpCredential, AHeaderValueCarriesItWhole) {
  const std::string host = "tcremote-\"1\"\r\nX-Injected: 1";
  const std::string value = mcp_credential_header_value(host, "24\n68");
  EXPECT_EQ(value.find_first_of("\r\n"), std::string::npos);
  const auto back = read_mcp_credential_header(value);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back->host_id, host);
  EXPECT_EQ(back->pin, "24\n68");
  struct Case {
    std::string value;
    std::string error;
  };
  const Case cases[] = {
      {"not*base64", "the MCP credential is not base64"},
      {"bm90IGpzb24=", "the MCP credential is not JSON"},  // "not json"
      {std::string(8192, 'A'), "the MCP credential is larger than 4096 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.substr(0, 20));
    const auto r = read_mcp_credential_header(c.value);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
  }
}

TEST(McpCredential, ReadsPipesAndFilesOnlyAndAlwaysCloses) {
  // A pipe whose writer closed: read to its end.
  auto [reader, writer] = pipe_with(R"({"host_id":"h","pin":"p"})");
  auto read = read_credential_descriptor(reader, 10s);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(*read, R"({"host_id":"h","pin":"p"})");
  EXPECT_FALSE(is_open(reader));

  // A writer that never closes costs the deadline, and what it wrote counts.
  std::tie(reader, writer) = pipe_with(R"({"host_id":"h","pin":"p"})", false);
  read = read_credential_descriptor(reader, 20ms);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(*read, R"({"host_id":"h","pin":"p"})");
  EXPECT_FALSE(is_open(reader));
  ::close(writer);

  // One byte over the bound is refused whole.
  std::tie(reader, writer) = pipe_with(std::string(kMaxCredentialBytes + 1, ' '));
  EXPECT_FALSE(read_credential_descriptor(reader, 10s));
  EXPECT_FALSE(is_open(reader));
  std::tie(reader, writer) = pipe_with(std::string(kMaxCredentialBytes, ' '));
  EXPECT_TRUE(read_credential_descriptor(reader, 10s));

  // A regular file.
  test::TempDir dir;
  const auto path = dir.path() / "cred.json";
  std::ofstream(path) << R"({"host_id":"h","pin":"p"})";
  const int file = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  read = read_credential_descriptor(file, 10s);
  ASSERT_TRUE(read) << read.error();
  EXPECT_FALSE(is_open(file));

  // A socket is neither: refused unread, and closed.
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  ASSERT_EQ(::write(pair[1], "{}", 2), 2);
  EXPECT_FALSE(read_credential_descriptor(pair[0], 10s));
  EXPECT_FALSE(is_open(pair[0]));
  ::close(pair[1]);

  EXPECT_FALSE(read_credential_descriptor(pair[0], 10s));  // not open any more
}

TEST(McpCredential, TheEnvironmentHandsOnePinOnce) {
  McpOneTimePins pins;
  auto [reader, writer] = pipe_with(R"({"host_id":" 10.0.0.9:17582 ","pin":" 2468-pin "})");
  ::setenv(kMcpCredFdEnv, (" " + std::to_string(reader) + " ").c_str(), 1);
  EXPECT_EQ(take_mcp_credential_from_environment(pins, 10s), std::nullopt);
  EXPECT_EQ(std::getenv(kMcpCredFdEnv), nullptr);
  EXPECT_FALSE(is_open(reader));
  EXPECT_EQ(pins.take("10.0.0.9:17582"), "2468-pin");
  EXPECT_EQ(pins.take("10.0.0.9:17582"), std::nullopt);

  // Bad content: one line naming the fault, never the PIN.
  std::tie(reader, writer) = pipe_with(R"({"host_id":"h","pin":7777})");
  ::setenv(kMcpCredFdEnv, std::to_string(reader).c_str(), 1);
  const auto said = take_mcp_credential_from_environment(pins, 10s);
  ASSERT_TRUE(said);
  EXPECT_EQ(said->find("7777"), std::string::npos);
  EXPECT_FALSE(is_open(reader));
  EXPECT_EQ(pins.take("h"), std::nullopt);

  // Standard descriptors, negative numbers and words are left alone.
  for (const char* value : {"2", "0", "-1", "three", ""}) {
    ::setenv(kMcpCredFdEnv, value, 1);
    EXPECT_EQ(take_mcp_credential_from_environment(pins, 10s), std::nullopt) << value;
    EXPECT_EQ(std::getenv(kMcpCredFdEnv), nullptr) << value;
    EXPECT_TRUE(is_open(2));
  }
  // A value that is not UTF-8 stays where it is.
  ::setenv(kMcpCredFdEnv, "\xff", 1);
  EXPECT_EQ(take_mcp_credential_from_environment(pins, 10s), std::nullopt);
  ASSERT_NE(std::getenv(kMcpCredFdEnv), nullptr);
  ::unsetenv(kMcpCredFdEnv);
}

}  // namespace
}  // namespace tavo::app::mcp
