#pragma once
// Makes the process trust one test cloud only: its CA as the extra trust file (written
// into `dir`) and its authority key as the key of its base URL. HTTP clients built
// afterwards (those of states built afterwards) take it.

#include <cstdlib>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "app/state/remote_app_state.hpp"
#include "remote/cloud/cloud_client.hpp"
#include "support/temp_dir.hpp"
#include "support/test_cloud/test_cloud.hpp"

namespace tavo::test {

inline void trust_only_test_cloud(const TestCloud& cloud, const TempDir& dir) {
  put_file(dir.path() / "ca.pem", cloud.ca_pem());
  remote::cloud::CloudTrustSettings t;
  t.extra_ca_file = (dir.path() / "ca.pem").string();
  t.clouds = {{cloud.base_url(), cloud.authority_pubkey_hex()}};
  remote::cloud::set_cloud_trust_settings(t);
}

/// Makes this process trust the CA of `root_pem` only (written into `dir` as "ca.pem"):
/// the system store of the TLS settings is that file, and the cloud's HTTP clients take it
/// as their extra anchors. Other settings are kept.
inline void trust_only_test_ca(const TempDir& dir, const std::string& root_pem) {
  put_file(dir.path() / "ca.pem", root_pem);
  ::setenv("SSL_CERT_FILE", (dir.path() / "ca.pem").c_str(), 1);
  ::setenv("SSL_CERT_DIR", dir.path().c_str(), 1);
  auto trust = remote::cloud::cloud_trust_settings();
  trust.extra_ca_file = (dir.path() / "ca.pem").string();
  remote::cloud::set_cloud_trust_settings(std::move(trust));
}

/// Signs the device of `state` in at `cloud` ("Controller" of a new account
/// "owner@example.com") and stores the account in the state as a sign-in leaves it: signed
/// in, the cloud's URL, the access token and the lease. Answers the access token.
inline std::string sign_in_owner(TestCloud& cloud, app::RemoteAppState& state) {
  cloud.add_account("owner@example.com", "pass-word-1", "Owner");
  TestDevice me;
  me.device_id = state.device_id;
  me.device_name = "Controller";
  const auto login = cloud.sign_in_device("owner@example.com", me);
  app::AccountSessionView account = state.account.view();
  account.signed_in = true;
  account.cloud_url = cloud.base_url();
  account.access_token = login.access_token;
  account.lease = login.lease;
  state.account.hold(account);
  return login.access_token;
}

/// Puts the process's cloud trust back as it was when made.
class KeptCloudTrust {
 public:
  KeptCloudTrust() = default;
  KeptCloudTrust(const KeptCloudTrust&) = delete;
  KeptCloudTrust& operator=(const KeptCloudTrust&) = delete;
  ~KeptCloudTrust() {
    remote::cloud::set_cloud_trust_settings(before_);
  }

 private:
  const remote::cloud::CloudTrustSettings before_ = remote::cloud::cloud_trust_settings();
};

}  // namespace tavo::test
