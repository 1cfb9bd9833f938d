#include "testing/standin-backend/test_ca.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

#include <stdexcept>

namespace kt::standin {
namespace {

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test CA: ") + what);
}

std::shared_ptr<EVP_PKEY> new_key() {
  EVP_PKEY* k = EVP_EC_gen("P-256");
  check(k != nullptr, "key generation");
  return {k, EVP_PKEY_free};
}

void add_ext(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  check(ext != nullptr, "extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

std::shared_ptr<X509> new_cert(EVP_PKEY* key, const std::string& cn) {
  X509* c = X509_new();
  check(c != nullptr, "certificate");
  std::shared_ptr<X509> cert(c, X509_free);
  X509_set_version(c, 2);
  unsigned char serial[16];
  RAND_bytes(serial, sizeof serial);
  serial[0] &= 0x7F;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(c));
  BN_free(bn);
  X509_gmtime_adj(X509_getm_notBefore(c), -3600);
  X509_gmtime_adj(X509_getm_notAfter(c), 7 * 24 * 3600);
  X509_set_pubkey(c, key);
  X509_NAME* name = X509_get_subject_name(c);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  return cert;
}

}  // namespace

TestCa TestCa::generate(const std::vector<std::string>& dns_names) {
  TestCa ca;
  ca.ca_key = new_key();
  ca.ca_cert = new_cert(ca.ca_key.get(), "KesTerminal stand-in test CA");
  X509* cac = ca.ca_cert.get();
  X509_set_issuer_name(cac, X509_get_subject_name(cac));
  add_ext(cac, cac, NID_basic_constraints, "critical,CA:TRUE");
  add_ext(cac, cac, NID_key_usage, "critical,keyCertSign,cRLSign");
  add_ext(cac, cac, NID_subject_key_identifier, "hash");
  check(X509_sign(cac, ca.ca_key.get(), EVP_sha256()) > 0, "CA signature");

  ca.server_key = new_key();
  ca.server_cert = new_cert(ca.server_key.get(), dns_names.empty() ? "localhost" : dns_names.front());
  X509* sc = ca.server_cert.get();
  X509_set_issuer_name(sc, X509_get_subject_name(cac));
  std::string san = "IP:127.0.0.1";
  for (const auto& n : dns_names) san += ",DNS:" + n;
  add_ext(sc, cac, NID_subject_alt_name, san);
  add_ext(sc, cac, NID_basic_constraints, "critical,CA:FALSE");
  add_ext(sc, cac, NID_key_usage, "critical,digitalSignature");
  add_ext(sc, cac, NID_ext_key_usage, "serverAuth");
  add_ext(sc, cac, NID_authority_key_identifier, "keyid:always");
  check(X509_sign(sc, ca.ca_key.get(), EVP_sha256()) > 0, "server signature");

  BIO* bio = BIO_new(BIO_s_mem());
  check(bio != nullptr && PEM_write_bio_X509(bio, cac) == 1, "PEM");
  char* data = nullptr;
  long len = BIO_get_mem_data(bio, &data);
  ca.ca_pem.assign(data, static_cast<std::size_t>(len));
  BIO_free(bio);
  return ca;
}

}  // namespace kt::standin
