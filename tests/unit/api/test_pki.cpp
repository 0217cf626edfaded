#include "test_pki.h"

#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <stdexcept>

namespace velmo::api::testing {

namespace {

// Turns a failed OpenSSL step into an exception, so a broken setup stops the test instead of
// leaving a half-built certificate.
void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test PKI: ") + what);
}

// Setting both issuer and subject in the v3 context lets values such as "hash" and "keyid:always"
// be computed from the certificates themselves. X509_add_ext stores its own copy, so the local
// extension is freed here.
void addExt(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  check(ext != nullptr, "extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// X509 version field value 2 means v3, which extensions need. Validity runs from one hour ago to
// 24 hours ahead, so small clock differences do not reject it. With a null issuer the issuer name
// is the certificate's own subject, which makes it self-signed. The certificate is not signed
// here: callers add extensions first, because the signature covers them.
X509* makeCert(EVP_PKEY* key, const std::string& cn, X509* issuer,
               long serial) {
  X509* c = X509_new();
  check(c != nullptr, "X509_new");
  X509_set_version(c, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(c), serial);
  X509_gmtime_adj(X509_getm_notBefore(c), -3600);
  X509_gmtime_adj(X509_getm_notAfter(c), 24 * 3600);
  X509_set_pubkey(c, key);
  X509_NAME* name = X509_get_subject_name(c);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  X509_set_issuer_name(c, issuer ? X509_get_subject_name(issuer) : name);
  return c;
}

}  // namespace

TestPKI::TestPKI(const std::vector<std::string>& dnsNames) {
  caKey_ = EVP_EC_gen("P-256");
  serverKey = EVP_EC_gen("P-256");
  check(caKey_ && serverKey, "key generation");

  caCert_ = makeCert(caKey_, "Velmo Test CA", nullptr, 1);
  // The subject key identifier added here is what the server certificate's authority key
  // identifier refers to later.
  addExt(caCert_, caCert_, NID_basic_constraints, "critical,CA:TRUE");
  addExt(caCert_, caCert_, NID_key_usage, "critical,keyCertSign,cRLSign");
  addExt(caCert_, caCert_, NID_subject_key_identifier, "hash");
  check(X509_sign(caCert_, caKey_, EVP_sha256()) > 0, "sign CA");

  serverCert = makeCert(serverKey, dnsNames.empty() ? "localhost" : dnsNames[0], caCert_, 2);
  std::string san = "IP:127.0.0.1";
  for (const auto& n : dnsNames) san += ",DNS:" + n;
  addExt(serverCert, caCert_, NID_subject_alt_name, san);
  addExt(serverCert, caCert_, NID_basic_constraints, "critical,CA:FALSE");
  addExt(serverCert, caCert_, NID_key_usage, "critical,digitalSignature");
  addExt(serverCert, caCert_, NID_ext_key_usage, "serverAuth");
  addExt(serverCert, caCert_, NID_authority_key_identifier, "keyid:always");
  check(X509_sign(serverCert, caKey_, EVP_sha256()) > 0, "sign server");

  // BIO_get_mem_data hands back a pointer into the BIO's own buffer plus its length, so the bytes
  // are copied into caPem before BIO_free.
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, caCert_);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  caPem.assign(data, static_cast<size_t>(n));
  BIO_free(bio);
}

TestPKI::~TestPKI() {
  X509_free(serverCert);
  EVP_PKEY_free(serverKey);
  X509_free(caCert_);
  EVP_PKEY_free(caKey_);
}

}  // namespace velmo::api::testing
