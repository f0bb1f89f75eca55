/*
 * Makes a throwaway certificate authority with OpenSSL, all in memory, and hands its certificates
 * and keys out as PEM text. The constructor creates the root key and a self-signed root; each
 * issue call then makes a new key and has the root's key sign a server certificate for it. The two
 * public issue calls differ only in the validity window they pass to the shared private one. The
 * OpenSSL objects are raw pointers freed by hand, while the returned texts are plain copies that
 * outlive them.
 */
#include "support/test_ca.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <stdexcept>

namespace tavo::test {
namespace {

EVP_PKEY* new_key() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  if (key == nullptr) throw std::runtime_error("test CA: key generation failed");
  return key;
}

std::string pem_of(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  // The bytes belong to the BIO, so they are copied before BIO_free releases them.
  std::string out(data, static_cast<std::size_t>(n));
  BIO_free(bio);
  return out;
}

std::string pem_of(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<std::size_t>(n));
  BIO_free(bio);
  return out;
}

// The context names issuer and subject because "hash" and "keyid" are computed from those
// certificates: the subject needs its public key set first, and the issuer its own key identifier.
// X509_add_ext stores a copy, hence the free.
void add_ext(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (ext == nullptr) throw std::runtime_error("test CA: bad extension " + value);
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// The two times are seconds relative to now; the defaults run from an hour ago to a day ahead.
X509* new_cert(EVP_PKEY* key, const std::string& cn, long serial, long not_before = -3600,
               long not_after = 86400) {
  X509* cert = X509_new();
  // Versions count from zero: 2 means X.509 v3, which extensions require.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
  X509_gmtime_adj(X509_getm_notBefore(cert), not_before);
  X509_gmtime_adj(X509_getm_notAfter(cert), not_after);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  return cert;
}

}  // namespace

struct TestCa::Impl {
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  // Mutable because issuing is const; it starts at 2 since the root has serial 1.
  mutable long serial = 2;
};

TestCa::TestCa(const std::string& common_name) : impl_(new Impl) {
  impl_->key = new_key();
  impl_->cert = new_cert(impl_->key, common_name, 1);
  X509_set_issuer_name(impl_->cert, X509_get_subject_name(impl_->cert));
  add_ext(impl_->cert, impl_->cert, NID_basic_constraints, "critical,CA:TRUE");
  add_ext(impl_->cert, impl_->cert, NID_key_usage, "critical,keyCertSign,cRLSign");
  add_ext(impl_->cert, impl_->cert, NID_subject_key_identifier, "hash");
  // Signing comes after the last extension, as the signature covers them all.
  X509_sign(impl_->cert, impl_->key, EVP_sha256());
  root_pem_ = pem_of(impl_->cert);
}

TestCa::~TestCa() {
  X509_free(impl_->cert);
  EVP_PKEY_free(impl_->key);
  delete impl_;
}

TestCert TestCa::issue(const std::vector<std::string>& dns_names,
                       const std::vector<std::string>& ips) const {
  return issue_valid(dns_names, ips, -3600, 86400);
}

TestCert TestCa::issue_expired(const std::vector<std::string>& dns_names,
                               const std::vector<std::string>& ips) const {
  // Valid from two days ago until one day ago.
  return issue_valid(dns_names, ips, -2 * 86400, -86400);
}

TestCert TestCa::issue_valid(const std::vector<std::string>& dns_names, const std::vector<std::string>& ips,
                             long not_before, long not_after) const {
  EVP_PKEY* key = new_key();
  X509* cert = new_cert(key, dns_names.empty() ? "server" : dns_names[0], impl_->serial++, not_before,
                        not_after);
  X509_set_issuer_name(cert, X509_get_subject_name(impl_->cert));
  std::string san;
  for (const auto& d : dns_names) san += (san.empty() ? "" : ",") + std::string("DNS:") + d;
  for (const auto& i : ips) san += (san.empty() ? "" : ",") + std::string("IP:") + i;
  add_ext(cert, impl_->cert, NID_basic_constraints, "critical,CA:FALSE");
  add_ext(cert, impl_->cert, NID_ext_key_usage, "serverAuth");
  add_ext(cert, impl_->cert, NID_authority_key_identifier, "keyid");
  if (!san.empty()) add_ext(cert, impl_->cert, NID_subject_alt_name, san);
  X509_sign(cert, impl_->key, EVP_sha256());
  TestCert out{pem_of(cert), pem_of(key)};
  X509_free(cert);
  EVP_PKEY_free(key);
  return out;
}

}  // namespace tavo::test
