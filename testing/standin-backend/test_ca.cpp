/*
 * Builds a P-256 certificate authority and a server certificate signed by it, either in memory or
 * backed by four PEM files in a folder. The CA comes first, since the server certificate takes its
 * issuer name, key identifier and signature from it. The folder path reads each certificate and
 * key back, tests them, and remakes a pair that fails; a new CA always forces a new server
 * certificate. Failures caught by check() surface as std::runtime_error.
 */
#include "testing/standin-backend/test_ca.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <fstream>
#include <iterator>
#include <set>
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

// The context ties the value to both certificates, because "hash" is computed from the subject's
// public key and "keyid" is read from the issuer. The subject therefore needs its key set before
// this is called.
void add_ext(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  check(ext != nullptr, "extension");
  // X509_add_ext stores its own copy at the end of the list (-1), so the local extension is freed
  // here.
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// Returns a certificate that is still unsigned and has no issuer or extensions. The caller adds
// those before signing, as the signature covers them.
std::shared_ptr<X509> new_cert(EVP_PKEY* key, const std::string& cn, long days = 7) {
  X509* c = X509_new();
  check(c != nullptr, "certificate");
  std::shared_ptr<X509> cert(c, X509_free);
  // The version field counts from zero: 2 means X.509 v3, the version that allows extensions.
  X509_set_version(c, 2);
  unsigned char serial[16];
  RAND_bytes(serial, sizeof serial);
  // Clearing the top bit keeps the serial positive and within 16 bytes when encoded: a first byte
  // of 0xFF becomes 0x7F and needs no leading zero.
  serial[0] &= 0x7F;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(c));
  BN_free(bn);
  // Starts an hour in the past, so a client whose clock runs slightly behind still accepts the
  // certificate.
  X509_gmtime_adj(X509_getm_notBefore(c), -3600);
  // Counted from now, not from the start time, so the whole span is the given days plus one hour:
  // 397 days stays below the 398-day limit.
  X509_gmtime_adj(X509_getm_notAfter(c), days * 24 * 3600);
  X509_set_pubkey(c, key);
  X509_NAME* name = X509_get_subject_name(c);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  return cert;
}

void make_ca(TestCa& ca, long days) {
  ca.ca_key = new_key();
  ca.ca_cert = new_cert(ca.ca_key.get(), "KesTerminal stand-in test CA", days);
  X509* cac = ca.ca_cert.get();
  // Self-signed: the issuer is the certificate's own subject.
  X509_set_issuer_name(cac, X509_get_subject_name(cac));
  add_ext(cac, cac, NID_basic_constraints, "critical,CA:TRUE");
  add_ext(cac, cac, NID_key_usage, "critical,keyCertSign,cRLSign");
  // make_server needs this identifier on the CA, because its "keyid:always" extension fails when
  // the issuer has none.
  add_ext(cac, cac, NID_subject_key_identifier, "hash");
  check(X509_sign(cac, ca.ca_key.get(), EVP_sha256()) > 0, "CA signature");
}

std::string san_of(const std::vector<std::string>& dns_names) {
  std::string san = "IP:127.0.0.1";
  for (const auto& n : dns_names) san += ",DNS:" + n;
  return san;
}

void make_server(TestCa& ca, const std::vector<std::string>& dns_names, long days) {
  X509* cac = ca.ca_cert.get();
  ca.server_key = new_key();
  ca.server_cert = new_cert(ca.server_key.get(), dns_names.empty() ? "localhost" : dns_names.front(), days);
  X509* sc = ca.server_cert.get();
  X509_set_issuer_name(sc, X509_get_subject_name(cac));
  add_ext(sc, cac, NID_subject_alt_name, san_of(dns_names));
  add_ext(sc, cac, NID_basic_constraints, "critical,CA:FALSE");
  add_ext(sc, cac, NID_key_usage, "critical,digitalSignature");
  add_ext(sc, cac, NID_ext_key_usage, "serverAuth");
  add_ext(sc, cac, NID_authority_key_identifier, "keyid:always");
  // Signing comes last, as an extension added afterwards would not be covered by the signature.
  check(X509_sign(sc, ca.ca_key.get(), EVP_sha256()) > 0, "server signature");
}

template <typename Write>
std::string pem_of(Write write) {
  BIO* bio = BIO_new(BIO_s_mem());
  check(bio != nullptr && write(bio) == 1, "PEM");
  char* data = nullptr;
  long len = BIO_get_mem_data(bio, &data);
  // Copied out before BIO_free, which releases the buffer that data points into.
  std::string out(data, static_cast<std::size_t>(len));
  BIO_free(bio);
  return out;
}

std::string cert_pem(X509* c) {
  return pem_of([c](BIO* b) { return PEM_write_bio_X509(b, c); });
}
std::string key_pem(EVP_PKEY* k) {
  // No cipher is given, so the key is written unencrypted and the file mode is what restricts
  // access to it.
  return pem_of([k](BIO* b) { return PEM_write_bio_PrivateKey(b, k, nullptr, nullptr, 0, nullptr, nullptr); });
}

