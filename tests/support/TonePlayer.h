// Plays a 440 Hz tone into the default PulseAudio sink while it lives, paced
// by the server: with the test server's null sink, its monitor (the
// microphone) then hears it. Header-only: only tests that link PulseAudio
// include it.
#pragma once

#include <pulse/simple.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <thread>
#include <vector>

#include <pthread.h>

namespace kv::test {

class TonePlayer {
 public:
  TonePlayer() {
    pa_sample_spec spec{PA_SAMPLE_S16LE, 44100, 2};
    int error = 0;
    stream_ = pa_simple_new(nullptr, "kv-test", PA_STREAM_PLAYBACK, nullptr, "tone", &spec, nullptr, nullptr, &error);
    if (!stream_) return;
    thread_ = std::thread([this] {
      pthread_setname_np(pthread_self(), "kv-test-tone");
      std::vector<int16_t> chunk(2 * 441);
      uint64_t n = 0;
      while (!stop_) {
        for (size_t i = 0; i < chunk.size(); i += 2, ++n)
          chunk[i] = chunk[i + 1] = static_cast<int16_t>(9000 * std::sin(2 * M_PI * 440.0 * n / 44100.0));
        int error = 0;
        if (pa_simple_write(stream_, chunk.data(), chunk.size() * sizeof(int16_t), &error) < 0) break;
      }
    });
  }
  ~TonePlayer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (stream_) pa_simple_free(stream_);
  }
  TonePlayer(const TonePlayer&) = delete;
  TonePlayer& operator=(const TonePlayer&) = delete;
  bool ok() const { return stream_ != nullptr; }

 private:
  pa_simple* stream_ = nullptr;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace kv::test
