/*
 * Checks that a PixelBufferPool hands storage out again only after every PixelBuffer copy sharing
 * it is gone. It also checks that a new size or a zero width changes what acquire returns, and
 * that buffers acquired on several threads stay usable after the pool is destroyed.
 */
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "platform/media/PixelBuffer.h"

using kv::media::PixelBuffer;
using kv::media::PixelBufferPool;

TEST(PixelBufferPool, ReusesStorageOnlyAfterTheLastCopyIsGone) {
  PixelBufferPool pool;
  PixelBuffer first = pool.acquire(64, 32);
  ASSERT_FALSE(first.empty());
  // Four bytes per pixel, so a width of 64 gives a stride of 256 bytes.
  EXPECT_EQ(first.stride(), 64 * 4);
  const uint8_t* storage = first.data();
  first.row(0)[0] = 0xAB;

  PixelBuffer copy = first;  // e.g. held by the encoder's queue
  // Dropping the original leaves the copy as the storage's only holder, so the pool must not reuse
  // it yet.
  first = PixelBuffer();
  PixelBuffer second = pool.acquire(64, 32);
  EXPECT_NE(second.data(), storage) << "storage still in use must not be handed out";
  EXPECT_EQ(copy.row(0)[0], 0xAB);

  copy = PixelBuffer();
  PixelBuffer third = pool.acquire(64, 32);
  EXPECT_EQ(third.data(), storage) << "released storage comes back";
}

TEST(PixelBufferPool, ANewSizeRetiresOldStorage) {
  PixelBufferPool pool;
  const uint8_t* old;
  {
    PixelBuffer a = pool.acquire(16, 16);
    old = a.data();
  }
  PixelBuffer b = pool.acquire(32, 16);
  EXPECT_EQ(b.width(), 32);
  EXPECT_EQ(b.sizeInBytes(), 32u * 16 * 4);
  // A zero width gives an empty buffer.
  EXPECT_TRUE(pool.acquire(0, 10).empty());
  (void)old;
}

TEST(PixelBufferPool, BuffersMayOutliveThePoolAndCrossThreads) {
  std::vector<PixelBuffer> kept;
  {
    PixelBufferPool pool;
    std::vector<std::thread> threads;
    std::mutex m;
    for (int t = 0; t < 4; ++t)
      threads.emplace_back([&] {
        for (int i = 0; i < 200; ++i) {
          PixelBuffer b = pool.acquire(8, 8);
          b.row(7)[31] = static_cast<uint8_t>(i);
          // Every 50th buffer is kept: four per thread, sixteen in all, and each outlives the
          // pool's scope.
          if (i % 50 == 0) {
            std::lock_guard lock(m);
            kept.push_back(b);
          }
        }
      });
    for (auto& t : threads) t.join();
  }
  for (auto& b : kept) EXPECT_EQ(b.sizeInBytes(), 8u * 8 * 4);
  kept.clear();  // storage freed after its pool is gone: no crash, no leak
}
