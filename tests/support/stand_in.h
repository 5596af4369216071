#pragma once

// The stand-in service with its account endpoints, run in the test's process over TLS. The
// application trusts its CA through SSL_CERT_FILE, as it would a system's, and its base address
// points at it. ctest runs every test case in a process of its own, so both settings last for
// one case only.

#include <stdlib.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

#include "dev_account.h"
#include "dev_service.h"
#include "lib/config.h"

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
  FetchedPage fetch(const std::string& address) const {
    namespace asio = boost::asio;
    namespace beast = boost::beast;
    namespace http = beast::http;
    const std::string base = service->api_base();
    if (!address.starts_with(base)) throw std::runtime_error("not the stand-in's address: " + address);
    asio::io_context io;
    asio::ssl::context context(asio::ssl::context::tls_client);
    context.add_certificate_authority(asio::buffer(service->pki().ca_cert_pem));
    context.set_verify_mode(asio::ssl::verify_peer);
    beast::ssl_stream<beast::tcp_stream> stream(io, context);
    stream.set_verify_callback(asio::ssl::host_name_verification("127.0.0.1"));
    asio::ip::tcp::resolver resolver(io);
    beast::get_lowest_layer(stream).connect(resolver.resolve("127.0.0.1", std::to_string(service->port())));
    stream.handshake(asio::ssl::stream_base::client);
    http::request<http::empty_body> request{http::verb::get, address.substr(base.size()), 11};
    request.set(http::field::host, "127.0.0.1");
    http::write(stream, request);
    beast::flat_buffer buffer;
    http::response<http::string_body> response;
    http::read(stream, buffer, response);
    return {response.result_int(), std::string(response[http::field::location]), response.body()};
  }

  std::unique_ptr<dev::DevService> service;
  std::shared_ptr<dev::DevAccount> account;
  std::filesystem::path ca_file;
};

}  // namespace tervo::testing
