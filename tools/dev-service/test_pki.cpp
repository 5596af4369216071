/*
 * Builds a throw-away P-256 certificate authority and a server certificate signed by it, and
 * returns both certificates and the server's private key as PEM text. make_test_pki drives the
 * steps: it makes two keys, builds a self-signed CA through make_cert and add_extension and signs
 * it, then builds the server certificate with the CA as issuer and signs that with the CA key.
 * Every OpenSSL object sits in a unique_ptr alias, so each early return frees what was built so
 * far. Failures come back as strings built by openssl_error.
 */
#include "test_pki.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>

#include <fstream>
#include <memory>

namespace tervo::dev {
namespace {

// Turns an OpenSSL free function into a deleter type, so each alias below frees its object with
// the matching function.
template <class T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
using Key = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using Cert = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using Bio = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using Extension = std::unique_ptr<X509_EXTENSION, Deleter<X509_EXTENSION, X509_EXTENSION_free>>;

// Only the oldest queued error is appended. Clearing the queue afterwards stops a stale error from
// being attached to a later, unrelated failure.
std::string openssl_error(std::string_view what) {
  std::string text(what);
  if (const unsigned long code = ERR_get_error(); code != 0) {
    char buffer[256];
    ERR_error_string_n(code, buffer, sizeof buffer);
    text += ": ";
    text += buffer;
  }
  ERR_clear_error();
  return text;
}

// Returns null on failure, which make_test_pki checks before using either key.
Key make_key() { return Key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256")); }

bool is_ip_literal(const std::string& name) {
  unsigned char buffer[16];
  return inet_pton(AF_INET, name.c_str(), buffer) == 1 || inet_pton(AF_INET6, name.c_str(), buffer) == 1;
}

// The issuer goes into the context so that "keyid:always" can read the issuer's subject key
// identifier. For the CA, cert and issuer are the same object. The extension is appended at the
// end (-1).
bool add_extension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  X509V3_set_ctx(&context, issuer, cert, nullptr, nullptr, 0);
  Extension extension(X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str()));
  return extension && X509_add_ext(cert, extension.get(), -1) == 1;
}

// Fields shared by both certificates; the caller adds the extensions and signs.
std::expected<Cert, std::string> make_cert(const std::string& common_name, EVP_PKEY* subject_key,
                                           X509* issuer, std::chrono::hours validity) {
  Cert cert(X509_new());
  if (!cert) return std::unexpected(openssl_error("X509_new"));
  // Sixteen random bytes give a 128-bit serial, so certificates from separate runs are unlikely to
  // share one.
  unsigned char serial[16];
  if (RAND_bytes(serial, sizeof serial) != 1) return std::unexpected(openssl_error("RAND_bytes"));
  serial[0] &= 0x7F;  // a positive serial number
  BIGNUM* serial_number = BN_bin2bn(serial, sizeof serial, nullptr);
  // If BN_bin2bn returned null, serial_set is false and the function reports the serial-number
  // error.
  const bool serial_set = serial_number && BN_to_ASN1_INTEGER(serial_number, X509_get_serialNumber(cert.get()));
  BN_free(serial_number);
  if (!serial_set) return std::unexpected(openssl_error("serial number"));

  X509_NAME* name = X509_get_subject_name(cert.get());
  const auto* cn = reinterpret_cast<const unsigned char*>(common_name.c_str());
  // With the default of 24 hours, notAfter lands 86400 seconds after now.
  const long seconds = static_cast<long>(std::chrono::duration_cast<std::chrono::seconds>(validity).count());
  // Version value 2 means X.509 v3, which extensions require. A null issuer makes the issuer name
  // the certificate's own subject, so the result is self-signed.
  if (X509_set_version(cert.get(), 2) != 1 ||
      X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, cn, -1, -1, 0) != 1 ||
      // An hour of slack before now keeps a slightly slow clock elsewhere from refusing it.
      !X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600) ||
      !X509_gmtime_adj(X509_getm_notAfter(cert.get()), seconds) ||
      X509_set_pubkey(cert.get(), subject_key) != 1 ||
      X509_set_issuer_name(cert.get(), X509_get_subject_name(issuer ? issuer : cert.get())) != 1) {
    return std::unexpected(openssl_error("certificate fields"));
  }
  return cert;
}

