#pragma once

// The allocation functions of the test binary count the allocations of a thread while a
// CountAllocations of that thread is alive. Only this binary has them.

#include <cstddef>

namespace tervo::testing {

// False in sanitizer builds, whose allocator cannot be replaced: nothing is counted there.
bool counting_available();

class CountAllocations {
 public:
  CountAllocations();
  ~CountAllocations();
  CountAllocations(const CountAllocations&) = delete;
  CountAllocations& operator=(const CountAllocations&) = delete;

  // Allocations made on this thread since construction.
  [[nodiscard]] std::size_t count() const;
};

}  // namespace tervo::testing
