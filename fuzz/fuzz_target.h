#pragma once

// What every fuzz target shares: the entry point the fuzzing engine (or the corpus replay)
// calls with one input, and the check that stops the run when an invariant breaks. A broken
// invariant aborts, so the engine keeps the input as a crash like any other.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace tervo::fuzz {

inline std::string_view text_of(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

inline void require(bool holds, const char* what) {
  if (holds) return;
  std::fprintf(stderr, "invariant broken: %s\n", what);
  std::abort();
}

}  // namespace tervo::fuzz
