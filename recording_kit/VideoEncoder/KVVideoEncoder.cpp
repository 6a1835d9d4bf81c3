/*
 * Turns pixel buffers into H.264 frames by writing them through MP4 file writers and reading the
 * encoded units back out of the growing file. The first frame after encodeWithBlock also goes to a
 * probe writer. When the probe finishes, its file gives the avcC record, which is parsed and
 * handed to the params callback before the current output file is followed on a serial read queue.
 * Units read back go to the frame assembler, and the output callback receives whole frames;
 * encodeFrame queues one time per accepted frame in times_, and popTime takes them oldest first.
 * When the followed file grows past swapFileBytes(), writing moves on to the next of
 * kOutputFileCount numbered files, and the old file is finished, drained and unlinked before the
 * new one is read.
 */
#include "recording_kit/VideoEncoder/KVVideoEncoder.h"

#include <unistd.h>

#include <climits>
#include <cstdio>

#include "platform/foundation/Log.h"
#include "platform/media/ScratchDir.h"
#include "recording_kit/KVLog.h"
#include "recording_kit/VideoEncoder/MP4Atom.h"

namespace {

// Set while a callback of this thread is running, so that a shutdown called
// from inside it does not wait for itself.
thread_local int t_callbackDepth = 0;

}  // namespace

kv::foundation::Backends::Slot<int64_t>& KVVideoEncoder::swapFileBytesSlot() {
  // Never destroyed: threads still running at exit may read it.
  static auto* slot = new kv::foundation::Backends::Slot<int64_t>("recording.swap-file-bytes", kSwapFileBytes);
  return *slot;
}

int64_t KVVideoEncoder::swapFileBytes() {
  int64_t bytes = swapFileBytesSlot().get();
  // A slot value of 0 or below falls back to kSwapFileBytes.
  return bytes > 0 ? bytes : kSwapFileBytes;
}

std::shared_ptr<KVVideoEncoder> KVVideoEncoder::encoderForHeight(int32_t height, int32_t width,
                                                                 int32_t averageBitRate) {
  // It must live in a shared_ptr, because encodeFrame, beginSwap and startReading take
  // weak_from_this.
  std::shared_ptr<KVVideoEncoder> encoder(new KVVideoEncoder());
  encoder->averageBitRate_ = averageBitRate;
  encoder->initForHeight(height, width);
  return encoder;
}

void KVVideoEncoder::initForHeight(int32_t height, int32_t width) {
  height_ = height;
  width_ = width;
  // The probe writes kova_parser.mp4 and the output writer starts at file 1, both with the same
  // size and bit rate.
  headerWriter_ = VideoEncoder::encoderForPath(probeFilename(), height_, width_, averageBitRate_);
  times_.clear();
  currentFile_ = 1;
  writer_ = VideoEncoder::encoderForPath(makeFilename(), height_, width_, averageBitRate_);
}

KVVideoEncoder::~KVVideoEncoder() {
  // Set first so that callbacks already under way see the encoder as stopped; tail_ is dropped
  // under readMutex_, the lock that encodeFrame and swapFiles take around it.
  stopped_ = true;
  {
    std::lock_guard<std::mutex> lock(readMutex_);
    tail_.reset();
  }
  KVLOG_INFO(KOVA_TAG_OBJC, "Dealloc!");
}

std::string KVVideoEncoder::probeFilename() const { return (kv::media::scratchDir() / "kova_parser.mp4").string(); }

std::string KVVideoEncoder::makeFilename() const { return outputFilename(currentFile_.load()); }

std::string KVVideoEncoder::outputFilename(int32_t number) {
  char name[64];
  snprintf(name, sizeof name, "kova_cap_%d.mp4", number);
  return (kv::media::scratchDir() / name).string();
}

std::vector<uint8_t> KVVideoEncoder::getConfigData() const {
  std::lock_guard<std::mutex> lock(paramsMutex_);
  return avcC_;
}

