#include <cstdio>
#include <cstring>

#include "lib/config_thread.h"

int main(int argc, char** argv) {
  const auto config = tervo::build_config_on_thread(tervo::embedded_page_assets());
  if (argc > 1 && std::strcmp(argv[1], "--version") == 0) {
    std::printf("%s %s\n", config.product_name.c_str(), config.version.to_string().c_str());
    return 0;
  }
  std::fprintf(stderr, "%s %s: the window shell is not part of this build yet\n", config.product_name.c_str(),
               config.version.to_string().c_str());
  return 1;
}
