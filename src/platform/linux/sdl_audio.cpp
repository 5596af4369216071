/*
 * Keeps the one SDL audio lock and a restart counter, read and bumped only under it.
 */
#include "platform/linux/sdl_audio.h"

namespace tervo {

namespace {
std::uint64_t g_generation = 0;  // under sdl_audio_mutex()
}  // namespace

std::mutex& sdl_audio_mutex() {
  static std::mutex mutex;
  return mutex;
}

std::uint64_t sdl_audio_generation() { return g_generation; }

void next_sdl_audio_generation() { ++g_generation; }

}  // namespace tervo
