// Room for a frame's pixels. A buffer of a megabyte or more is mapped on its own and offered huge
// pages where the system lends them: its first touch then takes a few page faults instead of one
// per 4 KiB, and on some virtual machines each fault is dear. Smaller ones come from the heap.
#pragma once

#include <cstddef>
#include <memory>
#include <new>

namespace zivo::base {

// Zeroed memory of `bytes`, aligned for any pixel type; throws std::bad_alloc when there is none.
void* AllocateFrameBuffer(std::size_t bytes);
// Gives back what AllocateFrameBuffer gave for the same `bytes`.
void FreeFrameBuffer(void* p, std::size_t bytes) noexcept;

// An allocator for containers of pixels, on AllocateFrameBuffer.
template <class T>
struct FrameAllocator {
  using value_type = T;
  FrameAllocator() = default;
  template <class U>
  FrameAllocator(const FrameAllocator<U>&) noexcept {}
  T* allocate(std::size_t n) { return static_cast<T*>(AllocateFrameBuffer(n * sizeof(T))); }
  void deallocate(T* p, std::size_t n) noexcept { FreeFrameBuffer(p, n * sizeof(T)); }
  friend bool operator==(const FrameAllocator&, const FrameAllocator&) { return true; }
};

}  // namespace zivo::base
