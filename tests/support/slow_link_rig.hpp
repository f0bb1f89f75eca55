#pragma once
// Our host and our controller on the two ends of a shaped link: namespace a holds the host
// server over a changing desktop (and its runtime), namespace b our controller session (and
// its runtime); the link between them (NetnsLink) has the rate, delay and loss asked for.
// What the host holds for the controller is read from the kernel of namespace a.

#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include "base/runtime.hpp"
#include "remote/client/controller_context.hpp"
#include "remote/client/trp_remote_client.hpp"
#include "remote/server/listener.hpp"
#include "support/changing_desktop_backend.hpp"
#include "support/netns_link.hpp"
#include "support/temp_dir.hpp"

namespace tavo::test {

struct SlowLinkRig {
  std::unique_ptr<NetnsLink> link;
  std::unique_ptr<Runtime> host_rt, client_rt;
  std::shared_ptr<ChangingDesktopBackend> backend;
  TempDir files_{"tavo-slow-link-host"};
  std::shared_ptr<WatchFlag> shutdown = std::make_shared<WatchFlag>();
  std::uint16_t port = 0;
  remote::client::TrpRemoteClient::Ptr session;
  /// Why the rig is not up; it starts with "network namespaces" when they cannot be made
  /// here (a skip, not a failure).
  std::string error;

  /// Makes the link, starts the host (a `w` x `h` desktop captured `fps` times a second, its
  /// text area full from the start when `text_starts_full`) and connects our controller
  /// with the PIN (unless `connect` is false).
  SlowLinkRig(LinkImpairment impairment, std::uint32_t w, std::uint32_t h, std::uint32_t fps,
              remote::server::HostServerOptions options = {}, bool connect = true, bool text_starts_full = false) {
    auto made = NetnsLink::create(impairment);
    if (auto* why = std::get_if<std::string>(&made)) {
      error = *why;
      return;
    }
    link = std::move(std::get<0>(made));
    static TempDir dir("tavo-slow-link");
    link->in_a([&] { host_rt = std::move(*Runtime::create(2, "tavo-host-rt")); });
    link->in_b([&] { client_rt = std::move(*Runtime::create(2, "tavo-ctl-rt")); });
    backend = std::make_shared<ChangingDesktopBackend>(files_.path() / "host", w, h, "slow-link-host");
    backend->remote_terminal = true;
    backend->text_starts_full = text_starts_full;
    backend->start(fps);
    Result<std::uint16_t> bound = fail("not started");
    link->in_a([&] {
      Runtime::Enter enter(host_rt.get());
      bound = remote::server::spawn_trp_host_server(NetnsLink::address_a().to_string(), 0, backend, shutdown,
                                                    std::move(options));
    });
    if (!bound) {
      error = bound.error();
      return;
    }
    port = *bound;
    if (!connect) return;
    remote::client::ConnectRequest req;
    req.controller = std::make_shared<remote::client::ControllerContext>(dir.path());
    req.address = NetnsLink::address_a().to_string() + ":" + std::to_string(port);
    req.client_name = "Slow Phone";
    req.client_platform = "ios";
    req.secret.emplace("246810");
    auto connected = on_client(remote::client::TrpRemoteClient::connect_with_account(std::move(req)));
    if (!connected) {
      error = connected.error();
      return;
    }
    session = std::move(*connected);
  }

  // The controller's session goes first (its sockets belong to its runtime), then the host,
  // then the runtimes, then the link.
  ~SlowLinkRig() {
    if (session) session->disconnect();
    session.reset();
    shutdown->set(true);
    if (backend) backend->stop();
    client_rt.reset();
    host_rt.reset();
    link.reset();
  }

  /// Runs `work` on the controller's runtime and waits for it.
  template <class T>
  T on_client(boost::asio::awaitable<T> work) {
    return boost::asio::co_spawn(boost::asio::make_strand(client_rt->executor()), std::move(work),
                                 boost::asio::use_future)
        .get();
  }

  /// The bytes the host's side holds for the controller (sent and not acknowledged, or not
  /// sent yet): the send queue of the host's connected socket, as the kernel of namespace a
  /// tells it. None when there is no such connection.
  std::optional<std::uint64_t> host_queued() const {
    std::optional<std::uint64_t> queued;
    link->in_a([&] {
      // The thread's own view: /proc/self is the main thread's, in another namespace.
      std::ifstream table("/proc/thread-self/net/tcp");
      std::string line;
      std::getline(table, line);  // the heading
      while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues;
        fields >> slot >> local >> remote >> state >> queues;
        const auto colon = local.find(':');
        if (colon == std::string::npos || state != "01") continue;
        if (std::stoul(local.substr(colon + 1), nullptr, 16) != port) continue;
        queued = std::stoull(queues.substr(0, queues.find(':')), nullptr, 16);
      }
    });
    return queued;
  }
};

}  // namespace tavo::test
