// A throw-away certificate authority made when a stand-in starts: a CA certificate that
// clients are told to trust (KESTRUNE_CA_FILE) and one server certificate for the given DNS
// names (wildcards allowed) and 127.0.0.1. Keys are P-256 and live only in memory, unless the
// stand-in keeps its world in a folder (load_or_create).
#pragma once

#include <filesystem>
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
  // The CA and server certificate kept in `dir` (ca.pem, ca-key.pem, server.pem, server-key.pem,
  // keys owner-only), made there first when missing, unreadable or for other names, and the
  // server certificate made again from the kept CA when it nears its end: a browser that
  // accepted the address once keeps accepting it.
  static TestCa load_or_create(const std::filesystem::path& dir, const std::vector<std::string>& dns_names);
};

}  // namespace kt::standin
