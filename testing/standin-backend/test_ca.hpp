// A throw-away certificate authority made when a stand-in starts: a CA certificate that
// clients are told to trust (KESTRUNE_CA_FILE) and one server certificate for the given DNS
// names (wildcards allowed) and 127.0.0.1. Keys are P-256 and live only in memory.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <openssl/evp.h>
#include <openssl/x509.h>

namespace kt::standin {

struct TestCa {
  std::shared_ptr<X509> ca_cert;
  std::shared_ptr<EVP_PKEY> ca_key;
  std::shared_ptr<X509> server_cert;
  std::shared_ptr<EVP_PKEY> server_key;
  std::string ca_pem;  // the CA certificate, PEM

  // Throws std::runtime_error when OpenSSL refuses (never expected).
  static TestCa generate(const std::vector<std::string>& dns_names);
};

}  // namespace kt::standin
