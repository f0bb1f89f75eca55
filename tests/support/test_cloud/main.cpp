// tavo-test-cloud: the test cloud as a program of its own, for whole-road tests with the
// real program and the browser. Prints one JSON line with its addresses, ports, the CA
// file and the authority key, then serves until SIGINT or SIGTERM.
//
//   tavo-test-cloud [--address ADDR] [--dns NAME]... [--dir DIR] [--no-plain]
//                   [--account EMAIL:PASSWORD:NAME]... [--relay] [--self-hosted-relay KEY]
//
// --relay attaches a relay that serves the cloud's relay sessions ("relay_url" in the
// line); --self-hosted-relay runs a relay in the self-hosted mode with the access key KEY
// ("self_hosted_relay_url"). Both listen on ADDR with certificates from the cloud's CA.

#include <signal.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "support/test_ca.hpp"
#include "support/test_cloud/test_cloud.hpp"
#include "support/test_relay/test_relay.hpp"

namespace {

int usage(const std::string& why) {
  std::cerr << "tavo-test-cloud: " << why
            << "\nusage: tavo-test-cloud [--address ADDR] [--dns NAME]... [--dir DIR] [--no-plain]"
               " [--account EMAIL:PASSWORD:NAME]... [--relay] [--self-hosted-relay KEY]\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  tavo::test::TestCloudOptions options;
  options.control_port = true;
  std::string dir;
  std::vector<std::string> accounts;
  std::vector<std::string> dns;
  bool relay = false;
  std::optional<std::string> self_hosted_key;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool has_value = i + 1 < argc;
    if (arg == "--address" && has_value) {
      options.address = argv[++i];
    } else if (arg == "--dns" && has_value) {
      dns.push_back(argv[++i]);
    } else if (arg == "--dir" && has_value) {
      dir = argv[++i];
    } else if (arg == "--account" && has_value) {
      accounts.push_back(argv[++i]);
    } else if (arg == "--no-plain") {
      options.plain_listener = false;
    } else if (arg == "--relay") {
      relay = true;
    } else if (arg == "--self-hosted-relay" && has_value) {
      self_hosted_key = argv[++i];
      if (self_hosted_key->empty()) return usage("--self-hosted-relay wants a key");
    } else {
      return usage("unknown argument " + arg);
    }
  }
  if (!dns.empty()) options.dns_names = dns;
  if (dir.empty()) {
    std::string pattern = (std::filesystem::temp_directory_path() / "tavo-test-cloud-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) return usage("cannot make a folder for the CA file");
    dir = pattern;
  }

  // Signals are taken by sigwait below, not by the runtime's threads.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  try {
    // One root for the cloud and its relays, so the CA file trusts all of them.
    const auto ca = std::make_shared<const tavo::test::TestCa>("TaVo Test Cloud Root");
    options.ca = ca;
    const auto relay_options = [&] {
      tavo::test::TestRelayOptions o;
      o.address = options.address;
      if (!dns.empty()) o.dns_names = dns;
      o.ca = ca;
      return o;
    };
    // The relays outlive the cloud that hands out their sessions.
    std::unique_ptr<tavo::test::TestRelay> official;
    if (relay) official = std::make_unique<tavo::test::TestRelay>(relay_options());
    std::unique_ptr<tavo::test::TestRelay> self_hosted;
    if (self_hosted_key) {
      auto o = relay_options();
      o.self_hosted_key = *self_hosted_key;
      self_hosted = std::make_unique<tavo::test::TestRelay>(std::move(o));
    }
    tavo::test::TestCloud cloud(options);
    if (official) cloud.attach_relay(*official);
    for (const auto& a : accounts) {
      const auto first = a.find(':');
      const auto second = first == std::string::npos ? first : a.find(':', first + 1);
      if (second == std::string::npos) return usage("--account wants EMAIL:PASSWORD:NAME");
      cloud.add_account(a.substr(0, first), a.substr(first + 1, second - first - 1), a.substr(second + 1));
    }
    const std::string ca_file = (std::filesystem::path(dir) / "test-cloud-ca.pem").string();
    std::ofstream(ca_file) << cloud.ca_pem();
    boost::json::object line{
        {"base_url", cloud.base_url()},
        {"plain_base_url", options.plain_listener ? cloud.plain_base_url() : std::string()},
        {"https_port", cloud.https_port()},
        {"plain_port", cloud.plain_port()},
        {"control_port", cloud.control_port()},
        {"ca_file", ca_file},
        {"authority_pubkey_hex", cloud.authority_pubkey_hex()},
        {"relay_url", official ? official->base_url() : std::string()},
        {"self_hosted_relay_url", self_hosted ? self_hosted->base_url() : std::string()},
    };
    std::cout << boost::json::serialize(line) << std::endl;
    int signal = 0;
    sigwait(&stop, &signal);
  } catch (const std::exception& e) {
    std::cerr << "tavo-test-cloud: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
