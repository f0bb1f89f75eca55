#pragma once
// The road a user takes on a slow link: the program itself hosting in namespace a, its X11
// capture on a virtual X server where a painter keeps one of the screens of
// support/screens.hpp changing (and stamps the wall clock in every picture), and our controller in namespace b, connected to the host's
// address with the PIN and watching H.264 as the page asks for it. The two namespaces are
// joined by a link shaped both ways (NetnsLink): a private range for a peer on the host's
// LAN, a range of no private kind for one beyond it, which the host tells by the address.
//
// Files of 8 MiB wait on both sides for transfers: `upload_file()` on the controller's,
// `host_file()` in the host's home.
//
// With `Controller::elsewhere` the rig makes no controller of its own: the link and the
// host only, for a controller program run in namespace b (`link->in_b`) that connects to
// `host_address()` with `kStoredHostPin`.

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include "base/runtime.hpp"
#include "remote/client/controller_context.hpp"
#include "remote/client/file_download.hpp"
#include "remote/client/file_upload.hpp"
#include "remote/client/stream_requests.hpp"
#include "remote/client/trp_remote_client.hpp"
#include "support/agent_host_xvfb.hpp"
#include "support/app_program.hpp"
#include "support/netns_link.hpp"
#include "support/temp_dir.hpp"
#include "support/x_painter.hpp"

namespace tavo::test {

struct RoadLinkRig {
  static constexpr std::uint16_t kWidth = 1920, kHeight = 1080;
  static constexpr std::uint32_t kFps = 30;
  static constexpr std::uintmax_t kFileBytes = 8u << 20;
  /// Who watches the host: our controller in this process (`session`), or another program
  /// the caller runs in namespace b.
  enum class Controller { in_process, elsewhere };

  TempDir dir{"tavo-road-link"};
  std::unique_ptr<NetnsLink> link;
  std::unique_ptr<Xvfb> x;
  std::unique_ptr<XPainter> painter;
  std::unique_ptr<RunningProgram> host;
  std::unique_ptr<Runtime> client_rt;
  remote::client::TrpRemoteClient::Ptr session;
  std::uint16_t port = 0;
  /// Why the rig is not up; it starts with "network namespaces" when they cannot be made
  /// here, and with "Xvfb" when there is no X server (skips, not failures, outside CI).
  std::string error;

  /// The link of `impairment` (its rates both ways), the host on it and our controller
  /// connected; the files of the transfers `file_bytes` long; `screen` painted.
  explicit RoadLinkRig(LinkImpairment impairment, std::uintmax_t file_bytes = kFileBytes,
                       Screen screen = Screen::light_desktop, Controller controller = Controller::in_process)
      : file_bytes_(file_bytes) {
    auto made = NetnsLink::create(impairment);
    if (auto* why = std::get_if<std::string>(&made)) {
      error = *why;
      return;
    }
    link = std::move(std::get<0>(made));
    // The X server and its two clients (the painter, the host) live in namespace a, where
    // they meet on the server's socket of that namespace: its socket file in /tmp may be
    // taken away by another test's X server that ends meanwhile (ending, a server removes
    // the file of its number, which a new one may have been given already).
    link->in_a([&] {
      x = Xvfb::start(kWidth, kHeight);
      if (x) painter = std::make_unique<XPainter>(x->display(), kWidth, kHeight, kFps, std::chrono::seconds(4), screen);
    });
    if (!x) {
      error = "Xvfb did not start";
      return;
    }
    if (!painter->painting()) {
      error = "Xvfb cannot be painted on";
      return;
    }
    if (auto why = start_host(); !why.empty()) {
      error = why;
      return;
    }
    write_file(host_file(), 1);
    write_file(upload_file(), 2);
    if (controller == Controller::elsewhere) return;
    link->in_b([&] { client_rt = std::move(*Runtime::create(2, "tavo-road-ctl")); });
    remote::client::ConnectRequest req;
    req.controller = std::make_shared<remote::client::ControllerContext>(dir.path() / "controller");
    req.address = host_address();
    req.client_name = "Road Phone";
    req.client_platform = "ios";
    req.secret.emplace(kStoredHostPin);
    auto connected = on_client(remote::client::TrpRemoteClient::connect_with_account(std::move(req)));
    if (!connected) {
      error = "connect: " + connected.error();
      return;
    }
    session = std::move(*connected);
  }

  ~RoadLinkRig() {
    if (session) session->disconnect();
    session.reset();
    client_rt.reset();
    if (host) (void)host->stop();
    host.reset();
    painter.reset();
    x.reset();
    link.reset();
  }

  /// The host's address on the link, as a controller in namespace b dials it.
  std::string host_address() const { return link->a().to_string() + ":" + std::to_string(port); }

