#include "base/memory/frame_buffer.h"

#include <sys/mman.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <utility>

namespace zivo::base {

namespace {

constexpr std::size_t kLarge = std::size_t{1} << 20;
constexpr std::size_t kHuge = std::size_t{2} << 20;

std::size_t Rounded(std::size_t bytes) {
  return (bytes + kHuge - 1) & ~(kHuge - 1);
}

// The fills asked for, done one after another by one helper thread that ends when none is left.
struct Filler {
  struct Range {
    void* p;
    std::size_t bytes;
  };
  std::mutex mutex;
  std::condition_variable done;
  std::deque<Range> pending;
  void* filling = nullptr;
  bool running = false;
};

// Never destroyed: a helper may still be at work while the process exits.
Filler& TheFiller() {
  static auto* filler = new Filler;
  return *filler;
}

void Fill() {
  Filler& f = TheFiller();
  std::unique_lock lock(f.mutex);
  while (!f.pending.empty()) {
    const Filler::Range r = f.pending.front();
    f.pending.pop_front();
    f.filling = r.p;
    lock.unlock();
    // The kernel faults the pages in as a write would, without changing what they hold, so
    // the owner may already be drawing into them. A kernel without it leaves them to the touch.
    (void)madvise(r.p, r.bytes, MADV_POPULATE_WRITE);
    lock.lock();
    f.filling = nullptr;
    f.done.notify_all();
  }
  f.running = false;
}

}  // namespace

void PopulatePagesSoon(void* p, std::size_t bytes) {
  if (!p || bytes == 0)
    return;
  Filler& f = TheFiller();
  std::lock_guard lock(f.mutex);
  f.pending.push_back({p, bytes});
  if (f.running)
    return;
  try {
    std::thread(Fill).detach();
    f.running = true;
  } catch (const std::system_error&) {
    f.pending.pop_back();  // no thread: the pages come with their first touch
  }
}

void SettlePages(void* p) noexcept {
  if (!p)
    return;
  Filler& f = TheFiller();
  std::unique_lock lock(f.mutex);
  std::erase_if(f.pending, [p](const Filler::Range& r) { return r.p == p; });
  f.done.wait(lock, [&] { return f.filling != p; });
}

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
  PopulatePagesSoon(p, bytes);
  return p;
}

void FreeFrameBuffer(void* p, std::size_t bytes) noexcept {
  if (!p)
    return;
  if (bytes < kLarge) {
    std::free(p);
    return;
  }
  SettlePages(p);
  munmap(p, Rounded(bytes));
}

// --- FramePixels ---

FramePixels::FramePixels(std::size_t count)
    : data_(count ? static_cast<std::uint32_t*>(AllocateFrameBuffer(count * sizeof(std::uint32_t)))
                  : nullptr),
      size_(count) {}

FramePixels::FramePixels(const FramePixels& other) : FramePixels(other.size_) {
  if (size_)
    std::memcpy(data_, other.data_, size_ * sizeof(std::uint32_t));
}

FramePixels& FramePixels::operator=(const FramePixels& other) {
  if (this == &other)
    return *this;
  if (size_ != other.size_)
    *this = FramePixels(other.size_);
  if (size_)
    std::memcpy(data_, other.data_, size_ * sizeof(std::uint32_t));
  return *this;
}

FramePixels::FramePixels(FramePixels&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}

FramePixels& FramePixels::operator=(FramePixels&& other) noexcept {
  if (this != &other) {
    FreeFrameBuffer(data_, size_ * sizeof(std::uint32_t));
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

FramePixels::~FramePixels() {
  FreeFrameBuffer(data_, size_ * sizeof(std::uint32_t));
}

}  // namespace zivo::base
