#include "dev_service.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <nlohmann/json.hpp>
#include <filesystem>
#include <string>

#include "dev_updates.h"
#include "live/display.h"
#include "test_pki.h"

namespace tervo::dev {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

struct Answer {
  unsigned status = 0;
  std::string body;
  std::string content_type;
};

// One request over a fresh TLS connection that trusts only the stand-in's CA and checks the
// host name, as the application's clients do.
Answer request(const DevService& service, http::verb method, const std::string& target, const std::string& body = {}) {
  asio::io_context io;
  asio::ssl::context context(asio::ssl::context::tls_client);
  context.add_certificate_authority(asio::buffer(service.pki().ca_cert_pem));
  context.set_verify_mode(asio::ssl::verify_peer);
  beast::ssl_stream<beast::tcp_stream> stream(io, context);
  stream.set_verify_callback(asio::ssl::host_name_verification("127.0.0.1"));
  asio::ip::tcp::resolver resolver(io);
  beast::get_lowest_layer(stream).connect(resolver.resolve("127.0.0.1", std::to_string(service.port())));
  stream.handshake(asio::ssl::stream_base::client);
  http::request<http::string_body> req{method, target, 11};
  req.set(http::field::host, "127.0.0.1");
  req.set(http::field::content_type, "application/json");
  req.body() = body;
  req.prepare_payload();
  http::write(stream, req);
  beast::flat_buffer buffer;
  http::response<http::string_body> res;
  http::read(stream, buffer, res);
  return {res.result_int(), res.body(), std::string(res[http::field::content_type])};
}

TEST(DevService, RoutesPlainRequestsByMethodAndPathAndAnswersTheRestWith404) {
  auto service = DevService::start();
  ASSERT_TRUE(service.has_value()) << service.error();
  (*service)->route("POST", "/v1/echo", [](const HttpRequest& r) {
    return HttpReply{201, "text/plain", r.method + " " + r.target + " " + r.headers.at("content-type") + " " + r.body, {}};
  });

  const auto echoed = request(**service, http::verb::post, "/v1/echo?x=1", "{}");
  EXPECT_EQ(echoed.status, 201u);
  EXPECT_EQ(echoed.content_type, "text/plain");
  EXPECT_EQ(echoed.body, "POST /v1/echo?x=1 application/json {}");

  EXPECT_EQ(request(**service, http::verb::get, "/v1/echo").status, 404u);
  EXPECT_EQ(request(**service, http::verb::get, "/v2/dictation/stream").status, 404u) << "no upgrade asked for";
  EXPECT_TRUE((*service)->streams().empty());
}

// A port already in use is named, with the way out, and without the network library's source
// location that its own exception text carries.
TEST(DevService, ATakenPortIsNamedWithTheWayOut) {
  auto first = DevService::start();
  ASSERT_TRUE(first.has_value()) << first.error();
  DevServiceOptions options;
  options.port = (*first)->port();
  const auto second = DevService::start(options);
  ASSERT_FALSE(second.has_value()) << "two stand-ins listen on one port";
  const std::string expected = "127.0.0.1:" + std::to_string(options.port) +
                               " is in use, perhaps by another stand-in: start this one with --port 0 for a free "
                               "port, or with --port N for another";
  EXPECT_EQ(second.error(), expected);
  EXPECT_EQ(request(**first, http::verb::get, "/nowhere").status, 404u) << "the first one still answers";
}

// The manifest file is read at each request: written after the start (once the port its
// archive's address names is known), it is served; changed, it is served as it now is.
TEST(DevService, TheUpdateManifestFileIsReadAtEachRequest) {
  auto service = DevService::start();
  ASSERT_TRUE(service.has_value()) << service.error();
  auto host = DevUpdateHost::attach(**service);
  const auto file = std::filesystem::temp_directory_path() /
                    ("tervo-dev-service-manifest-" + std::to_string(::getpid()) + ".json");
  std::filesystem::remove(file);
  host->set_manifest_file(file);
  const std::string manifest_path(kManifestPath);

  EXPECT_EQ(request(**service, http::verb::get, manifest_path).status, 404u) << "no file yet";
  for (const std::string text : {R"({"version":"0.3.0"})", R"({"version":"0.4.0"})"}) {
    ASSERT_TRUE(write_text_file(file, text).has_value());
    const auto answer = request(**service, http::verb::get, manifest_path);
    EXPECT_EQ(answer.status, 200u);
    EXPECT_EQ(answer.body, text);
  }
  std::filesystem::remove(file);
  EXPECT_EQ(request(**service, http::verb::get, manifest_path).status, 404u) << "the file is gone";
}

// The scripted display revisions are the smallest edit on character boundaries, and the
// application's own rule applies each of them to give exactly the next text.
TEST(DevService, DisplayChangesAreTheSmallestEditOnCharacterBoundaries) {
  struct Case {
    std::string before, after;
    std::uint64_t start, end;
    std::string text;
  };
  const Case cases[] = {
      {"", "Hyvää", 0, 0, "Hyvää"},
      {"Hyvää", "Hyvää huomenta", 7, 7, " huomenta"},
      {"hello world again", "hello world", 11, 17, ""},          // the tail shortens
      {"hello world", "hello, dear world", 5, 5, ", dear"},     // an insertion in the middle
      {"hyvä", "hyvää", 5, 5, "ä"},
      {"aä", "aö", 1, 3, "ö"},   // the same lead byte, another continuation byte
      {"Xä", "XĤ", 1, 3, "Ĥ"},   // another lead byte, the same continuation byte
      {"same", "same", 4, 4, ""},
      {"abc", "", 0, 3, ""},
  };
  for (const auto& c : cases) {
    const auto message = nlohmann::json::parse(msg::display_change("original", 4, c.before, c.after));
    EXPECT_EQ(message["type"], "display.update");
    EXPECT_EQ(message["display"], "original");
    EXPECT_EQ(message["revision"], 4u);
    EXPECT_EQ(message["base_revision"], 3u);
    EXPECT_EQ(message["start"], c.start) << c.before << " -> " << c.after;
    EXPECT_EQ(message["end"], c.end) << c.before << " -> " << c.after;
    EXPECT_EQ(message["text"], c.text) << c.before << " -> " << c.after;

    DisplayState state{c.before, 3, false};
    EXPECT_TRUE(apply_display_update(state, message)) << c.before << " -> " << c.after;
    EXPECT_EQ(state.text, c.after);
  }
}

}  // namespace
}  // namespace tervo::dev