void KVVideoEncoder::encodeWithBlock(KVVideoOutputBlock outputBlock, KVVideoParamsBlock paramsBlock) {
  {
    std::lock_guard<std::mutex> lock(callbackMutex_);
    outputBlock_ = std::move(outputBlock);
    paramsBlock_ = std::move(paramsBlock);
  }
  // The next frame goes to the probe again, any half-assembled frame is dropped, and the bit-rate
  // estimate restarts from the next frame's time.
  std::lock_guard<std::mutex> lock(mutex_);
  needParams_ = true;
  assembler_.reset();
  firstpts_ = -1.0;
  bitspersecond_ = 0;
}

bool KVVideoEncoder::encodeFrame(const kv::media::PixelBuffer& pixelBuffer, kv::media::MediaTime pts,
                                 kv::media::MediaTime duration) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopped_) return false;
    // Only one frame per encodeWithBlock goes to the probe; the same frame then goes on to the
    // writer below as well.
    if (needParams_) {
      needParams_ = false;
      std::shared_ptr<VideoEncoder> probe;
      {
        std::lock_guard<std::mutex> probeLock(probeMutex_);
        probe = headerWriter_;
      }
      if (probe && probe->encodeFrame(pixelBuffer, pts, duration)) {
        KVLOG_DEBUG(KOVA_TAG_OBJC, "PARAMS encodeFrame return");
        // The completion may come after shutdown or after this encoder is
        // gone: it holds only a weak reference.
        std::weak_ptr<KVVideoEncoder> weak = weak_from_this();
        // Kept only as an identity for probeFinished to compare with headerWriter_.
        const VideoEncoder* probeId = probe.get();
        probe->finishWithCompletionHandler([weak, probeId] {
          if (auto self = weak.lock()) self->probeFinished(probeId);
        });
      } else {
        KVLOG_ERROR(KOVA_TAG_OBJC, "encodeFrame failed!");
        if (probe) probe->cancelWriting();
        std::lock_guard<std::mutex> probeLock(probeMutex_);
        headerWriter_.reset();
        return false;
      }
    }
  }

  // Queued before the writer sees the frame: the read side may find the
  // frame in the file before encodeFrame returns.
  uint64_t seq = pushTime(pts.seconds());

  bool accepted = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!stopped_ && writer_) {
      // Only one swap runs at a time, and only once reading has started; size is what the tail has
      // seen of the current file.
      if (!swapping_ && reading_) {
        int64_t size = 0;
        {
          std::lock_guard<std::mutex> readLock(readMutex_);
          if (tail_) size = tail_->size();
        }
        if (size > swapFileBytes()) beginSwap();
      }
      accepted = writer_->encodeFrame(pixelBuffer, pts, duration);
    }
  }
  // A refused frame never reaches the file: its time must not wait for it,
  // or every later frame would carry an earlier frame's time.
  if (!accepted) dropTime(seq);
  return accepted;
}

void KVVideoEncoder::beginSwap() {
  swapping_ = true;
  std::shared_ptr<VideoEncoder> oldWriter = writer_;
  int32_t next = currentFile_ + 1;
  // Example: after file kOutputFileCount comes file 1 again.
  if (next > kOutputFileCount) next = 1;
  currentFile_ = next;
  KV_LOG_INFO("Swap to file %d", next);
  // The caller, encodeFrame, still holds mutex_ and writes its frame after this returns, so the
  // frame that set off the swap goes into the new file.
  writer_ = VideoEncoder::encoderForPath(makeFilename(), height_, width_, averageBitRate_);
  std::unique_ptr<kv::media::FileReadSource> oldSource;
  {
    std::lock_guard<std::mutex> readLock(readMutex_);
    // The tail stops following but stays in tail_: swapFiles later drains the rest of the old file
    // from it.
    if (tail_) oldSource = tail_->stopFollowing();
  }
  std::weak_ptr<KVVideoEncoder> weak = weak_from_this();
  // std::function needs a copyable task: the source rides in a shared holder.
  auto source = std::make_shared<std::unique_ptr<kv::media::FileReadSource>>(std::move(oldSource));
  // Runs on the serial read queue, after any file-update tasks already queued there.
  readQueue_->async([weak, oldWriter, source]() mutable { finishOldFile(weak, oldWriter, std::move(*source)); });
}

