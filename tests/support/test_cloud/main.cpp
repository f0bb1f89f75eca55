// tavo-test-cloud: the test cloud as a program of its own, for whole-road tests with the
// real program and the browser. Prints one JSON line with its addresses, ports, the CA
// file and the authority key, then serves until SIGINT or SIGTERM.
//
//   tavo-test-cloud [--address ADDR] [--dns NAME]... [--dir DIR] [--no-plain]
//                   [--account EMAIL:PASSWORD:NAME]...

#include <signal.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "support/test_cloud/test_cloud.hpp"

namespace {

int usage(const std::string& why) {
  std::cerr << "tavo-test-cloud: " << why
            << "\nusage: tavo-test-cloud [--address ADDR] [--dns NAME]... [--dir DIR] [--no-plain]"
               " [--account EMAIL:PASSWORD:NAME]...\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  tavo::test::TestCloudOptions options;
  options.control_port = true;
  std::string dir;
  std::vector<std::string> accounts;
  std::vector<std::string> dns;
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
    tavo::test::TestCloud cloud(options);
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
