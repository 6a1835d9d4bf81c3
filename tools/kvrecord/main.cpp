// kvrecord: records N seconds of $DISPLAY and the microphone through the
// recorder to a file or a "kvwp" URL, prints every state change and, at the
// end, the figures of the run. A peer for tests and benchmarks.
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "platform/dispatch/MainQueue.h"
#include "platform/foundation/Log.h"
#include "platform/media/MediaLibraries.h"
#include "platform/media/MovieWriter.h"
#include "platform/testing/SyntheticTone.h"
#include "recording_kit/KVRecorder.h"
#include "recording_kit/KVScreenCapture.h"
#include "recording_kit/Muxer/kvwp.h"
#include "tools/cli/StatePrinter.h"
#include "tools/kvrecord/Options.h"
#include "tools/kvrecord/ThreadCpu.h"
#include "tools/kvrecord/TrackEnds.h"

namespace {

// The kit's error lines only: enough for a user to see why a start failed.
class ErrorLogger : public kv::log::ConsoleLogger {
 protected:
  void write(const kv::log::Message& message, const std::string& line) override {
    if (message.flag == kv::log::kError) ConsoleLogger::write(message, line);
  }
};

bool readFile(const std::string& path, std::string* out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream s;
  s << in.rdbuf();
  *out = s.str();
  return true;
}

bool endsWith(std::string s, const std::string& suffix) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

double cpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_utime.tv_usec / 1e6 + u.ru_stime.tv_sec + u.ru_stime.tv_usec / 1e6;
}

// Where the CPU goes while recording, from the pipeline's own counters.
struct CpuSplit {
  double process = 0, grab = 0, convert = 0;
  kv::kvrecord::ThreadCpu encode;
  uint64_t pictures = 0, reused = 0;
  static CpuSplit now() {
    CpuSplit s;
    s.process = cpuSeconds();
    const KVCaptureCpu capture = KVScreenCapture::processCpu();
    s.grab = capture.grab;
    s.convert = capture.convert;
    s.pictures = capture.pictures;
    s.reused = capture.picturesReused;
    s.encode = kv::kvrecord::ThreadCpu::read({"kv-x264", "kv-movie-writer"});
    return s;
  }
};

// What the CPU did between two readings.
struct CpuSpent {
  double process = 0, grab = 0, convert = 0, encode = 0;
  uint64_t pictures = 0, reused = 0;
};

double peakRssMB() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss / 1024.0;
}

// SIGINT and SIGTERM stop the recording as its end would: the file is
// finished and the scratch folder removed; the exit status then says which
// signal it was (128 + its number). A second signal ends the process at
// once, by the signal's own default action.
std::atomic<int> g_stopSignal{0};

void onStopSignal(int sig) {
  int none = 0;
  if (!g_stopSignal.compare_exchange_strong(none, sig)) {
    ::signal(sig, SIG_DFL);
    ::raise(sig);
    return;
  }
  static const char note[] = "kvrecord: stopping on a signal; a second one ends at once\n";
  ssize_t ignored = ::write(STDERR_FILENO, note, sizeof note - 1);
  (void)ignored;
}

void catchStopSignals() {
  struct sigaction sa {};
  sa.sa_handler = onStopSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
}

bool stopSignalled() { return g_stopSignal.load() != 0; }

