/*
 * Tests the audio recorder against a synthetic tone source instead of a device, with a pumped main
 * queue for interruption reports. Sink gathers each buffer's size and bytes under a mutex from the
 * recording thread. isTone compares the gathered bytes sample by sample with the tone's expected
 * values, so lost, repeated or reordered data fails it. Each test starts with a fresh queue, a
 * tone installed globally and an empty shared notifier, so notification counts start at zero.
 * interrupt raises a session interruption and pumps the queue, because delegate and notifier
 * reports arrive only when it runs.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/dispatch/MainQueue.h"
#include "platform/media/AudioSession.h"
#include "platform/media/Notifier.h"
#include "platform/testing/SyntheticTone.h"
#include "recording_kit/KVAudioRecorder.h"
#include "tests/support/LogCapture.h"
#include "tests/support/Wait.h"

using namespace std::chrono_literals;
using kv::media::AudioInterruption;
using kv::media::AudioQueueBuffer;
using kv::media::SyntheticTone;

using kv::test::eventually;

namespace {

// What the recorder's callback received.
struct Sink {
  // The mutex guards sizes and bytes. calls is atomic so waiters can poll it without taking the
  // lock.
  std::mutex mutex;
  std::vector<uint32_t> sizes;
  std::vector<uint8_t> bytes;
  std::atomic<int> calls{0};

  KVAudioBufferBlock block() {
    return [this](const AudioQueueBuffer& b) {
      {
        std::lock_guard lock(mutex);
        sizes.push_back(b.audioDataByteSize);
        bytes.insert(bytes.end(), b.audioData, b.audioData + b.audioDataByteSize);
      }
      // The count rises only after the data is stored, so a waiter that sees calls >= n finds at
      // least n buffers recorded.
      calls++;
    };
  }
  std::vector<uint32_t> sizesNow() {
    std::lock_guard lock(mutex);
    return sizes;
  }
  bool isTone() {
    std::lock_guard lock(mutex);
    // Each pair of bytes is read in host order as sample number i/2, e.g. bytes 4 and 5 form
    // sample 2 at 44100 Hz. A trailing odd byte is ignored.
    for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
      int16_t s;
      std::memcpy(&s, &bytes[i], 2);
      if (s != SyntheticTone::sampleAt(i / 2, 44100)) return false;
    }
    return true;
  }
};

// Records each report's name and the recorder it named, in arrival order, for comparison with the
// recorder's address.
class Delegate : public KVAudioRecorderDelegate {
 public:
  void beginInterruption(KVAudioRecorder& recorder) override { events.push_back({"begin", &recorder}); }
  void endInterruption(KVAudioRecorder& recorder) override { events.push_back({"end", &recorder}); }
  std::vector<std::pair<std::string, KVAudioRecorder*>> events;
};

class AudioRecorder : public ::testing::Test {
 protected:
  void SetUp() override {
    main_ = std::make_shared<kv::dispatch::PumpedMainQueue>();
    kv::dispatch::MainQueue::install(main_);
    tone_ = std::make_shared<SyntheticTone>();
    tone_->setPaced(false);
    SyntheticTone::install(tone_);
    // The notifier is shared process-wide; clearing it keeps text counts local to each test.
    kv::media::Notifier::shared().clear();
  }
  void TearDown() override { SyntheticTone::install(nullptr); }

  void interrupt(AudioInterruption i) {
    kv::media::AudioSession::shared().raiseInterruption(i);
    // The interruption handlers run on the main queue, so pumping here delivers them before the
    // caller checks.
    main_->runPending();
  }

  std::shared_ptr<kv::dispatch::PumpedMainQueue> main_;
  std::shared_ptr<SyntheticTone> tone_;
  Sink sink_;
};

}  // namespace

TEST_F(AudioRecorder, CapturesSixteenBitMonoAt44100) {
  kv::test::LogCapture log;
  auto recorder = KVAudioRecorder::recoderWithBlock(sink_.block());
  const auto* f = recorder->getAudioDescription();
  EXPECT_DOUBLE_EQ(f->sampleRate, 44100.0);
  EXPECT_EQ(f->formatID, 0x6C70636Du);
  EXPECT_EQ(f->formatFlags, 0xCu);
  EXPECT_EQ(f->bytesPerPacket, 2u);
  EXPECT_EQ(f->framesPerPacket, 1u);
  EXPECT_EQ(f->bytesPerFrame, 2u);
  EXPECT_EQ(f->channelsPerFrame, 1u);
  EXPECT_EQ(f->bitsPerChannel, 16u);
  // Releasing the recorder runs its destructor, so its dealloc lines are captured before the lines
  // are read.
  recorder.reset();
  auto lines = log.lines();
  // Returns the index of the first line containing the text, or -1, so the INIT line must come
  // strictly after the ALLOC line.
  auto indexOf = [&](const std::string& text) {
    for (size_t i = 0; i < lines.size(); ++i)
      if (lines[i].find(text) != std::string::npos) return static_cast<int>(i);
    return -1;
  };
  ASSERT_GE(indexOf("AUDIO RECORDER ALLOC."), 0);
  EXPECT_GT(indexOf("AUDIO RECORDER INIT."), indexOf("AUDIO RECORDER ALLOC."));
  EXPECT_TRUE(log.contains("[KOVA_OBJC Info ] {~KVAudioRecorder:"));
  EXPECT_TRUE(log.contains("AUDIO RECORDER DEALLOC!"));
}

TEST_F(AudioRecorder, HandsOnBuffersOfTheRequestedSize) {
  struct Case {
    uint64_t requested;
    uint32_t delivered;
  };
  // A request of 0 falls back to 2048 bytes; other sizes are delivered exactly as asked.
  for (const Case& c : {Case{0, 2048}, Case{4096, 4096}, Case{1000, 1000}}) {
    Sink sink;
    auto recorder = KVAudioRecorder::recoderWithBlock(sink.block());
    ASSERT_TRUE(recorder->setupQueueWithBufferSize(c.requested));
    EXPECT_EQ(recorder->bufferByteSize(), c.delivered);
    ASSERT_TRUE(recorder->start());
    ASSERT_TRUE(eventually([&] { return sink.calls >= 6; }));
    // Pausing rather than stopping keeps a partly filled last buffer from being handed on, so
    // every size must match.
    recorder->pause();
    for (uint32_t s : sink.sizesNow()) EXPECT_EQ(s, c.delivered) << c.requested;
    EXPECT_TRUE(sink.isTone());
  }
  auto recorder = KVAudioRecorder::recoderWithBlock(sink_.block());
  // 2^33 bytes exceeds what a 32-bit buffer size can hold, so setup refuses it.
  EXPECT_FALSE(recorder->setupQueueWithBufferSize(uint64_t{1} << 33));
}

TEST_F(AudioRecorder, EmptyBuffersAreNotHandedOn) {
  // The tone first produces three empty buffers; sizes of all 2048 show none of them reached the
  // callback.
  tone_->emptyBuffers(3);
  auto recorder = KVAudioRecorder::recoderWithBlock(sink_.block());
  ASSERT_TRUE(recorder->setupQueueWithBufferSize(2048));
  ASSERT_TRUE(recorder->start());
  ASSERT_TRUE(eventually([&] { return sink_.calls >= 4; }));
  recorder->pause();  // a stop would also hand on the partly filled buffer
  for (uint32_t s : sink_.sizesNow()) EXPECT_EQ(s, 2048u);
  EXPECT_TRUE(sink_.isTone());
}

TEST_F(AudioRecorder, StopHandsOnTheShortLastBufferThenNothingMore) {
  // A 5000-byte limit with the 2048 default fills two buffers (4096 bytes) and leaves 904 bytes
  // that only the stop hands on.
  tone_->setLimitBytes(5000);
  auto recorder = KVAudioRecorder::recoderWithBlock(sink_.block());
  ASSERT_TRUE(recorder->setupQueueWithBufferSize(0));
  ASSERT_TRUE(recorder->start());
  // Waiting for exactly two calls after all 5000 bytes exist shows that the 904-byte remainder is
  // held until stop.
  ASSERT_TRUE(eventually([&] { return tone_->bytesProduced() == 5000 && sink_.calls == 2; }));
  ASSERT_TRUE(recorder->stop());
  EXPECT_EQ(sink_.sizesNow(), (std::vector<uint32_t>{2048, 2048, 904}));
  EXPECT_TRUE(sink_.isTone());
}

TEST_F(AudioRecorder, NoCallbackAfterStopOrRelease) {
  auto recorder = KVAudioRecorder::recoderWithBlock(sink_.block());
  ASSERT_TRUE(recorder->setupQueueWithBufferSize(128));
  ASSERT_TRUE(recorder->start());
  ASSERT_TRUE(eventually([&] { return sink_.calls >= 20; }));
  ASSERT_TRUE(recorder->stop());
  int after = sink_.calls;
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(sink_.calls, after);

  Sink running;
  auto other = KVAudioRecorder::recoderWithBlock(running.block());
  ASSERT_TRUE(other->setupQueueWithBufferSize(128));
  ASSERT_TRUE(other->start());
  ASSERT_TRUE(eventually([&] { return running.calls >= 20; }));
  // Released while running. A callback in flight holds the recorder until
  // it returns; once the release has begun nothing more arrives.
  std::weak_ptr<KVAudioRecorder> watch = other;
  other.reset();
  // The weak pointer expires only once every owner, including a callback in flight, has let go;
  // only then is the count frozen.
  ASSERT_TRUE(eventually([&] { return watch.expired(); }));
  after = running.calls;
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(running.calls, after);
}

// A set-up while the first queue runs replaces it: its callbacks, which
// compare their queue with the recorder's, never see the swap half done.
TEST_F(AudioRecorder, ASecondSetUpWhileRunningReplacesTheQueue) {
  auto recorder = KVAudioRecorder::recoderWithBlock(sink_.block());
  ASSERT_TRUE(recorder->setupQueueWithBufferSize(64));
  // Each of twenty rounds restarts, needs five new buffers, and sets up again while running, so
  // each replacement queue must deliver.
  for (int round = 0; round < 20; ++round) {
    ASSERT_TRUE(recorder->start());
    const int before = sink_.calls;
    ASSERT_TRUE(eventually([&] { return sink_.calls >= before + 5; }));
    ASSERT_TRUE(recorder->setupQueueWithBufferSize(64));
  }
  ASSERT_TRUE(recorder->start());
  const int before = sink_.calls;
  ASSERT_TRUE(eventually([&] { return sink_.calls >= before + 5; }));
  ASSERT_TRUE(recorder->stop());
}

TEST_F(AudioRecorder, CallsWithoutAQueueFailWithTheirLine) {
  kv::test::LogCapture log;
  auto recorder = KVAudioRecorder::recoderWithBlock(sink_.block());
  // With no queue set up, start, stop and pause all fail, and the error is logged with the calling
  // function's name.
  EXPECT_FALSE(recorder->start());
  EXPECT_FALSE(recorder->stop());
  EXPECT_FALSE(recorder->pause());
  EXPECT_TRUE(log.contains("[KOVA_OBJC Error] {start:"));
  EXPECT_TRUE(log.contains("AudioQueueRef have not setup!"));
}

TEST_F(AudioRecorder, SetUpAndStartReportTheirRealResults) {
  kv::test::LogCapture log;
  auto recorder = KVAudioRecorder::recoderWithBlock(sink_.block());

  tone_->setFailOpen(true);  // as with no sound server
  EXPECT_FALSE(recorder->setupQueueWithBufferSize(0));
  EXPECT_TRUE(log.contains("Can't create audio input!"));
  tone_->setFailOpen(false);

  // The allocation two after the current count fails. The log reports the 2048 default because 0
  // was requested.
  tone_->setFailAllocateAt(tone_->allocations() + 2);
  EXPECT_FALSE(recorder->setupQueueWithBufferSize(0));
  EXPECT_TRUE(log.contains("Can't alloc queue buffer, buffer_size = 2048"));
  tone_->setFailAllocateAt(-1);
  EXPECT_FALSE(recorder->start());  // a failed set-up leaves no queue behind

  // An enqueue failure also fails the setup.
  tone_->setFailEnqueue(true);
  EXPECT_FALSE(recorder->setupQueueWithBufferSize(0));
  tone_->setFailEnqueue(false);

  // A failed start leaves the queue in place: clearing the fault lets the next start succeed.
  ASSERT_TRUE(recorder->setupQueueWithBufferSize(0));
  tone_->setFailStart(true);
  EXPECT_FALSE(recorder->start());
  EXPECT_TRUE(log.contains("Can't start audio input!"));
  tone_->setFailStart(false);
  EXPECT_TRUE(recorder->start());
  ASSERT_TRUE(eventually([&] { return sink_.calls >= 1; }));
  EXPECT_TRUE(recorder->stop());
}

TEST_F(AudioRecorder, SetUpActivatesTheSessionForPlayAndRecordBesideOthers) {
  auto recorder = KVAudioRecorder::recoderWithBlock(sink_.block());
  // Setup alone initialises and activates the shared session, with no route override and mixing
  // with other audio.
  ASSERT_TRUE(recorder->setupQueueWithBufferSize(0));
  auto& session = kv::media::AudioSession::shared();
  EXPECT_TRUE(session.isInitialized());
  EXPECT_EQ(session.category(), 0x706C6172u);
  EXPECT_EQ(session.routeOverride(), 0u);
  EXPECT_TRUE(session.mixWithOthers());
  EXPECT_TRUE(session.isActive());
}

TEST_F(AudioRecorder, InterruptionsNotifyTheUserThenTheDelegate) {
  kv::test::LogCapture log;
  auto delegate = std::make_shared<Delegate>();
  auto recorder = KVAudioRecorder::recoderWithBlock(sink_.block());
  recorder->setDelegate(delegate);
  ASSERT_TRUE(recorder->setupQueueWithBufferSize(0));
  ASSERT_TRUE(recorder->start());

  interrupt(AudioInterruption::Begin);
  interrupt(AudioInterruption::End);
  // Each raise-and-pump yields exactly one delegate event naming this recorder, and one notifier
  // text.
  ASSERT_EQ(delegate->events.size(), 2u);
  EXPECT_EQ(delegate->events[0], (std::pair<std::string, KVAudioRecorder*>{"begin", recorder.get()}));
  EXPECT_EQ(delegate->events[1], (std::pair<std::string, KVAudioRecorder*>{"end", recorder.get()}));
  EXPECT_EQ(kv::media::Notifier::shared().texts(),
            (std::vector<std::string>{"Broadcasting error!", "Broadcasting resumed!"}));
  EXPECT_TRUE(log.contains("[KOVA_OBJC Info ] {audioInterruptHandle:"));
  EXPECT_TRUE(log.contains("Audio session begin interruption."));
  EXPECT_TRUE(log.contains("Audio session end interruption."));

  // A delegate that is gone is not called; the user is still told.
  delegate.reset();
  interrupt(AudioInterruption::Begin);
  // A third text appears although no delegate event can be checked, so the user is told without a
  // delegate.
  EXPECT_EQ(kv::media::Notifier::shared().texts().size(), 3u);
  recorder->stop();
}

TEST_F(AudioRecorder, InterruptionsReachOnlyTheLiveRecorder) {
  auto first = std::make_shared<Delegate>();
  auto second = std::make_shared<Delegate>();
  {
    auto recorder = KVAudioRecorder::recoderWithBlock(sink_.block());
    recorder->setDelegate(first);
    ASSERT_TRUE(recorder->setupQueueWithBufferSize(0));
    ASSERT_TRUE(recorder->start());
    interrupt(AudioInterruption::Begin);
    ASSERT_EQ(first->events.size(), 1u);
    ASSERT_TRUE(recorder->stop());
    // After stop, the End report reaches neither the delegate nor the notifier, as the count of 1
    // below confirms.
    interrupt(AudioInterruption::End);  // stopped: nobody hears it
    EXPECT_EQ(first->events.size(), 1u);
  }
  interrupt(AudioInterruption::Begin);  // no recorder at all
  EXPECT_EQ(kv::media::Notifier::shared().texts().size(), 1u);

  // A second recording in the same process.
  auto recorder = KVAudioRecorder::recoderWithBlock(sink_.block());
  recorder->setDelegate(second);
  // Setup alone, without start, is enough for interruptions to reach this recorder and its
  // delegate.
  ASSERT_TRUE(recorder->setupQueueWithBufferSize(0));
  interrupt(AudioInterruption::Begin);
  ASSERT_EQ(second->events.size(), 1u);
  EXPECT_EQ(second->events[0].second, recorder.get());
  EXPECT_EQ(first->events.size(), 1u);

  // Raised, then released before the main queue runs: nothing arrives.
  kv::media::AudioSession::shared().raiseInterruption(AudioInterruption::End);
  // The recorder is released before the pump, so the queued handler finds no recorder: no event
  // and no new text. The second text comes from the Begin above.
  recorder.reset();
  main_->runPending();
  EXPECT_EQ(second->events.size(), 1u);
  EXPECT_EQ(kv::media::Notifier::shared().texts().size(), 2u);
}

TEST_F(AudioRecorder, ADelegateMayStopTheRecorderFromItsReport) {
  class Stopper : public KVAudioRecorderDelegate {
   public:
    // stop is called from inside the report handler and must return true there.
    void beginInterruption(KVAudioRecorder& recorder) override { stopped = recorder.stop(); }
    bool stopped = false;
  };
  auto delegate = std::make_shared<Stopper>();
  auto recorder = KVAudioRecorder::recoderWithBlock(sink_.block());
  recorder->setDelegate(delegate);
  ASSERT_TRUE(recorder->setupQueueWithBufferSize(0));
  ASSERT_TRUE(recorder->start());
  interrupt(AudioInterruption::Begin);
  EXPECT_TRUE(delegate->stopped);
  interrupt(AudioInterruption::End);
  // The End after the delegate's stop produces no text, leaving only the Begin's message.
  EXPECT_EQ(kv::media::Notifier::shared().texts(), (std::vector<std::string>{"Broadcasting error!"}));
}
