#pragma once

// A throw-away certificate authority and a server certificate signed by it, made in memory
// with OpenSSL, so the stand-in service can speak real TLS without any key in the repository.

#include <chrono>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace tervo::dev {

struct TestPki {
  std::string ca_cert_pem;
  std::string server_cert_pem;
  std::string server_key_pem;
};

// The server certificate names every entry of `server_names` in its subjectAltName: IP
// literals as addresses, everything else as DNS names. Keys are P-256.
std::expected<TestPki, std::string> make_test_pki(const std::vector<std::string>& server_names,
                                                  std::chrono::hours validity = std::chrono::hours(24),
                                                  std::string_view ca_name = "Tervo Dictation test CA");

// Writes a text file (the CA for SSL_CERT_FILE), replacing what was there.
std::expected<void, std::string> write_text_file(const std::filesystem::path& path, std::string_view text);

}  // namespace tervo::dev
