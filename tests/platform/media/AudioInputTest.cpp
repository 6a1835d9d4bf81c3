/*
 * Exercises the audio input queue against a synthetic tone source: whole-frame filling, flush of a
 * partly filled buffer, silence after stop and pause, empty buffers, injected failures, refused
 * formats and buffers, and pacing with and without clock skew. The ToneQueue fixture installs a
 * fresh tone before each test and removes it after destroying the queue. Its make() builds a queue
 * whose callback records each buffer and enqueues it again. Tests call make, then start, wait with
 * eventually, and stop before reading what was recorded. Two more tests check the shared audio
 * session's one-time listener and main-queue delivery, and the notifier's logged and kept texts.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/dispatch/MainQueue.h"
#include "platform/media/AudioInput.h"
#include "platform/media/AudioSession.h"
#include "platform/media/Notifier.h"
#include "platform/testing/SyntheticTone.h"
#include "tests/support/LogCapture.h"
#include "tests/support/Wait.h"

using namespace std::chrono_literals;
using kv::media::AudioInputQueue;
using kv::media::AudioQueueBuffer;
using kv::media::AudioStreamDescription;
using kv::media::SyntheticTone;

using kv::test::eventually;

namespace {

// 44.1 kHz, mono, packed signed 16-bit PCM, so one frame is 2 bytes. The sizes in the tests follow
// from this: 2048 bytes is 1024 frames, and 882 bytes is 441 frames, or 10 ms.
AudioStreamDescription monoS16() {
  AudioStreamDescription f;
  f.sampleRate = 44100;
  f.formatID = kv::media::kAudioFormatLinearPCM;
  f.formatFlags = kv::media::kAudioFormatFlagIsSignedInteger | kv::media::kAudioFormatFlagIsPacked;
  f.bytesPerPacket = f.bytesPerFrame = 2;
  f.framesPerPacket = 1;
  f.channelsPerFrame = 1;
  f.bitsPerChannel = 16;
  return f;
}

// A queue on the synthetic tone that records every buffer it hands on and
// enqueues it again, as the microphone recorder does.
class ToneQueue : public ::testing::Test {
 protected:
  void SetUp() override {
    tone_ = std::make_shared<SyntheticTone>();
    // Unpaced, the tone fills buffers as fast as they are enqueued, so waits for a number of
    // callbacks end quickly; the paced tests switch pacing back on.
    tone_->setPaced(false);
    SyntheticTone::install(tone_);
  }
  void TearDown() override {
    // The queue is destroyed first, so it never outlives the installed tone it reads from.
    queue_.reset();
    SyntheticTone::install(nullptr);
  }
  // Returns false if newInput, any allocation or any enqueue fails. With buffers = 0 the queue is
  // created with nothing enqueued, which the refusal test needs.
  bool make(uint32_t bufferBytes, int buffers = 3) {
    // The test thread reads the vectors under mutex_ while the callback may still be running, so
    // the callback appends under the same lock.
    queue_ = AudioInputQueue::newInput(monoS16(), [this](AudioInputQueue& q, AudioQueueBuffer* b) {
      {
        std::lock_guard lock(mutex_);
        sizes_.push_back(b->audioDataByteSize);
        packets_.push_back(b->packetCount);
        bytes_.insert(bytes_.end(), b->audioData, b->audioData + b->audioDataByteSize);
      }
      // The count is raised only after the buffer is recorded, so a waiter that sees calls_ >= n
      // finds at least n entries.
      calls_++;
      // Without re-enqueueing, the few allocated buffers would run out after that many callbacks
      // and capture would stall.
      q.enqueueBuffer(b);
    });
    // If a later allocation or enqueue fails, queue_ still holds the created queue; TearDown
    // resets it.
    if (!queue_) return false;
    for (int i = 0; i < buffers; ++i) {
      AudioQueueBuffer* b = queue_->allocateBuffer(bufferBytes);
      if (!b || !queue_->enqueueBuffer(b)) return false;
    }
    return true;
  }
  std::vector<uint32_t> sizes() {
    std::lock_guard lock(mutex_);
    return sizes_;
  }
  std::vector<uint8_t> bytes() {
    std::lock_guard lock(mutex_);
    return bytes_;
  }
  // True when the bytes are the tone's samples from the first on.
  static bool isTone(const std::vector<uint8_t>& bytes) {
    // bytes_ is every buffer's data concatenated in hand-on order, so sample i must equal the
    // tone's sample i. A lost, repeated or reordered buffer breaks the match. The i + 1 < size
    // bound skips a trailing odd byte.
    for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
      int16_t s;
      std::memcpy(&s, &bytes[i], 2);
      if (s != SyntheticTone::sampleAt(i / 2, 44100)) return false;
    }
    return true;
  }

  std::shared_ptr<SyntheticTone> tone_;
  std::unique_ptr<AudioInputQueue> queue_;
  std::mutex mutex_;
  std::vector<uint32_t> sizes_;
  std::vector<uint32_t> packets_;
  std::vector<uint8_t> bytes_;
  std::atomic<int> calls_{0};
};

}  // namespace

// With 2048-byte buffers and 2-byte frames, each full buffer carries 1024 packets.
TEST_F(ToneQueue, FillsWholeBuffersWithTheSoundInOrder) {
  ASSERT_TRUE(make(2048));
  ASSERT_TRUE(queue_->start());
  ASSERT_TRUE(eventually([&] { return calls_ >= 10; }));
  queue_->stop();
  auto got = sizes();
  for (uint32_t s : got) EXPECT_EQ(s, 2048u);
  {
    std::lock_guard lock(mutex_);
    for (uint32_t p : packets_) EXPECT_EQ(p, 1024u);
  }
  EXPECT_TRUE(isTone(bytes()));
}

TEST_F(ToneQueue, AnOddCapacityIsFilledWithWholeFramesOnly) {
  // One spare byte cannot hold a 2-byte frame, so each buffer stops at 1024 frames, or 2048 bytes.
  ASSERT_TRUE(make(2049));
  ASSERT_TRUE(queue_->start());
  ASSERT_TRUE(eventually([&] { return calls_ >= 3; }));
  queue_->stop();
  for (uint32_t s : sizes()) EXPECT_EQ(s, 2048u);
  EXPECT_TRUE(isTone(bytes()));
}

TEST_F(ToneQueue, FlushHandsOnThePartlyFilledBuffer) {
  // With a 5000-byte limit, two full buffers (4096 bytes) are handed on by themselves. The last
  // 5000 − 4096 = 904 bytes wait in the third buffer until flush.
  tone_->setLimitBytes(5000);
  ASSERT_TRUE(make(2048));
  ASSERT_TRUE(queue_->start());
  // Waiting for both conditions ensures the tone is exhausted and the third buffer is still held
  // back when flush runs.
  ASSERT_TRUE(eventually([&] { return tone_->bytesProduced() == 5000 && calls_ == 2; }));
  ASSERT_TRUE(queue_->flush());
  EXPECT_EQ(sizes(), (std::vector<uint32_t>{2048, 2048, 904}));
  EXPECT_TRUE(isTone(bytes()));
  // Nothing more is there to hand on.
  ASSERT_TRUE(queue_->flush());
  EXPECT_EQ(calls_, 3);
}

TEST_F(ToneQueue, NoCallbackRunsOnceStopOrPauseHasReturned) {
  ASSERT_TRUE(make(256));
  ASSERT_TRUE(queue_->start());
  ASSERT_TRUE(eventually([&] { return calls_ >= 20; }));
  ASSERT_TRUE(queue_->stop());
  // Sampled right after stop returns, so any callback during the sleep would show up as a higher
  // count.
  int after = calls_;
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(calls_, after);

  // A stopped queue can be started again; pause is then checked the same way.
  ASSERT_TRUE(queue_->start());
  ASSERT_TRUE(eventually([&] { return calls_ >= after + 5; }));
  ASSERT_TRUE(queue_->pause());
  after = calls_;
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(calls_, after);
}

TEST_F(ToneQueue, EmptyBuffersComeBackWithNoPackets) {
  // The tone's first two reads come back empty, so the first two buffers carry 0 bytes and 0
  // packets before normal filling resumes.
  tone_->emptyBuffers(2);
  ASSERT_TRUE(make(2048));
  ASSERT_TRUE(queue_->start());
  ASSERT_TRUE(eventually([&] { return calls_ >= 4; }));
  queue_->stop();
  auto got = sizes();
  ASSERT_GE(got.size(), 4u);
  EXPECT_EQ(got[0], 0u);
  EXPECT_EQ(got[1], 0u);
  EXPECT_EQ(got[2], 2048u);
  std::lock_guard lock(mutex_);
  EXPECT_EQ(packets_[0], 0u);
}

TEST_F(ToneQueue, InjectedFailuresFailTheirCalls) {
  tone_->setFailOpen(true);
  // Each injected failure must make make() fail. Each flag is cleared again, so the next step sees
  // a working tone.
  EXPECT_FALSE(make(2048));
  tone_->setFailOpen(false);

  tone_->setFailAllocateAt(tone_->allocations() + 1);
  EXPECT_FALSE(make(2048));  // the second allocation fails
  tone_->setFailAllocateAt(-1);

  tone_->setFailEnqueue(true);
  EXPECT_FALSE(make(2048));
  tone_->setFailEnqueue(false);

  ASSERT_TRUE(make(2048));
  tone_->setFailStart(true);
  EXPECT_FALSE(queue_->start());
  EXPECT_FALSE(queue_->isRunning());
  tone_->setFailStart(false);

  // A source that fails ends the capture; the queue says it is not running.
  tone_->setFailRead(true);
  // The capture is created before start, so it catches the log line written when the failing read
  // ends capture.
  kv::test::LogCapture log;
  ASSERT_TRUE(queue_->start());
  ASSERT_TRUE(eventually([&] { return !queue_->isRunning(); }));
  EXPECT_TRUE(log.contains("Sound input stopped"));
  // The read fails from the start, so no buffer ever reaches the callback.
  EXPECT_EQ(calls_, 0);
}

TEST_F(ToneQueue, RefusesFormatsItCannotCaptureAndForeignBuffers) {
  auto f = monoS16();
  f.bitsPerChannel = 24;
  EXPECT_EQ(AudioInputQueue::newInput(f, [](AudioInputQueue&, AudioQueueBuffer*) {}), nullptr);
  f = monoS16();
  EXPECT_EQ(AudioInputQueue::newInput(f, nullptr), nullptr);

  // No buffers are enqueued, so the enqueue checks below see an empty queue.
  ASSERT_TRUE(make(2048, 0));
  EXPECT_EQ(queue_->allocateBuffer(1), nullptr);  // smaller than one frame
  // This buffer did not come from allocateBuffer on this queue, so the queue refuses it.
  AudioQueueBuffer foreign;
  EXPECT_FALSE(queue_->enqueueBuffer(&foreign));
  AudioQueueBuffer* b = queue_->allocateBuffer(64);
  ASSERT_NE(b, nullptr);
  EXPECT_TRUE(queue_->enqueueBuffer(b));
  EXPECT_FALSE(queue_->enqueueBuffer(b));  // already enqueued
}

TEST_F(ToneQueue, PacedToneNeverRunsAheadOfTheClock) {
  tone_->setPaced(true);
  auto began = std::chrono::steady_clock::now();
  ASSERT_TRUE(make(882));  // 10 ms each
  ASSERT_TRUE(queue_->start());
  ASSERT_TRUE(eventually([&] { return calls_ >= 5; }));
  queue_->stop();
  double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  // A paced tone can produce at most elapsed time's worth of bytes plus 20 ms of slack. For
  // example, 0.06 s elapsed allows (0.06 + 0.02) × 44100 × 2 = 7056 bytes.
  EXPECT_LE(tone_->bytesProduced(), static_cast<uint64_t>((elapsed + 0.02) * 44100 * 2));
  // Five callbacks mean at least five full 882-byte buffers were produced.
  EXPECT_GE(tone_->bytesProduced(), 5u * 882);
}

// A skewed tone stands in for a sound card whose crystal is off: a fast one
// gives more samples than the clock's seconds, which an unskewed one never
// can; a slow one stays below the clock by its skew.
TEST_F(ToneQueue, PacedToneRunsFastOrSlowByItsSkew) {
  tone_->setPaced(true);
  for (double skew : {0.25, -0.25}) {
    SCOPED_TRACE(skew);
    tone_->setClockSkew(skew);
    // The same tone serves both skews, so only the bytes produced since this point count.
    const uint64_t before = tone_->bytesProduced();
    auto began = std::chrono::steady_clock::now();
    ASSERT_TRUE(make(882));  // 10 ms each
    ASSERT_TRUE(queue_->start());
    std::this_thread::sleep_for(1s);
    queue_->stop();
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    // Each skew's queue is ended before the next iteration's make builds a new one.
    queue_.reset();
    // Bytes ÷ 2 bytes per frame ÷ 44100 gives seconds of sound. For example, a +0.25 skew over
    // about 1 s gives about 1.25 s, or roughly 110250 bytes.
    const double seconds = static_cast<double>(tone_->bytesProduced() - before) / 2 / 44100;
    if (skew > 0) {
      EXPECT_GT(seconds, elapsed) << "of " << elapsed << " s";
    } else {
      // At −0.25, sound must stay under 0.75 of the elapsed time plus 20 ms, yet above 0.5 s,
      // which shows the tone still ran.
      EXPECT_LT(seconds, elapsed * (1 + skew) + 0.02) << "of " << elapsed << " s";
      EXPECT_GT(seconds, 0.5);
    }
  }
}

TEST(AudioSession, InitialisesOnceAndReportsInterruptionsOnTheMainQueue) {
  // On a pumped main queue, posted work runs only when runPending or runUntil is called. That lets
  // the test see that delivery is deferred.
  auto main = std::make_shared<kv::dispatch::PumpedMainQueue>();
  kv::dispatch::MainQueue::install(main);
  auto& session = kv::media::AudioSession::shared();
  // shared() is process-wide, so on a repeated run the session may already be initialised, and
  // this check is skipped.
  if (!session.isInitialized()) {
    // Before initialisation nobody listens.
    session.raiseInterruption(kv::media::AudioInterruption::Begin);
    // runPending returns how many jobs ran. Zero means raising before initialisation posted
    // nothing.
    EXPECT_EQ(main->runPending(), 0u);
  }

  // The session takes one listener per process, so what it heard lives as
  // long as the process.
  using Heard = std::vector<std::pair<kv::media::AudioInterruption, bool>>;
  // The listener lambda captures nothing, so it reaches the list through this static pointer. The
  // pointer is never freed, and the list is cleared at the start of each run.
  static Heard* heard = new Heard();
  heard->clear();
  // Being a static, initialize is called only on the first run in the process, and that first call
  // returns true.
  static const bool firstInitialisation = session.initialize([](kv::media::AudioInterruption i) {
    heard->push_back({i, kv::dispatch::isMainThread()});
  });
  EXPECT_TRUE(firstInitialisation);
  // A second initialize is refused, and its listener must never be called.
  EXPECT_FALSE(session.initialize([](kv::media::AudioInterruption) { ADD_FAILURE() << "second listener"; }));
  EXPECT_TRUE(session.isInitialized());

  // Raised from another thread, yet it must still be delivered on the main thread.
  std::thread other([&] { session.raiseInterruption(kv::media::AudioInterruption::Begin); });
  other.join();
  session.raiseInterruption(kv::media::AudioInterruption::End);
  // Nothing is delivered until the main queue is pumped.
  EXPECT_TRUE(heard->empty());  // only once the main queue runs
  // Pumps the main queue until both interruptions arrive, for at most 5 s.
  ASSERT_TRUE(main->runUntil([&] { return heard->size() == 2; }, 5s));
  EXPECT_EQ((*heard)[0].first, kv::media::AudioInterruption::Begin);
  EXPECT_EQ((*heard)[1].first, kv::media::AudioInterruption::End);
  EXPECT_TRUE((*heard)[0].second);
}

TEST(Notifier, LogsAndKeepsEachText) {
  kv::test::LogCapture log;
  auto& notifier = kv::media::Notifier::shared();
  // The shared notifier may still hold texts from an earlier test.
  notifier.clear();
  notifier.schedule({"Broadcasting error!", std::chrono::system_clock::now(), kv::media::Notifier::kDefaultSoundName});
  notifier.schedule({"Broadcasting resumed!", std::chrono::system_clock::now(), ""});
  EXPECT_EQ(notifier.texts(), (std::vector<std::string>{"Broadcasting error!", "Broadcasting resumed!"}));
  // The named default sound constant is stored as the string "default".
  EXPECT_EQ(notifier.scheduled()[0].soundName, "default");
  EXPECT_TRUE(log.contains("Broadcasting error!"));
  notifier.clear();
  EXPECT_TRUE(notifier.texts().empty());
}
