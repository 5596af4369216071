// The C allocation functions of this executable, over glibc's own, counting the allocations of
// a thread while it asks for that. Everything goes through them: operator new, and libraries
// that call malloc or aligned_alloc directly (Asio's handler memory does). Sanitizers bring
// an allocator of their own, so their builds count nothing (see counting_available).
#include "counting_allocator.h"

#include <cerrno>
#include <cstddef>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define TERVO_COUNTING_ALLOCATOR 0
#else
#define TERVO_COUNTING_ALLOCATOR 1
#endif

namespace {

thread_local bool t_counting = false;
thread_local std::size_t t_allocations = 0;

[[maybe_unused]] void count() {
  if (t_counting) ++t_allocations;
}

}  // namespace

namespace tervo::testing {

bool counting_available() { return TERVO_COUNTING_ALLOCATOR != 0; }

CountAllocations::CountAllocations() {
  t_allocations = 0;
  t_counting = true;
}

CountAllocations::~CountAllocations() { t_counting = false; }

std::size_t CountAllocations::count() const { return t_allocations; }

}  // namespace tervo::testing

#if TERVO_COUNTING_ALLOCATOR
extern "C" {
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* memory, std::size_t size);
void* __libc_memalign(std::size_t alignment, std::size_t size);

void* malloc(std::size_t size) {
  count();
  return __libc_malloc(size);
}
void* calloc(std::size_t count_of, std::size_t size) {
  count();
  return __libc_calloc(count_of, size);
}
void* realloc(void* memory, std::size_t size) {
  count();
  return __libc_realloc(memory, size);
}
void* memalign(std::size_t alignment, std::size_t size) {
  count();
  return __libc_memalign(alignment, size);
}
void* aligned_alloc(std::size_t alignment, std::size_t size) {
  count();
  return __libc_memalign(alignment, size);
}
int posix_memalign(void** out, std::size_t alignment, std::size_t size) {
  count();
  if (alignment % sizeof(void*) != 0 || (alignment & (alignment - 1)) != 0) return EINVAL;
  void* memory = __libc_memalign(alignment, size);
  if (memory == nullptr) return ENOMEM;
  *out = memory;
  return 0;
}
}
#endif
