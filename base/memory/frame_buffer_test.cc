#include "base/memory/frame_buffer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace zivo::base {
namespace {

// Small and large buffers alike come zeroed and writable to their last byte, large ones on a
// boundary of their own; a container of pixels grows and copies on them.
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
  std::vector<std::uint32_t, FrameAllocator<std::uint32_t>> a(1000 * 660, 7u);
  auto b = a;
  b.resize(1200 * 800, 9u);
  EXPECT_EQ(b[0], 7u);
  EXPECT_EQ(b.back(), 9u);
  EXPECT_EQ(a.size(), 660000u);
}

}  // namespace
}  // namespace zivo::base
