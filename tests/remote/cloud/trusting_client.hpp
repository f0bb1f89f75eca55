#pragma once
// Cloud HTTP clients for tests that trust a test CA, and the CA written where a client's
// settings can name it.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

#include "remote/cloud/cloud_client.hpp"
#include "support/temp_dir.hpp"

namespace tavo::remote::cloud::cloud_test {

/// A client of the slots' settings trusting the anchors in `ca_file`; `proxy` makes it a
/// general client.
inline HttpClientHandle trusting_client(const std::filesystem::path& ca_file,
                                        std::optional<ProxySettings> proxy = std::nullopt,
                                        std::chrono::milliseconds connect_bound = std::chrono::seconds(5)) {
  auto s = cloud_http_client_settings(true);
  s.proxy = std::move(proxy);
  s.connect_bound = connect_bound;
  s.extra_ca_file = ca_file.string();
  auto built = HttpClient::build(s);
  if (!built) throw std::runtime_error(built.error());
  return *built;
}

/// `pem` written to `dir`/name; the path.
inline std::filesystem::path write_ca(const std::filesystem::path& dir, const std::string& pem,
                                      const std::string& name = "ca.pem") {
  test::put_file(dir / name, pem);
  return dir / name;
}

}  // namespace tavo::remote::cloud::cloud_test
