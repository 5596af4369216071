// A program for this machine that stands in for a release in the update tests: asked for its
// --version, it answers "Tervo Dictation <TERVO_STUB_VERSION>", or with TERVO_STUB_HANG set
// never answers (until it is killed). Anything else ends with status 2.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char** argv) {
  if (argc != 2 || std::strcmp(argv[1], "--version") != 0) return 2;
  if (std::getenv("TERVO_STUB_HANG") != nullptr) {
    for (;;) ::pause();
  }
  const char* version = std::getenv("TERVO_STUB_VERSION");
  std::printf("Tervo Dictation %s\n", version != nullptr ? version : "0.0.0");
  return 0;
}