  std::filesystem::path host_home() const { return dir.path() / "host-home"; }
  // In the folder the host shares ("Documents" of its home), as the page's browser shows it.
  std::filesystem::path host_file() const { return host_home() / "Documents" / "host.bin"; }
  std::filesystem::path upload_file() const { return dir.path() / "upload.bin"; }
  std::filesystem::path downloads() const { return dir.path() / "downloads"; }

  /// Runs `work` on the controller's runtime and waits for it.
  template <class T>
  T on_client(boost::asio::awaitable<T> work) {
    return boost::asio::co_spawn(boost::asio::make_strand(client_rt->executor()), std::move(work),
                                 boost::asio::use_future)
        .get();
  }

  /// Asks for the screen in H.264, as the page's live view does.
  Result<void> watch() {
    return on_client(remote::client::subscribe_stream_with_codecs(*session, "primary", kFps,
                                                                  {proto::records::VideoFrameCodec::H264AnnexB}));
  }

  /// The upload of `upload_file()` into the host's home, as the page's transfer does.
  boost::asio::awaitable<Result<void>> upload() {
    remote::client::UploadRequest req;
    req.transfer_kind = "file";
    req.file_name = "upload.bin";
    req.local_path = upload_file();
    req.target_id = "primary";
    auto r = co_await remote::client::upload_chunked_internal(*session, std::move(req));
    if (!r) co_return std::unexpected(r.error());
    co_return Result<void>{};
  }
  /// The download of `host_file()` into `downloads()`.
  boost::asio::awaitable<Result<remote::client::DownloadResult>> download() {
    co_return co_await remote::client::download_remote_file_to_dir(*session, "primary", "/host.bin", downloads());
  }

 private:
  void write_file(const std::filesystem::path& path, int salt) const {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream f(path, std::ios::binary);
    std::vector<char> block(1 << 20);
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 131 + 7 * salt);
    for (std::uintmax_t at = 0; at < file_bytes_; at += block.size()) {
      block[0] = static_cast<char>(at >> 20);
      f.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
  }

  std::uintmax_t file_bytes_;

  // The end of what the host program wrote to its standard error, for a failure's message.
  std::string host_stderr_tail() const {
    std::ifstream f(dir.path() / "host-data.stderr", std::ios::binary);
    std::string all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    constexpr std::size_t kTail = 4000;
    return all.size() > kTail ? all.substr(all.size() - kTail) : all;
  }

  // The program over a data directory that hosts with the stored PIN, in namespace a, and
  // the page's two steps that start hosting: the screen shared, then hosting resumed.
  std::string start_host() {
    const auto data = dir.path() / "host-data";
    std::filesystem::create_directories(data);
    std::filesystem::permissions(data, std::filesystem::perms::owner_all);
    std::filesystem::create_directories(host_home());
    store_hosting_settings(data, host_home());
    const auto bin = dir.path() / "bin";
    std::filesystem::create_directories(bin);
    std::ofstream(bin / "xdg-open") << "#!/bin/sh\nexit 0\n";
    std::filesystem::permissions(bin / "xdg-open", std::filesystem::perms::owner_all);
    const char* path = std::getenv("PATH");
    const std::vector<std::string> env = {"PATH=" + bin.string() + ":" + (path != nullptr ? path : "/usr/bin:/bin"),
                                          "DISPLAY=" + x->display()};
    std::string why;
    link->in_a([&] {
      host = std::make_unique<RunningProgram>(data, host_home(), RunningProgram::argv(), env);
      if (!host->line_starting(kProgramReadyPrefix)) {
        why = "the host program did not start: " + host->seen();
        return;
      }
      const ProgramPage page("/usr/bin/curl", *host);
      const std::string token = ProgramPage::token_of(page.exchange());
      if (token.empty()) {
        why = "the host's page has no token";
        return;
      }
      // The X server may refuse the first grab while the painter fills the screen: a few
      // tries, each answered by the program.
      std::string shared;
      for (int i = 0; i < 10 && !shared.ends_with("\n200"); ++i)
        shared = page.post("/__tavo/invoke/request_mobile_screen_capture", "{}", token);
      const std::string hosting = page.post("/__tavo/invoke/resume_agent_hosting", "{}", token);
      if (!shared.ends_with("\n200") || !hosting.ends_with("\n200")) {
        why = "hosting did not start: " + shared + " / " + hosting + "\nthe host's last words:\n" + host_stderr_tail();
        return;
      }
      const auto at = hosting.find("\"trp_port\":");
      port = at == std::string::npos ? 17582 : static_cast<std::uint16_t>(std::stoul(hosting.substr(at + 11)));
    });
    return why;
  }
};

}  // namespace tavo::test
