#pragma once

// The desktop's browser as GIO finds it: the default handler of https addresses named in a
// mimeapps.list, falling back to any installed program that declares the scheme (the system's
// mimeinfo.cache files). These write the mimeapps.list of a desktop with a browser that only
// writes down what it is asked to open, and of a desktop without any browser.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "files.h"

namespace tervo::testing {

// Every installed program that declares https addresses in the system's data folders.
inline std::set<std::string> installed_https_handlers() {
  const char* dirs = std::getenv("XDG_DATA_DIRS");
  std::istringstream folders(dirs != nullptr && *dirs != '\0' ? dirs : "/usr/local/share:/usr/share");
  std::set<std::string> handlers;
  for (std::string folder; std::getline(folders, folder, ':');) {
    std::ifstream cache(std::filesystem::path(folder) / "applications/mimeinfo.cache");
    for (std::string line; std::getline(cache, line);) {
      for (const std::string key : {"x-scheme-handler/https=", "x-scheme-handler/http="}) {
        if (!line.starts_with(key)) continue;
        std::istringstream ids(line.substr(key.size()));
        for (std::string id; std::getline(ids, id, ';');) {
          if (!id.empty()) handlers.insert(id);
        }
      }
    }
  }
  return handlers;
}

// A mimeapps.list that takes every installed browser away (and, with a default, names that
// one instead).
inline std::string mimeapps_list(const std::string& default_https_handler = "") {
  std::string removed;
  for (const auto& id : installed_https_handlers()) removed += id + ";";
  std::string text;
  if (!default_https_handler.empty()) {
    text += "[Default Applications]\nx-scheme-handler/https=" + default_https_handler + "\n";
  }
  if (!removed.empty()) {
    text += "[Removed Associations]\nx-scheme-handler/https=" + removed + "\nx-scheme-handler/http=" + removed + "\n";
  }
  return text;
}

// A desktop entry for https addresses whose program is `exec` (followed by the address).
inline void write_https_handler(const std::filesystem::path& data_home, const std::string& id,
                                const std::string& exec) {
  write_file(data_home / "applications" / id,
             "[Desktop Entry]\nType=Application\nName=" + id + "\nExec=" + exec + " %u\nMimeType=x-scheme-handler/https;\n");
}

}  // namespace tervo::testing
