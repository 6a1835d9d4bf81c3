// The microphone recorder against a real PulseAudio server (make test
// starts one with a null sink whose monitor is the default source). Skips
// itself when no server answers.
#include <gtest/gtest.h>

#include <pulse/simple.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "recording_kit/KVAudioRecorder.h"

using namespace std::chrono_literals;

namespace {

bool serverAnswers() {
  pa_sample_spec spec{PA_SAMPLE_S16LE, 44100, 1};
  int error = 0;
  pa_simple* s =
      pa_simple_new(nullptr, "kv-test-probe", PA_STREAM_RECORD, nullptr, "probe", &spec, nullptr, nullptr, &error);
  if (!s) return false;
  pa_simple_free(s);
  return true;
}

}  // namespace

TEST(AudioRecorderPulse, RecordsBuffersOfTheRequestedSizeAndStopsCleanly) {
  if (!serverAnswers()) GTEST_SKIP() << "no PulseAudio server";
  std::mutex mutex;
  std::vector<uint32_t> sizes;
  std::atomic<int> calls{0};
  auto recorder = KVAudioRecorder::recoderWithBlock([&](const kv::media::AudioQueueBuffer& b) {
    std::lock_guard lock(mutex);
    sizes.push_back(b.audioDataByteSize);
    calls++;
  });
  ASSERT_TRUE(recorder->setupQueueWithBufferSize(4096));
  ASSERT_TRUE(recorder->start());
  auto deadline = std::chrono::steady_clock::now() + 15s;
  while (calls < 5 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  ASSERT_GE(calls, 5) << "no sound came from the server";
  ASSERT_TRUE(recorder->stop());
  int after = calls;
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(calls, after);
  std::lock_guard lock(mutex);
  // Every buffer is full except perhaps the one the stop flushed.
  for (size_t i = 0; i + 1 < sizes.size(); ++i) EXPECT_EQ(sizes[i], 4096u);
  EXPECT_GT(sizes.back(), 0u);
  EXPECT_LE(sizes.back(), 4096u);
  EXPECT_EQ(sizes.back() % 2, 0u);
}

// Sound captured between the setup and the start is old: the start drops
// it, so that what comes after is handed on as the server records it, not
// as a burst at once (which the recorder would time as new).
TEST(AudioRecorderPulse, TheStartDropsSoundQueuedSinceTheSetup) {
  if (!serverAnswers()) GTEST_SKIP() << "no PulseAudio server";
  std::atomic<uint64_t> bytes{0};
  auto recorder =
      KVAudioRecorder::recoderWithBlock([&](const kv::media::AudioQueueBuffer& b) { bytes += b.audioDataByteSize; });
  ASSERT_TRUE(recorder->setupQueueWithBufferSize(2048));
  std::this_thread::sleep_for(2s);  // the server keeps sending meanwhile
  const auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(recorder->start());
  std::this_thread::sleep_for(1s);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  const uint64_t got = bytes.load();
  ASSERT_TRUE(recorder->stop());
  const double soundSeconds = got / 2.0 / 44100.0;  // 16-bit mono
  EXPECT_GT(soundSeconds, 0.2) << "sound came from the server";
  // The two seconds before the start would double it.
  EXPECT_LT(soundSeconds, seconds + 0.3) << "old sound was handed on";
}
