#include "base/memory/frame_buffer.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <thread>
#include <utility>
#include <vector>

namespace zivo::base {
namespace {

// Small and large buffers alike come zeroed and writable to their last byte, large ones on a
// boundary of their own; frame pixels copy, move and keep their size.
TEST(FrameBuffer, ZeroedWritableAndAligned) {
  for (std::size_t bytes :
       {std::size_t{16}, std::size_t{1} << 20, std::size_t{2640000}, std::size_t{4} << 20}) {
    SCOPED_TRACE(bytes);
    auto* p = static_cast<unsigned char*>(AllocateFrameBuffer(bytes));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p[0] | p[bytes / 2] | p[bytes - 1], 0);
    p[0] = p[bytes - 1] = 0xFF;
    if (bytes >= (std::size_t{1} << 20)) {
      EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p) % (std::size_t{2} << 20), 0u);
    }
    FreeFrameBuffer(p, bytes);
  }
  FramePixels a(1000 * 660);
  ASSERT_EQ(a.size(), 660000u);
  EXPECT_EQ(a.data()[0] | a.data()[659999], 0u);
  a.data()[0] = 7;
  a.data()[659999] = 9;
  FramePixels b(1000 * 660);
  const std::uint32_t* before = b.data();
  b = a;  // same size: in place
  EXPECT_EQ(b.data(), before);
  EXPECT_EQ(b.data()[0], 7u);
  EXPECT_EQ(b.data()[659999], 9u);
  FramePixels c(16);
  c = b;  // another size: new pixels
  EXPECT_EQ(c.size(), 660000u);
  EXPECT_EQ(c.data()[659999], 9u);
  FramePixels d = std::move(c);
  EXPECT_TRUE(c.empty());
  EXPECT_EQ(d.data()[0], 7u);
  EXPECT_TRUE(FramePixels().empty());
}

// The helper fills the pages in without changing what was written before or while it ran; a fill
// still pending when the memory goes is dropped.
TEST(FrameBuffer, PagesFilledInWithTheirContentsKept) {
  const long page = sysconf(_SC_PAGESIZE);
  const std::size_t bytes = std::size_t{8} << 20;
  void* m = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(m, MAP_FAILED);
  auto* p = static_cast<unsigned char*>(m);
  std::memset(p, 0x5A, 4096);
  PopulatePagesSoon(p, bytes);
  for (std::size_t at = bytes / 2; at < bytes; at += static_cast<std::size_t>(page))
    p[at] = 0xA5;  // the owner draws while the helper works
  // The first half is touched by no one here: its pages come in only by the helper's fill, which
  // runs when the helper's thread gets a CPU. Settling before then would drop the fill, so the
  // test waits for the pages (a loaded machine only makes it wait longer) before it settles.
  std::vector<unsigned char> resident(bytes / static_cast<std::size_t>(page));
  const auto residents = [&] {
    EXPECT_EQ(mincore(p, bytes, resident.data()), 0);
    std::size_t in = 0;
    for (std::size_t i = 1; i < resident.size() / 2; ++i)
      in += resident[i] & 1;
    return in;
  };
  const std::size_t untouched = resident.size() / 2 - 1;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (residents() < untouched && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  SettlePages(p);
  EXPECT_EQ(residents(), untouched) << "the helper never filled the pages in";
  EXPECT_EQ(p[0], 0x5A);
  EXPECT_EQ(p[4095], 0x5A);
  EXPECT_EQ(p[4096], 0);
  EXPECT_EQ(p[bytes / 2], 0xA5);
  EXPECT_EQ(p[bytes - static_cast<std::size_t>(page)], 0xA5);

  // Many asked for and settled at once: each settles, none touches memory already gone.
  std::vector<void*> buffers;
  for (int i = 0; i < 8; ++i)
    buffers.push_back(AllocateFrameBuffer(std::size_t{2} << 20));
  for (void* b : buffers)
    FreeFrameBuffer(b, std::size_t{2} << 20);
  munmap(m, bytes);
}

}  // namespace
}  // namespace zivo::base
