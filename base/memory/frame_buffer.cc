#include "base/memory/frame_buffer.h"

#include <sys/mman.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace zivo::base {

namespace {

constexpr std::size_t kLarge = std::size_t{1} << 20;
constexpr std::size_t kHuge = std::size_t{2} << 20;

std::size_t Rounded(std::size_t bytes) {
  return (bytes + kHuge - 1) & ~(kHuge - 1);
}

}  // namespace

void* AllocateFrameBuffer(std::size_t bytes) {
  if (bytes < kLarge) {
    void* p = std::calloc(1, bytes ? bytes : 1);
    if (!p)
      throw std::bad_alloc();
    return p;
  }
  // A huge page must begin on its own boundary: map one more and trim both ends.
  const std::size_t size = Rounded(bytes);
  void* raw =
      mmap(nullptr, size + kHuge, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED)
    throw std::bad_alloc();
  const auto start = reinterpret_cast<std::uintptr_t>(raw);
  const std::uintptr_t aligned = (start + kHuge - 1) & ~(kHuge - 1);
  if (aligned > start)
    munmap(raw, aligned - start);
  if (const std::size_t tail = start + size + kHuge - (aligned + size); tail > 0)
    munmap(reinterpret_cast<void*>(aligned + size), tail);
  void* p = reinterpret_cast<void*>(aligned);
  (void)madvise(p, size, MADV_HUGEPAGE);  // a hint: without it, ordinary pages
  return p;
}

void FreeFrameBuffer(void* p, std::size_t bytes) noexcept {
  if (!p)
    return;
  if (bytes < kLarge)
    std::free(p);
  else
    munmap(p, Rounded(bytes));
}

}  // namespace zivo::base
