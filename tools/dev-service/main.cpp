// tervo-dev-service: the local stand-in for the speech service, for running the app without
// the real one. Listens on 127.0.0.1 only, with a certificate from a CA made at start.

#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "dev_account.h"
#include "dev_service.h"
#include "dev_updates.h"

namespace {

void usage() {
  fmt::print(stderr,
             "usage: tervo-dev-service [--port N] [--dir DIR] [--key KEY] [--updates DIR]\n"
             "  --port N       listen on 127.0.0.1:N (default 8443; 0 picks a free port)\n"
             "  --dir DIR      where to write ca.pem (default $TMPDIR/tervo-dev-service)\n"
             "  --key KEY      refuse every other bearer key with 401 (default: any key)\n"
             "  --updates DIR  serve DIR/latest.json as the update manifest (read at each request)\n"
             "                 and DIR's other files under /dictation/ (read at start)\n");
}

}  // namespace

int main(int argc, char** argv) {
  using namespace tervo::dev;
  unsigned long port = 8443;
  std::filesystem::path dir = std::filesystem::temp_directory_path() / "tervo-dev-service";
  std::optional<std::string> key;
  std::optional<std::filesystem::path> updates;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (i + 1 < argc && arg == "--port") {
      char* end = nullptr;
      port = std::strtoul(argv[++i], &end, 10);
      if (*end != '\0' || port > 65535) {
        usage();
        return 2;
      }
    } else if (i + 1 < argc && arg == "--dir") {
      dir = argv[++i];
    } else if (i + 1 < argc && arg == "--key") {
      key = argv[++i];
    } else if (i + 1 < argc && arg == "--updates") {
      updates = argv[++i];
    } else {
      usage();
      return 2;
    }
  }

  // Block the stop signals before any thread starts, so only sigwait below receives them.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  auto pki = make_test_pki({"localhost", "127.0.0.1"}, std::chrono::hours(24 * 30));
  if (!pki) {
    fmt::print(stderr, "tervo-dev-service: {}\n", pki.error());
    return 1;
  }
  DevServiceOptions options;
  options.pki = *pki;
  options.port = static_cast<std::uint16_t>(port);
  auto service = DevService::start(options);
  if (!service) {
    fmt::print(stderr, "tervo-dev-service: {}\n", service.error());
    return 1;
  }
  // Written once the port is ours: a second stand-in started on a taken port must not replace
  // the CA file of the one that runs there.
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  const auto ca_file = dir / "ca.pem";
  if (auto written = write_text_file(ca_file, pki->ca_cert_pem); !written) {
    fmt::print(stderr, "tervo-dev-service: {}\n", written.error());
    return 1;
  }
  StreamScript script;
  script.required_key = key;
  script.steps = {step::WaitText{"session.start"}, step::SendText{msg::started()}, step::Dictate{}};
  (*service)->set_stream_script(script);
  auto account = DevAccount::attach(**service);
  if (key) account->add_key(*key);

  fmt::print("tervo-dev-service: listening on {}\n", (*service)->api_base());
  fmt::print("  streaming endpoint: wss://127.0.0.1:{}{}\n", (*service)->port(), kStreamEndpoint);
  fmt::print("  trust its CA:       SSL_CERT_FILE={}\n", ca_file.string());
  fmt::print(
      "  sign-in page:       {}{} (opened by the app with its challenge and state; signs you in at once "
      "as dev@tervo.test)\n",
      (*service)->api_base(), kSignInPage);
  fmt::print("  build the app with: cmake --preset stand-in -DTERVO_API_BASE={} && cmake --build --preset stand-in\n",
             (*service)->api_base());
  if (updates) {
    auto host = DevUpdateHost::attach(**service);
    // The manifest names its archive by an address with the port, which a stand-in started
    // with --port 0 tells only now: it may be written after the start.
    host->set_manifest_file(*updates / "latest.json");
    std::error_code listing;
    for (const auto& entry : std::filesystem::directory_iterator(*updates, listing)) {
      const std::string name = entry.path().filename().string();
      if (!entry.is_regular_file() || name == "latest.json") continue;
      std::ifstream in(entry.path(), std::ios::binary);
      std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      fmt::print("  update file:        {}\n", host->publish("/dictation/" + name, std::move(bytes)));
    }
    if (listing) {
      fmt::print(stderr, "tervo-dev-service: cannot read {}: {}\n", updates->string(), listing.message());
      return 1;
    }
    fmt::print("  update manifest:    {}\n", host->manifest_address());
  }
  std::fflush(stdout);

  int received = 0;
  sigwait(&stop_signals, &received);
  fmt::print("tervo-dev-service: stopping\n");
  return 0;
}
