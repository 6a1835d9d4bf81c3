// The packet queue between the producers and the muxing thread.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "recording_kit/Muxer/packet_queue.h"

namespace {

// Allocates a packet whose payload is a fresh reference-counted buffer of `size` bytes, each set
// to 0xAB, stamped with `pts`. The caller owns the packet and must free it.
AVPacket* packetOf(int size, int64_t pts) {
  AVPacket* p = av_packet_alloc();
  av_new_packet(p, size);
  memset(p->data, 0xAB, static_cast<size_t>(size));
  p->pts = pts;
  return p;
}

// Each test gets a fresh queue and one output packet, `out_`, which every get overwrites. TearDown
// aborts before it releases, so the queue is released even after a test has already aborted or
// released it.
class PacketQueueTest : public ::testing::Test {
 protected:
  void SetUp() override { packet_queue_init(&q_); }
  void TearDown() override {
    packet_queue_abort(&q_);
    packet_queue_release(&q_);
    av_packet_free(&out_);
  }
  // The queue takes the payload (see PutMovesThePacket), so only the emptied packet shell is freed
  // here. An ASSERT failure returns from this helper only, not from the test.
  void put(int size, int64_t pts) {
    AVPacket* p = packetOf(size, pts);
    ASSERT_EQ(packet_queue_put(&q_, p), 0);
    av_packet_free(&p);
  }
  PacketQueue q_;
  AVPacket* out_ = av_packet_alloc();
};

TEST_F(PacketQueueTest, KeepsOrderAndCountsPayloadBytes) {
  put(100, 1);
  put(50, 2);
  // The size is payload bytes (100 + 50 = 150), while nb_packets counts entries (2).
  EXPECT_EQ(packet_queue_size(&q_), 150u);
  EXPECT_EQ(q_.nb_packets, 2u);
  ASSERT_EQ(packet_queue_get(&q_, out_, 0), 0);
  EXPECT_EQ(out_->pts, 1);
  EXPECT_EQ(out_->size, 100);
  EXPECT_EQ(out_->data[99], 0xAB);  // the queue kept its own reference to the payload
  EXPECT_EQ(packet_queue_size(&q_), 50u);
  ASSERT_EQ(packet_queue_get(&q_, out_, 0), 0);
  EXPECT_EQ(out_->pts, 2);
  // With block = 0, an empty queue makes get return 1 at once rather than wait.
  EXPECT_EQ(packet_queue_get(&q_, out_, 0), 1);  // empty, not blocking
  EXPECT_EQ(packet_queue_size(&q_), 0u);
}

// The reader calls get with block = 1 on an empty queue. The sentinel 99 is a value get never
// returns, so it still being 99 after 50 ms shows the reader is blocked rather than finished.
TEST_F(PacketQueueTest, BlockingGetWaitsForAPut) {
  std::atomic<int> result{99};
  std::atomic<int64_t> pts{0};
  std::thread reader([&] {
    AVPacket* p = av_packet_alloc();
    result = packet_queue_get(&q_, p, 1);
    pts = p->pts;
    av_packet_free(&p);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(result.load(), 99);  // still waiting
  put(10, 42);
  reader.join();
  EXPECT_EQ(result.load(), 0);
  EXPECT_EQ(pts.load(), 42);
}

// After abort, a blocked get returns -1. Later gets also return -1 even though the put after the
// abort was accepted.
TEST_F(PacketQueueTest, AbortWakesABlockedReaderAndRefusesLaterGets) {
  std::atomic<int> result{99};
  std::thread reader([&] {
    AVPacket* p = av_packet_alloc();
    result = packet_queue_get(&q_, p, 1);
    av_packet_free(&p);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  packet_queue_abort(&q_);
  reader.join();
  EXPECT_EQ(result.load(), -1);
  put(10, 1);
  EXPECT_EQ(packet_queue_get(&q_, out_, 0), -1);
}

// The end marker is a zero-size packet, recognized by packet_queue_is_end, and it is handed out
// only after the packet queued before it.
TEST_F(PacketQueueTest, EndMarkerComesAfterQueuedPacketsAndSurvivesFlush) {
  put(10, 1);
  packet_queue_end(&q_);
  ASSERT_EQ(packet_queue_get(&q_, out_, 1), 0);
  EXPECT_FALSE(packet_queue_is_end(out_));
  ASSERT_EQ(packet_queue_get(&q_, out_, 1), 0);
  EXPECT_TRUE(packet_queue_is_end(out_));
  EXPECT_EQ(out_->size, 0);

  // A flushed marker is not freed: a second queue still gets a usable one.
  packet_queue_end(&q_);
  // Flush drops the queued marker, so the non-blocking get finds the queue empty. The second queue
  // then shows that a marker obtained after the flush is still recognized.
  packet_queue_flush(&q_);
  EXPECT_EQ(packet_queue_get(&q_, out_, 0), 1);
  PacketQueue other;
  packet_queue_init(&other);
  packet_queue_end(&other);
  AVPacket* p = av_packet_alloc();
  ASSERT_EQ(packet_queue_get(&other, p, 0), 0);
  EXPECT_TRUE(packet_queue_is_end(p));
  av_packet_free(&p);
  packet_queue_release(&other);
}

// After release, both counters are zero and a non-blocking get reports an empty queue (1) rather
// than an error.
TEST_F(PacketQueueTest, ReleaseFreesWhatIsLeft) {
  for (int i = 0; i < 5; ++i) put(1000, i);
  packet_queue_release(&q_);
  EXPECT_EQ(packet_queue_size(&q_), 0u);
  EXPECT_EQ(q_.nb_packets, 0u);
  EXPECT_EQ(packet_queue_get(&q_, out_, 0), 1);
}

// The queue takes the producer's packet: the producer keeps no hold on the
// payload the muxing thread reads, and nothing is copied.
TEST_F(PacketQueueTest, PutMovesThePacket) {
  AVPacket* p = packetOf(64, 7);
  const uint8_t* payload = p->data;
  ASSERT_EQ(packet_queue_put(&q_, p), 0);
  EXPECT_EQ(p->data, nullptr);
  EXPECT_EQ(p->buf, nullptr);
  EXPECT_EQ(p->size, 0);
  av_packet_free(&p);
  ASSERT_EQ(packet_queue_get(&q_, out_, 0), 0);
  EXPECT_EQ(out_->data, payload) << "moved, not copied";
  EXPECT_EQ(out_->pts, 7);
  // A reference count of 1 means the queue's copy is the only holder of the buffer the producer
  // allocated.
  EXPECT_EQ(av_buffer_get_ref_count(out_->buf), 1) << "nobody else holds the payload";

  // A payload the caller owns (no buffer) is copied and let go of.
  uint8_t own[16] = {1, 2, 3};
  // This packet has data but no buf, so the queue cannot take a reference. It copies the bytes
  // into its own buffer, and `own` may then go out of scope.
  AVPacket* plain = av_packet_alloc();
  plain->data = own;
  plain->size = sizeof own;
  plain->pts = 8;
  ASSERT_EQ(packet_queue_put(&q_, plain), 0);
  EXPECT_EQ(plain->data, nullptr);
  av_packet_free(&plain);
  ASSERT_EQ(packet_queue_get(&q_, out_, 0), 0);
  EXPECT_NE(out_->data, own);
  EXPECT_EQ(out_->data[2], 3);
}

}  // namespace
