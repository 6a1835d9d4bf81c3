// The H.264 encoder front of the video pipeline. The movie writer gives no
// encoded samples back, so every frame is written into a movie file in the
// private temporary folder and read back out of the growing file; the first
// frame also goes into a probe file that is finished at once for its avcC,
// which gives the parameter sets before the first frame. Output files
// rotate over five names, moving on when the current one has grown past
// 50 MiB; shutdown deletes them all.
//
// The stages, in the order a frame passes them:
//   encodeFrame      capture queue: the frame's time into the time queue,
//                    the frame into the current writer (or a swap first)
//   MovieFileTail    read queue: NAL units out of the growing file
//   FrameAssembler   read queue: units into frames, each paired with the
//                    oldest queued time
//   deliverFrame     the frame callback, with the bit-rate estimate
// Parameter sets come from the probe writer's completion; while a swap
// drains the old file, frames come from the old writer's completion.
//
// Lock order: mutex_ -> probeMutex_, mutex_ -> readMutex_. timesMutex_,
// paramsMutex_ and callbackMutex_ are leaves; no lock of the encoder is held
// while a callback runs.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/dispatch/Queues.h"
#include "platform/foundation/Backends.h"
#include "platform/media/FileReadSource.h"
#include "platform/media/MediaTime.h"
#include "platform/media/PixelBuffer.h"
#include "recording_kit/VideoEncoder/FrameAssembler.h"
#include "recording_kit/VideoEncoder/MovieFileTail.h"
#include "recording_kit/VideoEncoder/VideoEncoder.h"
// Frame callback: the frame's NAL units and its presentation time in seconds
// of the media clock. The result is ignored.
using KVVideoOutputBlock = std::function<int32_t(KVNALUnitList nalUnits, double pts)>;
// Parameter-set callback: the avcC record. The result is ignored.
using KVVideoParamsBlock = std::function<int32_t(const std::vector<uint8_t>& avcC)>;

class KVVideoEncoder : public std::enable_shared_from_this<KVVideoEncoder> {
 public:
  static constexpr int64_t kSwapFileBytes = 0x3200000;  // 50 MiB
  static constexpr int32_t kOutputFileCount = 5;

  static std::shared_ptr<KVVideoEncoder> encoderForHeight(int32_t height, int32_t width, int32_t averageBitRate);
  ~KVVideoEncoder();
  KVVideoEncoder(const KVVideoEncoder&) = delete;
  KVVideoEncoder& operator=(const KVVideoEncoder&) = delete;

  void encodeWithBlock(KVVideoOutputBlock outputBlock, KVVideoParamsBlock paramsBlock);
  // True when the current output writer took the frame.
  bool encodeFrame(const kv::media::PixelBuffer& pixelBuffer, kv::media::MediaTime pts, kv::media::MediaTime duration);
  // Stops reading, finishes the writers, deletes the probe and output files
  // and drops the callbacks. Returns at once; no callback runs after it has returned (one already running when
  // it is called is waited for, unless shutdown is called from inside it).
  void shutdown();

  int32_t bitspersecond() const { return bitspersecond_.load(); }
  std::vector<uint8_t> getConfigData() const;
  std::string makeFilename() const;
  // The probe file's path.
  std::string probeFilename() const;
  bool onParamsCompletion();

  // Reading side, internal: on the read queue (or a swap's completion).
  // The avcC and the units' length width out of a finished movie.
  bool parseParams(const std::string& path);
  // The read source's handler: what the file has gained, into frames.
  void onFileUpdate();
  // Whole units within the next count bytes of the file being read.
  void readAndDeliver(uint64_t count);
  // One unit into frame assembly.
  void onNALU(std::vector<uint8_t> nalu);
  // Delivers the pending frame.
  void onEncodedFrame();
  // Drains the finished old file and moves reading to the current one.
  void swapFiles(const std::string& oldPath);

  // Size past which the current output file is swapped: the value of
  // "recording.swap-file-bytes", kSwapFileBytes unless a test lowers it (0 or
  // less also means kSwapFileBytes).
  static kv::foundation::Backends::Slot<int64_t>& swapFileBytesSlot();
  static int64_t swapFileBytes();

 private:
  friend class KVVideoEncoderTestAccess;

  KVVideoEncoder() = default;
  void initForHeight(int32_t height, int32_t width);
  void probeFinished(const VideoEncoder* probe);
  void startReading(const std::string& path);  // readMutex_ held
  // The swap decision's work, mutex_ held: the next writer takes over and
  // the old file goes to finishOldFile on the read queue.
  void beginSwap();
  // On the read queue, behind any read still running: finishes the old
  // writer, whose completion drains the old file (swapFiles).
  static void finishOldFile(std::weak_ptr<KVVideoEncoder> weak, std::shared_ptr<VideoEncoder> oldWriter,
                            std::unique_ptr<kv::media::FileReadSource> oldSource);
  uint64_t pushTime(double seconds);
  void dropTime(uint64_t seq);
  bool popTime(double& seconds);
  // An assembled frame: the bit-rate estimate, then the frame callback.
  void onAssembledFrame(KVNALUnitList nalUnits, double pts);
  void deliverFrame(KVNALUnitList nalUnits, double pts);
  void deliverParams(const std::vector<uint8_t>& avcC);
  static std::string outputFilename(int32_t number);
  void removeScratchFiles();

  // The encoder's lock: the probe decision, the swap decision with the
  // append, and shutdown.
  std::mutex mutex_;
  std::mutex probeMutex_;
  std::shared_ptr<VideoEncoder> headerWriter_;  // probeMutex_
  std::shared_ptr<VideoEncoder> writer_;        // mutex_

  // Reading side. tail_ is replaced only under readMutex_, and read on the
  // read queue or by a swap's completion, which never run at the same time.
  std::unique_ptr<kv::kit::MovieFileTail> tail_;
  std::shared_ptr<kv::dispatch::SerialQueue> readQueue_;
  std::mutex readMutex_;
  std::atomic<bool> reading_{false};
  std::atomic<bool> swapping_{false};
  std::atomic<int32_t> currentFile_{1};
  int32_t height_ = 0;
  int32_t width_ = 0;
  mutable std::mutex paramsMutex_;
  std::vector<uint8_t> avcC_;  // paramsMutex_
  int32_t lengthSize_ = 4;
  bool needParams_ = false;
  kv::kit::FrameAssembler assembler_{[this](double& seconds) { return popTime(seconds); },
                                     [this](KVNALUnitList units, double pts) {
                                       onAssembledFrame(std::move(units), pts);
                                     }};

  std::mutex timesMutex_;
  std::deque<std::pair<uint64_t, double>> times_;  // (sequence, seconds), oldest first
  uint64_t timeSeq_ = 0;

  std::mutex callbackMutex_;
  std::condition_variable callbackDone_;
  int callbacksRunning_ = 0;
  KVVideoOutputBlock outputBlock_;
  KVVideoParamsBlock paramsBlock_;

  std::atomic<int32_t> bitspersecond_{0};
  double firstpts_ = -1.0;
  int32_t averageBitRate_ = 0;
  std::atomic<bool> stopped_{false};
};