std::string read_text(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

// A missing, empty or malformed file gives null instead of an exception, which load_or_create
// takes as a reason to make a new one. The memory BIO reads text in place, so text has to live
// until the BIO is freed.
std::shared_ptr<X509> read_cert(const std::filesystem::path& p) {
  const std::string text = read_text(p);
  BIO* bio = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
  X509* c = bio ? PEM_read_bio_X509(bio, nullptr, nullptr, nullptr) : nullptr;
  BIO_free(bio);
  return c ? std::shared_ptr<X509>(c, X509_free) : nullptr;
}

std::shared_ptr<EVP_PKEY> read_key(const std::filesystem::path& p) {
  const std::string text = read_text(p);
  BIO* bio = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
  EVP_PKEY* k = bio ? PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr) : nullptr;
  BIO_free(bio);
  return k ? std::shared_ptr<EVP_PKEY>(k, EVP_PKEY_free) : nullptr;
}

// Written beside and renamed over, owner-only: a stop half way leaves the old file.
void write_private(const std::filesystem::path& p, const std::string& text) {
  // In the same folder as the target, so the rename stays on one file system and replaces the old
  // file in a single step.
  const auto tmp = p.string() + ".tmp";
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  check(fd >= 0, "cannot write the kept certificates");
  // A short write counts as a failure. The fsync comes before the rename so that the final name
  // does not point at contents not yet on disk.
  const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && ::fsync(fd) == 0;
  ::close(fd);
  check(ok && ::rename(tmp.c_str(), p.c_str()) == 0, "cannot write the kept certificates");
}

// Valid for at least another day.
bool lasts(X509* c) {
  time_t tomorrow = std::time(nullptr) + 24 * 3600;
  // A certificate with 23 hours left fails and one with 25 passes. X509_cmp_time returns 0 on
  // error, so an unreadable date fails as well.
  return X509_cmp_time(X509_get0_notAfter(c), &tomorrow) > 0;
}

// The certificate names exactly these DNS names.
bool names_match(X509* c, const std::vector<std::string>& dns_names) {
  auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(c, NID_subject_alt_name, nullptr, nullptr));
  if (!names) return false;
  // Compared as sets, so order and repeats do not matter: a, b matches b, a, b. The address entry
  // is skipped below, since san_of adds it to every certificate.
  std::set<std::string> have;
  for (int i = 0; i < sk_GENERAL_NAME_num(names); ++i) {
    const GENERAL_NAME* n = sk_GENERAL_NAME_value(names, i);
    if (n->type != GEN_DNS) continue;
    const ASN1_STRING* s = n->d.dNSName;
    have.emplace(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)), static_cast<std::size_t>(ASN1_STRING_length(s)));
  }
  GENERAL_NAMES_free(names);
  return have == std::set<std::string>(dns_names.begin(), dns_names.end());
}

void set_ca_pem(TestCa& ca) { ca.ca_pem = cert_pem(ca.ca_cert.get()); }

}  // namespace

TestCa TestCa::generate(const std::vector<std::string>& dns_names) {
  TestCa ca;
  make_ca(ca, 7);
  make_server(ca, dns_names, 7);
  set_ca_pem(ca);
  return ca;
}

TestCa TestCa::load_or_create(const std::filesystem::path& dir, const std::vector<std::string>& dns_names) {
  std::error_code ec;
  // The error is not raised here: without a usable folder the reads give null, and the first
  // write_private then throws.
  std::filesystem::create_directories(dir, ec);
  ::chmod(dir.c_str(), 0700);
  TestCa ca;
  ca.ca_cert = read_cert(dir / "ca.pem");
  ca.ca_key = read_key(dir / "ca-key.pem");
  // The null tests come first, as the later calls use both pointers.
  bool new_ca = !ca.ca_cert || !ca.ca_key || X509_check_private_key(ca.ca_cert.get(), ca.ca_key.get()) != 1 ||
                !lasts(ca.ca_cert.get());
  // Ten years for the CA; a server certificate stays within what browsers take (398 days).
  if (new_ca) {
    make_ca(ca, 3650);
    // Key before certificate: a stop between the two writes leaves a new key beside an old
    // certificate, which the pair check rejects at the next start, so both are made again.
    write_private(dir / "ca-key.pem", key_pem(ca.ca_key.get()));
    write_private(dir / "ca.pem", cert_pem(ca.ca_cert.get()));
  }
  ca.server_cert = read_cert(dir / "server.pem");
  ca.server_key = read_key(dir / "server-key.pem");
  // X509_verify tests the signature against the current CA key, which catches a server certificate
  // left over from an earlier CA.
  const bool fresh_server = new_ca || !ca.server_cert || !ca.server_key ||
                            X509_check_private_key(ca.server_cert.get(), ca.server_key.get()) != 1 ||
                            X509_verify(ca.server_cert.get(), ca.ca_key.get()) != 1 || !lasts(ca.server_cert.get()) ||
                            !names_match(ca.server_cert.get(), dns_names);
  if (fresh_server) {
    make_server(ca, dns_names, 397);
    write_private(dir / "server-key.pem", key_pem(ca.server_key.get()));
    write_private(dir / "server.pem", cert_pem(ca.server_cert.get()));
  }
  set_ca_pem(ca);
  return ca;
}

}  // namespace kt::standin
