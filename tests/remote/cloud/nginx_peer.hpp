#pragma once
// Debian's nginx as a TLS-terminating reverse proxy in front of the test cloud (or a test
// relay), for tests of the clients behind it.

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "support/child_process.hpp"
#include "support/peer_program.hpp"
#include "support/temp_dir.hpp"
#include "support/test_ca.hpp"
#include "support/test_cloud/test_cloud.hpp"

namespace tavo::remote::cloud::nginx_peer {

using namespace std::chrono_literals;

inline std::string file_text(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline std::uint16_t free_port() {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::address_v4::loopback(), 0});
  return a.local_endpoint().port();
}

inline bool accepts(std::uint16_t port) {
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket s(io);
  boost::system::error_code ec;
  s.connect({boost::asio::ip::address_v4::loopback(), port}, ec);
  return !ec;
}

/// nginx on a loopback port with a prefix, configuration and logs of its own in a temp
/// folder: TLS with a certificate of the test's CA, everything proxied to the test cloud
/// (whose certificate it verifies). One process (no master and workers), and under root it
/// runs as nobody.
class Nginx {
 public:
  /// `websocket`: upgrades are passed through (Upgrade and Connection headers forwarded, a
  /// long read bound), as in front of a signalling service.
  Nginx(const std::string& program, const std::filesystem::path& dir, const test::TestCa& ca,
        const test::TestCloud& cloud, bool websocket = false)
      : Nginx(program, dir, ca, cloud.https_port(), cloud.ca_pem(), websocket) {}

  /// In front of any TLS server on 127.0.0.1:`upstream_port` (a test relay), whose
  /// certificate nginx verifies under `upstream_ca_pem` for the name "localhost".
  Nginx(const std::string& program, const std::filesystem::path& dir, const test::TestCa& ca,
        std::uint16_t upstream_port, const std::string& upstream_ca_pem, bool websocket)
      : dir_(dir), port_(free_port()) {
    const auto cert = ca.issue({"localhost"}, {"127.0.0.1"});
    test::put_file(dir / "nginx.crt", cert.cert_pem);
    test::put_file(dir / "nginx.key", cert.key_pem);
    test::put_file(dir / "cloud-ca.pem", upstream_ca_pem);
    const std::string d = dir.string();
    const std::string conf =
        "daemon off;\nmaster_process off;\npid " + d + "/nginx.pid;\nerror_log " + d + "/error.log info;\n"
        "events { worker_connections 64; }\n"
        "http {\n"
        "  log_format peer '$connection $connection_requests \"$request\" $status';\n"
        "  access_log " + d + "/access.log peer;\n"
        "  client_body_temp_path " + d + "/tmp-body;\n  proxy_temp_path " + d + "/tmp-proxy;\n"
        "  fastcgi_temp_path " + d + "/tmp-fcgi;\n  uwsgi_temp_path " + d + "/tmp-uwsgi;\n"
        "  scgi_temp_path " + d + "/tmp-scgi;\n"
        "  server {\n"
        "    listen 127.0.0.1:" + std::to_string(port_) + " ssl;\n"
        "    ssl_certificate " + d + "/nginx.crt;\n    ssl_certificate_key " + d + "/nginx.key;\n"
        "    keepalive_timeout 60s;\n    keepalive_requests 1000;\n"
        "    location / {\n"
        "      proxy_pass https://127.0.0.1:" + std::to_string(upstream_port) + ";\n"
        "      proxy_http_version 1.1;\n" +
        (websocket ? "      proxy_set_header Upgrade $http_upgrade;\n      proxy_set_header Connection \"upgrade\";\n"
                     "      proxy_read_timeout 120s;\n"
                   : "      proxy_set_header Connection \"\";\n") +
        "      proxy_ssl_verify on;\n      proxy_ssl_trusted_certificate " + d + "/cloud-ca.pem;\n"
        "      proxy_ssl_name localhost;\n      proxy_ssl_server_name on;\n"
        "      proxy_redirect off;\n"
        "    }\n"
        "  }\n"
        "}\n";
    test::put_file(dir / "nginx.conf", conf);
    std::vector<std::string> argv{program, "-p", d, "-e", d + "/error.log", "-c", d + "/nginx.conf"};
    if (::geteuid() == 0) {
      // Unprivileged: the folder readable and writable by nobody, the program under its ids.
      std::filesystem::permissions(dir, std::filesystem::perms::all);
      for (const auto& e : std::filesystem::directory_iterator(dir)) {
        std::filesystem::permissions(e.path(), std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
                                                   std::filesystem::perms::group_read |
                                                   std::filesystem::perms::others_read);
      }
      argv.insert(argv.begin(), {test::find_program("setpriv"), "--reuid=nobody", "--regid=nogroup", "--clear-groups"});
    }
    process_ = std::make_unique<test::ChildProcess>(argv);
    for (int i = 0; i < 200 && !accepts(port_); ++i) std::this_thread::sleep_for(50ms);
  }

  bool ready() const { return accepts(port_); }
  std::string base_url() const { return "https://127.0.0.1:" + std::to_string(port_); }
  std::string error_log() const { return file_text(dir_ / "error.log"); }

  /// The access log's lines ("$connection $connection_requests "$request" $status"), once
  /// `count` are there (nginx writes a line after its reply is out).
  std::vector<std::string> access_lines(std::size_t count) const {
    std::vector<std::string> lines;
    for (int i = 0; i < 500; ++i) {
      lines.clear();
      std::stringstream all(file_text(dir_ / "access.log"));
      for (std::string line; std::getline(all, line);) lines.push_back(line);
      if (lines.size() >= count) break;
      std::this_thread::sleep_for(20ms);
    }
    return lines;
  }

 private:
  std::filesystem::path dir_;
  std::uint16_t port_;
  std::unique_ptr<test::ChildProcess> process_;
};

}  // namespace tavo::remote::cloud::nginx_peer
