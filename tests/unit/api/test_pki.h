// A throw-away certificate authority made at test time (nothing committed): a CA and one server
// certificate for the given DNS names and 127.0.0.1.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <string>
#include <vector>

namespace velmo::api::testing {

struct TestPKI {
  explicit TestPKI(const std::vector<std::string>& dnsNames);
  ~TestPKI();
  TestPKI(const TestPKI&) = delete;
  TestPKI& operator=(const TestPKI&) = delete;

  std::string caPem;           // what a client must trust
  X509* serverCert = nullptr;  // signed by the CA
  EVP_PKEY* serverKey = nullptr;

 private:
  X509* caCert_ = nullptr;
  EVP_PKEY* caKey_ = nullptr;
};

}  // namespace velmo::api::testing