void KVVideoEncoder::finishOldFile(std::weak_ptr<KVVideoEncoder> weak, std::shared_ptr<VideoEncoder> oldWriter,
                                   std::unique_ptr<kv::media::FileReadSource> oldSource) {
  oldSource.reset();
  std::string oldPath = oldWriter->path();
  auto self = weak.lock();
  // With the encoder gone or stopped nothing will read the old file: its writer is cancelled and
  // the file deleted.
  if (!self || self->stopped_) {
    oldWriter->cancelWriting();
    ::unlink(oldPath.c_str());
    if (self) self->swapping_ = false;
    return;
  }
  // No strong reference is held while the writer finishes; the completion locks the weak one
  // again.
  self.reset();
  VideoEncoder* raw = oldWriter.get();
  // oldWriter is captured so the writer lives until its own completion runs, where it is released
  // first.
  raw->finishWithCompletionHandler([weak, oldWriter, oldPath]() mutable {
    oldWriter.reset();
    if (auto self = weak.lock()) {
      self->swapFiles(oldPath);
    } else {
      ::unlink(oldPath.c_str());
    }
  });
}

void KVVideoEncoder::probeFinished(const VideoEncoder* probe) {
  if (!stopped_) {
    if (onParamsCompletion()) {
      KVLOG_DEBUG(KOVA_TAG_OBJC, "Parse params successfully!");
    } else if (!stopped_) {
      KVLOG_ERROR(KOVA_TAG_OBJC, "Parse params failed!");
    }
  }
  std::shared_ptr<VideoEncoder> dropped;
  {
    std::lock_guard<std::mutex> lock(probeMutex_);
    // Dropped only if headerWriter_ is still this probe; moving it into a local lets it be
    // destroyed after probeMutex_ is released.
    if (headerWriter_.get() == probe) dropped = std::move(headerWriter_);
  }
}

bool KVVideoEncoder::onParamsCompletion() {
  // The params callback gets the avcC before any frame, because reading of the output file starts
  // only after it.
  if (!parseParams(probeFilename())) return false;
  deliverParams(getConfigData());
  std::lock_guard<std::mutex> readLock(readMutex_);
  // Checked under readMutex_, which shutdown holds while it stops the tail, so reading is not
  // started after shutdown.
  if (stopped_) return false;
  swapping_ = false;
  startReading(makeFilename());
  return true;
}

void KVVideoEncoder::startReading(const std::string& path) {
  tail_ = kv::kit::MovieFileTail::open(path);
  // Without a tail reading_ stays false, so encodeFrame never starts a swap.
  if (!tail_) {
    KVLOG_ERROR(KOVA_TAG_OBJC, "Cannot open %s for reading", path.c_str());
    reading_ = false;
    return;
  }
  // The prefix size from the avcC tells the tail how many length bytes come before each unit in
  // the file.
  tail_->setLengthSize(lengthSize_);
  // Made once and kept for every later file, so reads and swaps all run in one order.
  if (!readQueue_) readQueue_ = std::make_shared<kv::dispatch::SerialQueue>("kv-encoder-read");
  std::weak_ptr<KVVideoEncoder> weak = weak_from_this();
  tail_->follow(readQueue_, [weak] {
    if (auto self = weak.lock()) self->onFileUpdate();
  });
  reading_ = true;
}

void KVVideoEncoder::shutdown() {
  std::shared_ptr<VideoEncoder> probe;
  std::shared_ptr<VideoEncoder> writer;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The exchange makes a second shutdown return at once.
    if (stopped_.exchange(true)) return;
    // Stop reading: what is still in the file and a pending frame stay undelivered.
    std::unique_ptr<kv::media::FileReadSource> source;
    {
      std::lock_guard<std::mutex> readLock(readMutex_);
      if (tail_) source = tail_->stopFollowing();
      reading_ = false;
    }
    source.reset();
    {
      std::lock_guard<std::mutex> probeLock(probeMutex_);
      probe = std::move(headerWriter_);
    }
    writer = std::move(writer_);
  }
  // A probe that never got its frame has no completion to wait for; one that
  // is finishing completes on its own and finds the encoder stopped.
  if (probe) probe->cancelWriting();
  probe.reset();
  if (writer) {
    VideoEncoder* raw = writer.get();
    // Only its completion holds the writer, so shutdown does not wait for the finish.
    raw->finishWithCompletionHandler([writer]() mutable { writer.reset(); });
  }
  removeScratchFiles();

  std::unique_lock<std::mutex> lock(callbackMutex_);
  // Waits for callbacks in flight, except when shutdown is called from inside one on this thread,
  // where the wait could never end.
  if (t_callbackDepth == 0) callbackDone_.wait(lock, [&] { return callbacksRunning_ == 0; });
  outputBlock_ = nullptr;
  paramsBlock_ = nullptr;
}

