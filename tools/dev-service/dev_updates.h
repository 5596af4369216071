#pragma once

// The update host of the stand-in service: the manifest at /dictation/latest.json and the
// archives it names, served over the stand-in's TLS. Tests publish what it serves (their
// archives signed with key pairs they make at test time) and read back what was fetched.

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dev_service.h"

namespace tervo::dev {

inline constexpr std::string_view kManifestPath = "/dictation/latest.json";

class DevUpdateHost {
 public:
  // Routes the manifest's path to a new host; the service keeps it alive.
  static std::shared_ptr<DevUpdateHost> attach(DevService& service);

  // The address the application checks: https://127.0.0.1:<port>/dictation/latest.json.
  [[nodiscard]] std::string manifest_address() const;
  // Serves the manifest text as given from now on (404 until one is set).
  void set_manifest(std::string text);
  // Serves the file's text as the manifest, read at each request (404 while it is missing), so
  // that it can be written once the port, which its archive's address names, is known.
  void set_manifest_file(std::filesystem::path file);
  // Serves the bytes at the path from now on and answers their https address.
  std::string publish(const std::string& path, std::string bytes);
  // Answers every request to the path with the reply instead (a failure of the host).
  void set_reply(std::string_view path, std::optional<HttpReply> reply);
  // The paths of the requests that reached the host, in order.
  [[nodiscard]] std::vector<std::string> requested() const;

  // A manifest offering `version` for the platform with the archive's address and the
  // Base64 of its minisign signature file.
  static std::string manifest(std::string_view version, std::string_view url, std::string_view signature_base64,
                              std::string_view platform = "linux-x86_64");

  explicit DevUpdateHost(DevService& service) : service_(service) {}

 private:
  HttpReply serve(const HttpRequest& request);

  DevService& service_;
  mutable std::mutex mutex_;
  std::optional<std::string> manifest_;
  std::optional<std::filesystem::path> manifest_file_;
  std::map<std::string, std::string, std::less<>> files_;
  std::map<std::string, HttpReply, std::less<>> replies_;
  std::vector<std::string> requested_;
};

}  // namespace tervo::dev
