// Room for a frame's pixels. A buffer of a megabyte or more is mapped on its own and offered huge
// pages where the system lends them, and a helper thread has the system give it its pages at
// once: on some virtual machines the first touch of a page is dear (tens of microseconds per
// 4 KiB), and the thread that made the buffer is usually about to draw its first frame, so it
// should not be the one to pay. Smaller ones come from the heap.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zivo::base {

// Zeroed memory of `bytes`, aligned for any pixel type; throws std::bad_alloc when there is none.
void* AllocateFrameBuffer(std::size_t bytes);
// Gives back what AllocateFrameBuffer gave for the same `bytes`.
void FreeFrameBuffer(void* p, std::size_t bytes) noexcept;

// Has a helper thread fault in the pages of the `bytes` mapped at `p` (writable, their contents
// kept), so that whoever touches them first finds them there. The memory must stay mapped until
// SettlePages(p) has returned. Without a helper thread (none can be made) nothing happens.
void PopulatePagesSoon(void* p, std::size_t bytes);
// Returns once no helper is filling or about to fill the memory at `p` (a pending fill is
// dropped); to be called before that memory is unmapped.
void SettlePages(void* p) noexcept;

// A frame's pixels on AllocateFrameBuffer, zeroed when made.
class FramePixels {
 public:
  FramePixels() = default;
  explicit FramePixels(std::size_t count);
  FramePixels(const FramePixels& other);
  // A copy of the same size goes into the pixels already there.
  FramePixels& operator=(const FramePixels& other);
  FramePixels(FramePixels&& other) noexcept;
  FramePixels& operator=(FramePixels&& other) noexcept;
  ~FramePixels();

  std::uint32_t* data() { return data_; }
  const std::uint32_t* data() const { return data_; }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

 private:
  std::uint32_t* data_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace zivo::base
