#include "stand_in.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

namespace tervo::testing {

FetchedPage StandIn::fetch(const std::string& address) const {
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
  // Version 11 is HTTP/1.1.
  http::request<http::empty_body> request{http::verb::get, address.substr(base.size()), 11};
  request.set(http::field::host, "127.0.0.1");
  http::write(stream, request);
  beast::flat_buffer buffer;
  http::response<http::string_body> response;
  http::read(stream, buffer, response);
  // A response without a Location field gives an empty location.
  return {response.result_int(), std::string(response[http::field::location]), response.body()};
}

}  // namespace tervo::testing