void KVVideoEncoder::removeScratchFiles() {
  // The files hold the screen: nothing of it stays on disk once the
  // recording is over. Writers still finishing (and a swap's old file still
  // draining) keep writing to their open descriptors; nothing makes a file at
  // these paths once stopped_ is set, so a later encoder's files are safe.
  ::unlink(probeFilename().c_str());
  for (int32_t n = 1; n <= kOutputFileCount; ++n) ::unlink(outputFilename(n).c_str());
}

uint64_t KVVideoEncoder::pushTime(double seconds) {
  std::lock_guard<std::mutex> lock(timesMutex_);
  // Sequence numbers start at 1 and only grow, so dropTime finds exactly the entry of a refused
  // frame.
  uint64_t seq = ++timeSeq_;
  times_.emplace_back(seq, seconds);
  return seq;
}

void KVVideoEncoder::dropTime(uint64_t seq) {
  std::lock_guard<std::mutex> lock(timesMutex_);
  // Searched from the back, since the refused frame's time was just pushed; an unknown seq changes
  // nothing.
  for (auto it = times_.rbegin(); it != times_.rend(); ++it) {
    if (it->first == seq) {
      // std::next(it).base() is the forward iterator to the element that it refers to.
      times_.erase(std::next(it).base());
      return;
    }
  }
}

bool KVVideoEncoder::popTime(double& seconds) {
  std::lock_guard<std::mutex> lock(timesMutex_);
  if (times_.empty()) return false;
  seconds = times_.front().second;
  times_.pop_front();
  return true;
}

bool KVVideoEncoder::parseParams(const std::string& path) {
  auto file = kv::media::FileHandle::openForReading(path);
  if (!file) return false;
  // The whole file is treated as one atom so that moov can be found among its children.
  auto root = MP4Atom::atomAt(0, file->size(), MP4Atom::fourcc("file"), file);
  auto moov = root->childOfType(MP4Atom::fourcc("moov"), 0);
  if (!moov) return false;

  std::shared_ptr<MP4Atom> trak;
  moov->setChildOffset(0);
  while (auto child = moov->nextChild()) {
    if (child->type() != MP4Atom::fourcc("trak")) continue;
    auto tkhd = child->childOfType(MP4Atom::fourcc("tkhd"), 0);
    if (!tkhd) continue;
    std::vector<uint8_t> versionAndFlags = tkhd->readAt(0, 4);
    // Bit 0 of tkhd's flags, in the byte after version and two flag bytes, marks the track
    // enabled; the first such track is used.
    if (versionAndFlags.size() == 4 && (versionAndFlags[3] & 1)) {  // track enabled
      trak = child;
      break;
    }
  }
  if (!trak) return false;

  std::shared_ptr<MP4Atom> box = trak;
  for (const char* type : {"mdia", "minf", "stbl", "stsd"}) {
    char code[5] = {type[0], type[1], type[2], type[3], 0};
    box = box->childOfType(MP4Atom::fourcc(code), 0);
    if (!box) return false;
  }
  auto avc1 = box->childOfType(MP4Atom::fourcc("avc1"), 8);  // after version, flags and entry count
  if (!avc1) return false;
  auto avcC = avc1->childOfType(MP4Atom::fourcc("avcC"), 78);  // after the visual sample entry's fields
  if (!avcC) return false;
  // At least 7 bytes, so body[4] below exists.
  if (avcC->length() < 7 || avcC->length() > INT32_MAX) return false;
  std::vector<uint8_t> body = avcC->readAt(0, static_cast<int32_t>(avcC->length()));
  // A short read is refused rather than keeping half a record.
  if (static_cast<int64_t>(body.size()) != avcC->length()) return false;
  {
    std::lock_guard<std::mutex> lock(paramsMutex_);
    avcC_ = body;
  }
  // Example: body[4] = 0xFF gives a 4-byte length prefix.
  lengthSize_ = (body[4] & 3) + 1;
  return true;
}

