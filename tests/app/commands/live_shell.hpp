#pragma once
// The real web shell on a loopback port over a dispatcher, with a page signed in to it:
// commands answered the way the page receives them through its invoke path.

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/buffers_iterator.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <boost/json/parse.hpp>

#include "../shell/shell_fixture.hpp"
#include "app/commands/shell_bridge.hpp"
#include "app/shell/web_shell.hpp"
#include "app/startup/app_context.hpp"

namespace tavo::test {

struct ShellReply {
  int status = 0;
  std::string body;  // the JSON answer, or the error text
};

class LiveShell {
 public:
  /// Throws when the shell does not start or does not sign the page in.
  LiveShell(const boost::asio::any_io_executor& ex, std::shared_ptr<const app::commands::CommandDispatcher> dispatcher)
      : fixture_(app::shell::test::FixtureFrontend::app()),
        context_(app::startup::generate_application_context(fixture_.frontend())) {
    app::shell::WebShellOptions options;
    options.commands = app::commands::make_shell_command_handler(ex, std::move(dispatcher));
    auto shell = app::shell::start_web_shell(ex, context_, options);
    if (!shell) throw std::runtime_error(shell.error());
    shell_.emplace(std::move(*shell));
    const auto url = shell_->launch_url();
    if (!url) throw std::runtime_error("no launch url");
    const auto r = post("/__tavo/session", R"({"code":")" + url->substr(url->find("#code=") + 6) + "\"}");
    if (r.status != 200) throw std::runtime_error(r.body);
    token_ = std::string(boost::json::parse(r.body).at("token").as_string());
  }
  ~LiveShell() {
    if (shell_) shell_->stop();
  }
  LiveShell(const LiveShell&) = delete;
  LiveShell& operator=(const LiveShell&) = delete;

  ShellReply invoke(std::string_view name, const std::string& payload) {
    return post("/__tavo/invoke/" + std::string(name), payload);
  }

 private:
  // One request on a connection of its own: calls may wait on each other's answers.
  ShellReply post(const std::string& path, const std::string& body) {
    namespace asio = boost::asio;
    asio::io_context io;
    asio::ip::tcp::socket socket(io);
    socket.connect({asio::ip::make_address("127.0.0.1"), shell_->port()});
    const std::string host = "127.0.0.1:" + std::to_string(shell_->port());
    std::string req = "POST " + path + " HTTP/1.1\r\nHost: " + host + "\r\nOrigin: http://" + host +
                      "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                      "\r\n";
    if (!token_.empty()) req += "X-Tavo-Token: " + token_ + "\r\n";
    req += "\r\n" + body;
    asio::write(socket, asio::buffer(req));
    asio::streambuf buf;
    const std::size_t head_size = asio::read_until(socket, buf, "\r\n\r\n");
    const std::string head(asio::buffers_begin(buf.data()), asio::buffers_begin(buf.data()) + head_size);
    buf.consume(head_size);
    ShellReply r;
    r.status = std::stoi(head.substr(9, 3));
    const auto at = head.find("Content-Length: ");
    const std::size_t length = at == std::string::npos ? 0 : std::stoul(head.substr(at + 16));
    if (buf.size() < length) asio::read(socket, buf, asio::transfer_exactly(length - buf.size()));
    r.body.assign(asio::buffers_begin(buf.data()), asio::buffers_begin(buf.data()) + length);
    return r;
  }

  app::shell::test::FixtureFrontend fixture_;
  app::startup::ApplicationContext context_;
  std::optional<app::shell::WebShell> shell_;
  std::string token_;
};

}  // namespace tavo::test