int run(const kv::kvrecord::Options& o) {
  const std::string& output = o.output;
  const bool live = kvwp_is_url(output.c_str());
  long format = o.format;
  if (format < 0)
    format = live                       ? KVMuxerFormatMPEGTS
             : endsWith(output, ".mp4") ? KVMuxerFormatMP4
             : endsWith(output, ".mov") ? KVMuxerFormatMOV
                                        : KVMuxerFormatMPEGTS;
  std::string headers;
  if (!o.headersFile.empty() && !readFile(o.headersFile, &headers)) {
    std::fprintf(stderr, "kvrecord: cannot read %s\n", o.headersFile.c_str());
    return 2;
  }
  // FFmpeg is opened on first use: one that is missing or broken stops the
  // start here, before any output is made.
  if (const auto missing = kv::media::openMediaLibraries()) {
    std::fprintf(stderr, "kvrecord: cannot start: a media library cannot be loaded: %s\n", missing->c_str());
    return 1;
  }
  if (!o.caFile.empty()) kvwp_set_ca_file(o.caFile);
  if (!o.preset.empty()) kv::media::MovieWriter::setDefaultPreset(o.preset);
  if (o.verbose) kv::log::addLogger(std::make_shared<kv::log::ConsoleLogger>());
  else kv::log::addLogger(std::make_shared<ErrorLogger>());
  std::shared_ptr<kv::media::SyntheticTone> synthetic;  // installed only while it lives
  if (o.tone) {
    synthetic = std::make_shared<kv::media::SyntheticTone>();
    kv::media::SyntheticTone::install(synthetic);
  }

  auto main = std::make_shared<kv::dispatch::PumpedMainQueue>();
  kv::dispatch::MainQueue::install(main);
  auto printer = std::make_shared<kv::cli::StatePrinter>();
  auto recorder = KVRecorder::recorderWithOutURL(output);
  recorder->setDelegate(printer);
  recorder->setHeaders(headers);
  recorder->setWidth(static_cast<int32_t>(o.width));
  recorder->setHeight(static_cast<int32_t>(o.height));
  recorder->setAverageBitRate(static_cast<int32_t>(o.bitrate));
  recorder->setMuxerFormat(static_cast<int32_t>(format));
  recorder->setOrientation(static_cast<int32_t>(o.orientation));
  recorder->setRotation(static_cast<int32_t>(o.rotation));

  using namespace std::chrono;
  const double cpu0 = cpuSeconds();
  const auto wall0 = steady_clock::now();
  catchStopSignals();
  recorder->startRecording();
  main->runUntil(
      [&] { return printer->has(KVRecorderStateRecording) || printer->has(KVRecorderStateFailed) || stopSignalled(); },
      milliseconds(60000));
  bool recorded = printer->has(KVRecorderStateRecording);
  CpuSpent split;
  if (recorded) {
    const CpuSplit before = CpuSplit::now();
    // An interruption ends the recording, as it does in the application:
    // what was recorded is finished and kept.
    main->runUntil([&] { return stopSignalled() || printer->has(KVRecorderStateInterrupted); },
                   duration_cast<milliseconds>(duration<double>(o.seconds)));
    const CpuSplit after = CpuSplit::now();
    recorder->stopRecording();
    split = CpuSpent{after.process - before.process,   after.grab - before.grab,
                     after.convert - before.convert,   before.encode.secondsUntil(after.encode),
                     after.pictures - before.pictures, after.reused - before.reused};
  } else if (!printer->has(KVRecorderStateFailed)) {
    recorder->stopRecording();  // still starting after a minute, or a signal came
  }
  main->runUntil([&] { return printer->has(KVRecorderStateStopped) || printer->has(KVRecorderStateFailed); },
                 milliseconds(60000));
  main->runFor(20ms);
  const double wall = duration<double>(steady_clock::now() - wall0).count();
  const double cpu = cpuSeconds() - cpu0;

  const KVRecorderStatistics s = recorder->statistics();
  std::printf("frames captured: %llu\n", static_cast<unsigned long long>(s.framesCaptured));
  std::printf("frames encoded: %llu\n", static_cast<unsigned long long>(s.framesEncoded));
  std::printf("frames written: %llu\n", static_cast<unsigned long long>(s.framesWritten));
  std::printf("frames dropped: %llu\n", static_cast<unsigned long long>(s.framesDropped));
  std::printf("CPU seconds: %.3f\n", cpu);
  std::printf("wall seconds: %.3f\n", wall);
  std::printf("latency p50 ms: %.1f\n", s.latenciesMs.percentile(0.50));
  std::printf("latency p95 ms: %.1f\n", s.latenciesMs.percentile(0.95));
  std::printf("peak RSS MB: %.1f\n", peakRssMB());
  // Threads that end while recording (a swapped movie file's encoder) count as rest.
  std::printf("CPU while recording s: %.3f\n", split.process);
  std::printf("CPU grab s: %.3f\n", split.grab);
  std::printf("CPU convert s: %.3f\n", split.convert);
  std::printf("CPU encode s: %.3f\n", split.encode);
  std::printf("CPU rest s: %.3f\n", split.process - split.grab - split.convert - split.encode);
  std::printf("pictures reused: %llu of %llu\n", static_cast<unsigned long long>(split.reused),
              static_cast<unsigned long long>(split.pictures));
  std::printf("audio buffers: %llu\n", static_cast<unsigned long long>(s.audioBuffers));
  std::printf("audio buffers refused: %llu\n", static_cast<unsigned long long>(s.audioBuffersRefused));
  std::printf("audio re-anchors: %llu\n", static_cast<unsigned long long>(s.audioReanchors));
  std::printf("packets refused: %lld\n", static_cast<long long>(s.packetsRefused));
  if (s.audioBuffers > 0 && s.audioSamples > 0) {
    // The samples taken against the span their times cover: equal unless
    // the audio time moved over lost samples.
    std::printf("audio sample seconds: %.3f\n", static_cast<double>(s.audioSamples) / 44100.0);
    std::printf("audio stamped seconds: %.3f\n", (s.audioEndPts - s.firstAudioPts) / 1e6);
  }
  // Where the file's sound ends against its picture, as a player sees it:
  // the end of its last audio packet minus that of its last video packet.
  const auto ends = live ? std::nullopt : kv::kvrecord::readTrackEnds(output);
  if (ends) std::printf("audio/video end difference ms: %.1f\n", (ends->audio - ends->video) * 1000.0);
  else std::printf("audio/video end difference ms: n/a\n");
  // The recorder's own count, on the media clock: the start of the last
  // microphone buffer the muxer took minus the last video frame's grab.
  if (s.lastAudioPts >= 0 && s.lastVideoPts >= 0)
    std::printf("last audio buffer minus last video frame ms: %.1f\n", (s.lastAudioPts - s.lastVideoPts) / 1000.0);
  else std::printf("last audio buffer minus last video frame ms: n/a\n");
  std::fflush(stdout);
  recorder.reset();
  kv::log::flush();
  // An interrupted recording (its output failed, for one) is not a success,
  // even though it stopped: what it left is cut short.
  const bool interrupted = printer->has(KVRecorderStateInterrupted);
  if (interrupted)
    std::fprintf(stderr, "kvrecord: the recording was interrupted: %s; what was recorded until then is kept\n",
                 s.interruption ? s.interruption : "for a reason not known");
  if (const int sig = g_stopSignal.load()) {
    std::fprintf(stderr, "kvrecord: stopped by %s\n", sig == SIGINT ? "SIGINT" : "SIGTERM");
    return 128 + sig;
  }
  return recorded && !interrupted && printer->has(KVRecorderStateStopped) ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const auto parsed = kv::kvrecord::parse(argc, argv);
  return parsed.options ? run(*parsed.options) : kv::cli::report(parsed);
}