// BIO_get_mem_data points into the BIO's own buffer, so the bytes are copied into a string before
// the BIO is freed.
std::expected<std::string, std::string> cert_pem(X509* cert) {
  Bio bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_X509(bio.get(), cert) != 1) return std::unexpected(openssl_error("PEM_write_bio_X509"));
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(size));
}

std::expected<std::string, std::string> key_pem(EVP_PKEY* key) {
  Bio bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return std::unexpected(openssl_error("PEM_write_bio_PrivateKey"));
  }
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(size));
}

}  // namespace

std::expected<TestPki, std::string> make_test_pki(const std::vector<std::string>& server_names,
                                                  std::chrono::hours validity, std::string_view ca_name) {
  // The first name becomes the subject CN, and the rest go into subjectAltName.
  if (server_names.empty()) return std::unexpected("a server certificate needs at least one name");
  Key ca_key = make_key();
  Key server_key = make_key();
  if (!ca_key || !server_key) return std::unexpected(openssl_error("EC key generation"));

  auto ca = make_cert(std::string(ca_name), ca_key.get(), nullptr, validity);
  if (!ca) return std::unexpected(ca.error());
  // The CA's subject key identifier must exist before the server's "keyid:always" authority key
  // identifier is built from it.
  if (!add_extension(ca->get(), ca->get(), NID_basic_constraints, "critical,CA:TRUE") ||
      !add_extension(ca->get(), ca->get(), NID_key_usage, "critical,keyCertSign,cRLSign") ||
      !add_extension(ca->get(), ca->get(), NID_subject_key_identifier, "hash") ||
      X509_sign(ca->get(), ca_key.get(), EVP_sha256()) == 0) {
    return std::unexpected(openssl_error("signing the CA"));
  }

  auto server = make_cert(server_names.front(), server_key.get(), ca->get(), validity);
  if (!server) return std::unexpected(server.error());
  std::string alt_names;
  for (const auto& name : server_names) {
    if (!alt_names.empty()) alt_names += ",";
    alt_names += (is_ip_literal(name) ? "IP:" : "DNS:") + name;
  }
  if (!add_extension(server->get(), ca->get(), NID_basic_constraints, "critical,CA:FALSE") ||
      !add_extension(server->get(), ca->get(), NID_key_usage, "critical,digitalSignature") ||
      !add_extension(server->get(), ca->get(), NID_ext_key_usage, "serverAuth") ||
      !add_extension(server->get(), ca->get(), NID_subject_alt_name, alt_names) ||
      !add_extension(server->get(), ca->get(), NID_authority_key_identifier, "keyid:always") ||
      X509_sign(server->get(), ca_key.get(), EVP_sha256()) == 0) {
    return std::unexpected(openssl_error("signing the server certificate"));
  }

  // All three are serialized first. Errors are then reported in a fixed order: CA, server, key.
  auto ca_text = cert_pem(ca->get());
  auto server_text = cert_pem(server->get());
  auto key_text = key_pem(server_key.get());
  if (!ca_text) return std::unexpected(ca_text.error());
  if (!server_text) return std::unexpected(server_text.error());
  if (!key_text) return std::unexpected(key_text.error());
  return TestPki{std::move(*ca_text), std::move(*server_text), std::move(*key_text)};
}

std::expected<void, std::string> write_text_file(const std::filesystem::path& path, std::string_view text) {
  // Opening with trunc replaces any earlier content. Because the state is checked only after
  // close, a failure to open, write or flush all end in the same error.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  out.close();
  if (!out) return std::unexpected("cannot write " + path.string());
  return {};
}

}  // namespace tervo::dev