void KVVideoEncoder::onFileUpdate() {
  // Once stopped, no further unit reaches the assembler.
  if (stopped_ || !tail_) return;
  tail_->readAvailable([this](std::vector<uint8_t> unit) { onNALU(std::move(unit)); });
}

void KVVideoEncoder::readAndDeliver(uint64_t count) {
  if (!tail_) return;
  tail_->readUnits(count, [this](std::vector<uint8_t> unit) { onNALU(std::move(unit)); });
}

void KVVideoEncoder::onNALU(std::vector<uint8_t> nalu) { assembler_.push(std::move(nalu)); }

void KVVideoEncoder::onEncodedFrame() { assembler_.flush(); }

void KVVideoEncoder::onAssembledFrame(KVNALUnitList nalUnits, double pts) {
  // The first frame's time anchors the estimate: only frames less than a second after it add their
  // bits. Example: 30 frames of 10,000 bytes give 2,400,000.
  if (firstpts_ < 0) firstpts_ = pts;
  if (pts - firstpts_ < 1.0) {
    uint32_t bytes = 0;
    for (const auto& n : nalUnits) bytes += static_cast<uint32_t>(n.size());
    // 32-bit arithmetic as the estimate has always had; wrapping, not undefined.
    bitspersecond_ = static_cast<int32_t>(static_cast<uint32_t>(bitspersecond_.load()) + 8u * bytes);
  }
  deliverFrame(std::move(nalUnits), pts);
}

void KVVideoEncoder::swapFiles(const std::string& oldPath) {
  // What the old writer wrote after stopFollowing is read here, before the file is closed, so its
  // units reach the assembler before any unit of the next file.
  if (!stopped_ && tail_) tail_->drainToEnd([this](std::vector<uint8_t> unit) { onNALU(std::move(unit)); });

  std::lock_guard<std::mutex> readLock(readMutex_);
  if (tail_) tail_->close();
  tail_.reset();
  ::unlink(oldPath.c_str());
  // After shutdown the next file is not opened.
  if (stopped_) {
    swapping_ = false;
    return;
  }
  // currentFile_ already names the file that beginSwap gave the new writer.
  startReading(makeFilename());
  swapping_ = false;
}

void KVVideoEncoder::deliverFrame(KVNALUnitList nalUnits, double pts) {
  KVVideoOutputBlock block;
  {
    std::lock_guard<std::mutex> lock(callbackMutex_);
    // Checked and counted under callbackMutex_, the lock shutdown waits on, so a callback that
    // starts is always seen by the wait.
    if (stopped_ || !outputBlock_) return;
    block = outputBlock_;
    ++callbacksRunning_;
  }
  ++t_callbackDepth;
  // Called outside the lock, so the block may call into the encoder, even shutdown.
  block(std::move(nalUnits), pts);
  --t_callbackDepth;
  std::lock_guard<std::mutex> lock(callbackMutex_);
  --callbacksRunning_;
  // Wakes shutdown, which waits for callbacksRunning_ to reach 0.
  callbackDone_.notify_all();
}

void KVVideoEncoder::deliverParams(const std::vector<uint8_t>& avcC) {
  KVVideoParamsBlock block;
  {
    std::lock_guard<std::mutex> lock(callbackMutex_);
    // Counted the same way as in deliverFrame, so shutdown also waits for a params callback in
    // flight.
    if (stopped_ || !paramsBlock_) return;
    block = paramsBlock_;
    ++callbacksRunning_;
  }
  ++t_callbackDepth;
  block(avcC);
  --t_callbackDepth;
  std::lock_guard<std::mutex> lock(callbackMutex_);
  --callbacksRunning_;
  callbackDone_.notify_all();
}
