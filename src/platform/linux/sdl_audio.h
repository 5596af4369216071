#pragma once

// SDL's audio is one per process, shared by the microphone and the sound cues. Every call that
// opens or closes one of their devices, or starts the audio afresh, is made under one lock; a
// device opened before the audio last started afresh is never touched again: SDL closed it then,
// and its id may already name another device.

#include <cstdint>
#include <mutex>

namespace tervo {

std::mutex& sdl_audio_mutex();

// How often SDL's audio has been started afresh in this process. Read and changed under the
// mutex.
std::uint64_t sdl_audio_generation();
void next_sdl_audio_generation();

}  // namespace tervo
