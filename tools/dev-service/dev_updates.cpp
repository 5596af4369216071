#include "dev_updates.h"

#include <fstream>
#include <iterator>

#include <nlohmann/json.hpp>

namespace tervo::dev {

std::shared_ptr<DevUpdateHost> DevUpdateHost::attach(DevService& service) {
  auto host = std::make_shared<DevUpdateHost>(service);
  // The lambda holds the shared_ptr, so the route keeps the host alive for as long as the service
  // keeps the handler.
  service.route("GET", std::string(kManifestPath), [host](const HttpRequest& request) { return host->serve(request); });
  return host;
}

std::string DevUpdateHost::manifest_address() const { return service_.api_base() + std::string(kManifestPath); }

void DevUpdateHost::set_manifest(std::string text) {
  std::lock_guard lock(mutex_);
  manifest_ = std::move(text);
}

void DevUpdateHost::set_manifest_file(std::filesystem::path file) {
  std::lock_guard lock(mutex_);
  manifest_file_ = std::move(file);
}

std::string DevUpdateHost::publish(const std::string& path, std::string bytes) {
  {
    std::lock_guard lock(mutex_);
    files_[path] = std::move(bytes);
  }
  // The manifest's route keeps the host alive as long as the service.
  service_.route("GET", path, [this](const HttpRequest& request) { return serve(request); });
  return service_.api_base() + path;
}

void DevUpdateHost::set_reply(std::string_view path, std::optional<HttpReply> reply) {
  std::lock_guard lock(mutex_);
  if (reply) {
    replies_[std::string(path)] = std::move(*reply);
  } else {
    replies_.erase(std::string(path));
  }
}

std::vector<std::string> DevUpdateHost::requested() const {
  std::lock_guard lock(mutex_);
  return requested_;
}

HttpReply DevUpdateHost::serve(const HttpRequest& request) {
  std::lock_guard lock(mutex_);
  // The path is logged before any reply is chosen, so 404s and overridden replies also show up in
  // requested().
  requested_.push_back(request.path);
  // A set reply wins over the manifest and the published files, so a test can make any path fail.
  if (auto it = replies_.find(request.path); it != replies_.end()) return it->second;
  if (request.path == kManifestPath) {
    if (manifest_file_) {
      // The file is reopened on every request; if it cannot be opened, the manifest text is used,
      // and 404 is answered when neither is set.
      std::ifstream in(*manifest_file_, std::ios::binary);
      if (in) return HttpReply{200, "application/json", {std::istreambuf_iterator<char>(in), {}}, {}};
    }
    if (!manifest_) return HttpReply{404, "application/json", R"({"error":"not_found"})", {}};
    return HttpReply{200, "application/json", *manifest_, {}};
  }
  if (auto it = files_.find(request.path); it != files_.end()) {
    return HttpReply{200, "application/gzip", it->second, {}};
  }
  return HttpReply{404, "application/json", R"({"error":"not_found"})", {}};
}

std::string DevUpdateHost::manifest(std::string_view version, std::string_view url, std::string_view signature_base64,
                                    std::string_view platform) {
  // The notes and publication time are fixed, and "platforms" maps the one platform name to the
  // archive's url and signature.
  nlohmann::json manifest{{"version", version},
                          {"notes", "A newer Tervo Dictation."},
                          {"pub_date", "2025-02-01T10:00:00Z"},
                          {"platforms", {{platform, {{"url", url}, {"signature", signature_base64}}}}}};
  return manifest.dump();
}

}  // namespace tervo::dev
