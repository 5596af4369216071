#pragma once

// The stand-in service with its account endpoints, run in the test's process over TLS. The
// application trusts its CA through SSL_CERT_FILE, as it would a system's, and its base address
// points at it. ctest runs every test case in a process of its own, so both settings last for
// one case only.

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

#include "config/config.h"
#include "dev_account.h"
#include "dev_service.h"

namespace tervo::testing {

struct FetchedPage {
  unsigned status = 0;
  std::string location;  // the Location field, empty when none
  std::string body;
};

class StandIn {
 public:
  StandIn() {
    auto started = dev::DevService::start();
    if (!started) throw std::runtime_error(started.error());
    service = std::move(*started);
    account = dev::DevAccount::attach(*service);
    ca_file = std::filesystem::temp_directory_path() / ("tervo-stand-in-ca-" + std::to_string(::getpid()) + ".pem");
    if (auto written = dev::write_text_file(ca_file, service->pki().ca_cert_pem); !written) {
      throw std::runtime_error(written.error());
    }
    ::setenv("SSL_CERT_FILE", ca_file.c_str(), 1);
    override_api_base(service->api_base());
  }
  ~StandIn() {
    std::error_code ignored;
    std::filesystem::remove(ca_file, ignored);
  }
  StandIn(const StandIn&) = delete;
  StandIn& operator=(const StandIn&) = delete;

  // A GET as a browser makes it, over a connection that trusts only the stand-in's CA and
  // checks the host name; redirects are reported, not followed.
  // (stand_in.cpp: the only test file that includes Boost.Beast.)
  FetchedPage fetch(const std::string& address) const;

  std::unique_ptr<dev::DevService> service;
  std::shared_ptr<dev::DevAccount> account;
  std::filesystem::path ca_file;
};

}  // namespace tervo::testing
