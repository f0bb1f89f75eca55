#pragma once
// A certificate authority made for one test: a root and server certificates signed by it,
// as PEM texts, for TLS peers on loopback (openssl s_server, Python's ssl, our own).
#include <string>
#include <vector>

namespace tavo::test {

struct TestCert {
  std::string cert_pem;
  std::string key_pem;
};

class TestCa {
 public:
  /// A fresh P-256 root named `common_name`, valid for a day.
  explicit TestCa(const std::string& common_name = "TaVo Test Root");
  ~TestCa();
  TestCa(const TestCa&) = delete;
  TestCa& operator=(const TestCa&) = delete;

  const std::string& root_pem() const { return root_pem_; }

  /// A server certificate for the subject alternative names `dns_names` and `ips`.
  TestCert issue(const std::vector<std::string>& dns_names,
                 const std::vector<std::string>& ips = {}) const;
  /// The same, but its validity ended a day ago.
  TestCert issue_expired(const std::vector<std::string>& dns_names,
                         const std::vector<std::string>& ips = {}) const;

 private:
  TestCert issue_valid(const std::vector<std::string>& dns_names, const std::vector<std::string>& ips,
                       long not_before, long not_after) const;
  struct Impl;
  Impl* impl_;
  std::string root_pem_;
};

}  // namespace tavo::test
