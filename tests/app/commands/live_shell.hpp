#pragma once
// The real web shell on a loopback port over a given dispatcher, with a page that has
// taken its token: commands reach the dispatcher the way the page's invoke sends them.

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <boost/json/parse.hpp>

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "../shell/shell_fixture.hpp"
#include "app/commands/shell_bridge.hpp"
#include "app/shell/app_context.hpp"

namespace tavo::test {

struct ShellReply {
  int status = 0;
  std::string body;
};

/// One call of the page and the answer it must get.
struct ShellStep {
  std::string_view name;
  std::string payload;
  int status = 0;
  std::string body;
};

/// One keep-alive connection to the shell speaking just enough HTTP/1.1.
class ShellClient {
 public:
  explicit ShellClient(std::uint16_t port) : host_("127.0.0.1:" + std::to_string(port)) {
    socket_.connect(boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port));
  }

  ShellReply post(const std::string& path, const std::string& body, const std::string& token = {}) {
    namespace asio = boost::asio;
    std::string req = "POST " + path + " HTTP/1.1\r\nHost: " + host_ + "\r\nOrigin: http://" + host_ +
                      "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
    if (!token.empty()) req += "X-Tavo-Token: " + token + "\r\n";
    req += "\r\n" + body;
    asio::write(socket_, asio::buffer(req));
    const std::size_t head_size = asio::read_until(socket_, buf_, "\r\n\r\n");
    std::string head(asio::buffers_begin(buf_.data()), asio::buffers_begin(buf_.data()) + head_size);
    buf_.consume(head_size);
    ShellReply r;
    r.status = std::stoi(head.substr(9, 3));
    std::size_t length = 0;
    for (std::string key : {"Content-Length: ", "content-length: "}) {
      if (auto at = head.find(key); at != std::string::npos) length = std::stoul(head.substr(at + key.size()));
    }
    if (buf_.size() < length) asio::read(socket_, buf_, asio::transfer_exactly(length - buf_.size()));
    r.body.assign(asio::buffers_begin(buf_.data()), asio::buffers_begin(buf_.data()) + length);
    buf_.consume(length);
    return r;
  }

 private:
  boost::asio::io_context io_;
  boost::asio::ip::tcp::socket socket_{io_};
  boost::asio::streambuf buf_;
  std::string host_;
};

/// A started shell whose commands run on `ex`, and a page signed in to it.
class LiveShell {
 public:
  LiveShell(const boost::asio::any_io_executor& ex, std::shared_ptr<const app::commands::CommandDispatcher> dispatcher)
      : fixture_(app::shell::test::FixtureFrontend::app()),
        context_(app::shell::generate_application_context(fixture_.frontend())) {
    app::shell::WebShellOptions options;
    options.commands = app::commands::make_shell_command_handler(ex, std::move(dispatcher));
    auto shell = app::shell::start_web_shell(ex, context_, options);
    if (!shell) {
      ADD_FAILURE() << shell.error();
      return;
    }
    shell_.emplace(std::move(*shell));
    const auto url = shell_->launch_url();
    if (!url) {
      ADD_FAILURE() << "no launch address";
      return;
    }
    auto r = ShellClient(shell_->port()).post("/__tavo/session", R"({"code":")" + url->substr(url->find("#code=") + 6) + "\"}");
    EXPECT_EQ(r.status, 200) << r.body;
    if (r.status == 200) token_ = std::string(boost::json::parse(r.body).at("token").as_string());
  }
  ~LiveShell() {
    if (shell_) shell_->stop();
  }
  LiveShell(const LiveShell&) = delete;
  LiveShell& operator=(const LiveShell&) = delete;

  /// One call on a connection of its own: calls from several threads may wait on each
  /// other's answers.
  ShellReply invoke(std::string_view name, const std::string& payload) {
    if (!shell_) return {0, "no shell"};
    return ShellClient(shell_->port()).post("/__tavo/invoke/" + std::string(name), payload, token_);
  }

  /// Makes the calls in order, checking each answer's status and body.
  void expect_answers(std::span<const ShellStep> steps) {
    for (const auto& s : steps) {
      SCOPED_TRACE(std::string(s.name) + " " + s.payload);
      const auto r = invoke(s.name, s.payload);
      EXPECT_EQ(r.status, s.status);
      EXPECT_EQ(r.body, s.body);
    }
  }

 private:
  app::shell::test::FixtureFrontend fixture_;
  app::shell::ApplicationContext context_;
  std::optional<app::shell::WebShell> shell_;
  std::string token_;
};

}  // namespace tavo::test
