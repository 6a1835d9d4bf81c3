#include "platform/media/MovieWriter.h"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <thread>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/imgutils.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

#include "platform/dispatch/Queues.h"
#include "platform/foundation/Log.h"
#include "platform/media/AVErrorText.h"

namespace kv::media {

namespace {

std::mutex g_factoryMutex;
std::string g_defaultPreset = MovieWriter::kDefaultPreset;

void runOnOwnThread(MovieWriter::Completion completion) {
  if (!completion) return;
  std::thread([c = std::move(completion)]() mutable {
    kv::dispatch::nameCurrentThread("kv-writer-done");
    c();
  }).detach();
}

// Frame times inside the file: 90 kHz, the usual video clock.
constexpr AVRational kFileTimeBase{1, 90000};
// Frames waiting for the encoder before appends are refused: a span of
// frame time and a sum of picture bytes, whichever is reached first. A
// real-time source keeps going through a busy second (a disk stall, other
// builds on the machine) at the cost of latency; a worker that stays
// behind longer still ends in refusals. 1.5 s is 36 frames at 24 per
// second; 144 MiB holds 48 pictures of 1080p (4:2:0).
constexpr int64_t kMaxQueuedTicks = 135000;  // 1.5 s at 90 kHz
constexpr size_t kMaxQueuedBytes = size_t(144) << 20;

// Marks frames that encode a caller's I420 picture from its own bytes: they
// hold nothing worth keeping for a later append.
const char kWrappedPicture = 0;

void releasePicture(void* opaque, uint8_t*) { delete static_cast<PixelBuffer*>(opaque); }

// A frame over the picture's bytes, holding a reference to them until the
// encoder has taken its copy.
AVFrame* wrapPicture(const PixelBuffer& picture) {
  AVFrame* frame = av_frame_alloc();
  if (!frame) return nullptr;
  auto* held = new PixelBuffer(picture);
  frame->buf[0] = av_buffer_create(const_cast<uint8_t*>(held->data()), held->sizeInBytes(), releasePicture, held,
                                   AV_BUFFER_FLAG_READONLY);
  if (!frame->buf[0]) {
    delete held;
    av_frame_free(&frame);
    return nullptr;
  }
  frame->format = AV_PIX_FMT_YUV420P;
  frame->width = picture.width();
  frame->height = picture.height();
  for (int p = 0; p < 3; ++p) {
    frame->data[p] = const_cast<uint8_t*>(held->plane(p));
    frame->linesize[p] = held->planeStride(p);
  }
  frame->opaque = const_cast<char*>(&kWrappedPicture);
  return frame;
}

// Everything the worker thread touches; shared so that the worker can finish
// a file after the writer object itself has been dropped.
struct Core {
  MovieWriterSettings settings;
  int width = 0;
  int height = 0;

  mutable std::mutex mutex;
  std::condition_variable cv;
  std::atomic<MovieWriterStatus> status{MovieWriterStatus::Unknown};
  std::string error;
  std::deque<AVFrame*> queue;
  bool finishRequested = false;
  bool cancelRequested = false;
  bool trailerStarted = false;
  bool workerDone = false;
  MovieWriter::Completion completion;
  std::thread::id workerId;
  // Encoded frames keep their picture memory for the next append, so steady
  // recording does not allocate (and clear) a picture per frame.
  std::vector<AVFrame*> spareFrames;
  static constexpr size_t kMaxSpareFrames = 4;

  // Worker-side FFmpeg state (set up before the worker starts).
  AVFormatContext* fmt = nullptr;
  AVCodecContext* enc = nullptr;
  AVStream* stream = nullptr;
  AVPacket* packet = nullptr;
  int64_t lastPacketPts = AV_NOPTS_VALUE;
  int64_t defaultDuration = 3750;  // 90 kHz ticks of one frame at 24 fps

  ~Core() { release(); }

  // Under mutex: whether one more picture fits the queue's bounds.
  bool queueHasRoom() const {
    if (queue.empty()) return true;
    const size_t pictureBytes = static_cast<size_t>(width) * static_cast<size_t>(height) * 3 / 2;
    return queue.back()->pts - queue.front()->pts < kMaxQueuedTicks &&
           (queue.size() + 1) * pictureBytes <= kMaxQueuedBytes;
  }

  void fail(const std::string& why) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      if (error.empty()) error = why;
    }
    KV_LOG_ERROR("Movie writer %s: %s", settings.path.c_str(), why.c_str());
    status = MovieWriterStatus::Failed;
  }

  void release() {
    for (AVFrame* f : queue) av_frame_free(&f);
    queue.clear();
    for (AVFrame* f : spareFrames) av_frame_free(&f);
    spareFrames.clear();
    if (packet) av_packet_free(&packet);
    if (enc) avcodec_free_context(&enc);
    if (fmt) {
      if (fmt->pb) avio_closep(&fmt->pb);
      avformat_free_context(fmt);
      fmt = nullptr;
    }
  }

  bool open() {
    if (width < 2 || height < 2) {
      fail("frame size " + std::to_string(settings.width) + "x" + std::to_string(settings.height) + " is too small");
      return false;
    }
    const AVCodec* codec = avcodec_find_encoder_by_name("libx264");
    if (!codec) {
      fail("no libx264 encoder in this FFmpeg");
      return false;
    }
    int rc = avformat_alloc_output_context2(&fmt, nullptr, "mov", settings.path.c_str());
    if (rc < 0 || !fmt) {
      fail("cannot make a mov muxer: " + avErrorText(rc));
      return false;
    }
    enc = avcodec_alloc_context3(codec);
    if (!enc) {
      fail("cannot allocate the encoder");
      return false;
    }
    int fps = settings.expectedFrameRate > 0 ? settings.expectedFrameRate : 24;
    enc->width = width;
    enc->height = height;
    enc->pix_fmt = AV_PIX_FMT_YUV420P;
    enc->time_base = kFileTimeBase;
    enc->framerate = AVRational{fps, 1};
    enc->bit_rate = settings.averageBitRate > 0 ? settings.averageBitRate : 1000000;
    enc->max_b_frames = 0;
    enc->gop_size = fps * 2;  // a key frame every two seconds for viewers who join late
    enc->level = 41;
    enc->profile = FF_PROFILE_H264_MAIN;
    enc->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;  // parameter sets in the avcC only
    // The stream says how its pictures were made (x264 writes it into the
    // SPS's VUI), so players convert them back as they were converted.
    enc->color_primaries = static_cast<AVColorPrimaries>(kScreenPictureColours.primaries);
    enc->color_trc = static_cast<AVColorTransferCharacteristic>(kScreenPictureColours.transfer);
    enc->colorspace = static_cast<AVColorSpace>(kScreenPictureColours.matrix);
    enc->color_range = kScreenPictureColours.fullRange ? AVCOL_RANGE_JPEG : AVCOL_RANGE_MPEG;
    // x264 cuts each frame into one slice per thread (zero latency). Its own
    // choice, 1.5 threads a core, wakes a dozen threads for every frame, and
    // past four those hand-offs cost more CPU than the extra slices save time.
    enc->thread_count = std::clamp(static_cast<int>(std::thread::hardware_concurrency()) / 2, 1, 4);
    defaultDuration = kFileTimeBase.den / fps;

    AVDictionary* opts = nullptr;
    std::string preset = settings.preset.empty() ? MovieWriter::defaultPreset() : settings.preset;
    av_dict_set(&opts, "preset", preset.c_str(), 0);
    av_dict_set(&opts, "tune", "zerolatency", 0);
    av_dict_set(&opts, "profile", "main", 0);
    // x264's threads take their name from the thread that makes them: named
    // so, the encoder's share of the CPU can be told apart (top -H, bench).
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    pthread_setname_np(pthread_self(), "kv-x264");
    rc = avcodec_open2(enc, codec, &opts);
    pthread_setname_np(pthread_self(), name);
    av_dict_free(&opts);
    if (rc < 0) {
      fail("cannot open libx264: " + avErrorText(rc));
      return false;
    }
    stream = avformat_new_stream(fmt, nullptr);
    if (!stream) {
      fail("cannot add the video track");
      return false;
    }
    stream->time_base = kFileTimeBase;
    avcodec_parameters_from_context(stream->codecpar, enc);
    rc = avio_open(&fmt->pb, settings.path.c_str(), AVIO_FLAG_WRITE);
    if (rc < 0) {
      fail("cannot open the file: " + avErrorText(rc));
      return false;
    }
    AVDictionary* muxOpts = nullptr;
    av_dict_set(&muxOpts, "flush_packets", "1", 0);
    rc = avformat_write_header(fmt, &muxOpts);
    av_dict_free(&muxOpts);
    if (rc < 0) {
      fail("cannot write the movie header: " + avErrorText(rc));
      return false;
    }
    avio_flush(fmt->pb);
    packet = av_packet_alloc();
    if (!packet) {
      fail("cannot allocate a packet");
      return false;
    }
    return true;
  }

  // Sends one frame (nullptr drains) and writes every packet that comes out.
  bool encode(AVFrame* frame) {
    int rc = avcodec_send_frame(enc, frame);
    if (rc < 0) {
      fail("encoding failed: " + avErrorText(rc));
      return false;
    }
    for (;;) {
      rc = avcodec_receive_packet(enc, packet);
      if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) return true;
      if (rc < 0) {
        fail("encoding failed: " + avErrorText(rc));
        return false;
      }
      packet->stream_index = stream->index;
      av_packet_rescale_ts(packet, enc->time_base, stream->time_base);
      // The muxer takes a sample's length from the next one; only the last
      // sample keeps this guess, the previous frame interval.
      packet->duration = lastPacketPts == AV_NOPTS_VALUE ? defaultDuration : packet->pts - lastPacketPts;
      if (packet->duration <= 0) packet->duration = defaultDuration;
      lastPacketPts = packet->pts;
      rc = av_write_frame(fmt, packet);
      av_packet_unref(packet);
      if (rc < 0) {
        fail("writing the file failed: " + avErrorText(rc));
        return false;
      }
    }
  }

  bool finishFile() {
    if (!encode(nullptr)) return false;
    int rc = av_write_trailer(fmt);
    if (rc < 0) {
      fail("cannot finish the movie: " + avErrorText(rc));
      return false;
    }
    rc = avio_closep(&fmt->pb);
    if (rc < 0) {
      fail("cannot close the file: " + avErrorText(rc));
      return false;
    }
    return true;
  }

  void workerLoop() {
    kv::dispatch::nameCurrentThread("kv-movie-writer");
    bool finished = false;
    for (;;) {
      std::unique_lock<std::mutex> lock(mutex);
      cv.wait(lock, [&] { return !queue.empty() || finishRequested || cancelRequested; });
      if (cancelRequested) break;
      if (!queue.empty()) {
        AVFrame* frame = queue.front();
        queue.pop_front();
        lock.unlock();
        bool ok = encode(frame);
        lock.lock();
        if (spareFrames.size() < kMaxSpareFrames && frame->opaque != &kWrappedPicture) spareFrames.push_back(frame);
        else av_frame_free(&frame);
        lock.unlock();
        cv.notify_all();
        if (!ok) break;
        continue;
      }
      trailerStarted = true;
      lock.unlock();
      finished = finishFile();
      break;
    }

    MovieWriter::Completion done;
    {
      std::unique_lock<std::mutex> lock(mutex);
      if (finished) {
        status = MovieWriterStatus::Completed;
      } else if (cancelRequested && status != MovieWriterStatus::Failed) {
        status = MovieWriterStatus::Cancelled;
      }
      lock.unlock();
      bool removeFile = status != MovieWriterStatus::Completed;
      release();
      if (removeFile && status == MovieWriterStatus::Cancelled) ::unlink(settings.path.c_str());
      lock.lock();
      workerDone = true;
      done = std::move(completion);
      completion = nullptr;
    }
    cv.notify_all();
    if (done) done();
  }
};

class FfmpegMovieWriter : public MovieWriter {
 public:
  explicit FfmpegMovieWriter(const MovieWriterSettings& settings) : core_(std::make_shared<Core>()) {
    core_->settings = settings;
    core_->width = evenSide(settings.width);
    core_->height = evenSide(settings.height);
  }

  ~FfmpegMovieWriter() override {
    if (sws_) sws_freeContext(sws_);
    if (!worker_.joinable()) return;
    bool finishing;
    {
      std::lock_guard<std::mutex> lock(core_->mutex);
      finishing = core_->finishRequested;
    }
    // A file that is being finished is finished; one that is not is dropped.
    if (!finishing) cancelWriting();
    if (std::this_thread::get_id() == worker_.get_id() || finishing) {
      worker_.detach();
    } else {
      worker_.join();
    }
  }

  MovieWriterStatus status() const override { return core_->status.load(); }
  std::string errorText() const override {
    std::lock_guard<std::mutex> lock(core_->mutex);
    return core_->error;
  }
  const std::string& path() const override { return core_->settings.path; }

  bool startWriting() override {
    if (core_->status != MovieWriterStatus::Unknown) return false;
    if (!core_->open()) {
      core_->release();
      return false;
    }
    core_->status = MovieWriterStatus::Writing;
    worker_ = std::thread([core = core_] { core->workerLoop(); });
    {
      std::lock_guard<std::mutex> lock(core_->mutex);
      core_->workerId = worker_.get_id();
    }
    return true;
  }

  void startSession(MediaTime sourceTime) override {
    std::lock_guard<std::mutex> lock(appendMutex_);
    sessionStartUs_ = sourceTime.microseconds();
    sessionStarted_ = true;
  }

  bool isReadyForMoreMediaData() const override {
    if (core_->status != MovieWriterStatus::Writing) return false;
    std::lock_guard<std::mutex> lock(core_->mutex);
    return !core_->finishRequested && !core_->cancelRequested && core_->queueHasRoom();
  }

  bool appendPixelBuffer(const PixelBuffer& buffer, MediaTime presentationTime) override {
    std::lock_guard<std::mutex> appendLock(appendMutex_);
    if (buffer.empty() || !sessionStarted_ || !isReadyForMoreMediaData()) return false;
    int64_t rel = presentationTime.microseconds() - sessionStartUs_;
    if (rel < 0) return false;
    int64_t pts = av_rescale_q(rel, AVRational{1, 1000000}, kFileTimeBase);
    if (lastPts_ != AV_NOPTS_VALUE && pts <= lastPts_) return false;

    // A picture already in the encoder's format and size is encoded from
    // its own bytes; anything else is converted.
    const bool ready = buffer.format() == PixelFormat::I420 && buffer.width() == core_->width &&
                       buffer.height() == core_->height;
    AVFrame* frame = ready ? wrapPicture(buffer) : convertedFrame(buffer);
    if (!frame) return false;
    frame->pts = pts;

    {
      std::lock_guard<std::mutex> lock(core_->mutex);
      if (core_->finishRequested || core_->cancelRequested || core_->status != MovieWriterStatus::Writing) {
        av_frame_free(&frame);
        return false;
      }
      core_->queue.push_back(frame);
    }
    core_->cv.notify_all();
    lastPts_ = pts;
    return true;
  }

  // A spare or new frame of the writer's size with the buffer converted in.
  AVFrame* convertedFrame(const PixelBuffer& buffer) {
    AVFrame* frame = nullptr;
    {
      std::lock_guard<std::mutex> lock(core_->mutex);
      if (!core_->spareFrames.empty()) {
        frame = core_->spareFrames.back();
        core_->spareFrames.pop_back();
      }
    }
    // A spare frame still shared with the encoder gets its own copy here.
    if (frame && av_frame_make_writable(frame) < 0) av_frame_free(&frame);
    if (!frame) {
      frame = av_frame_alloc();
      if (!frame) return nullptr;
      frame->format = AV_PIX_FMT_YUV420P;
      frame->width = core_->width;
      frame->height = core_->height;
      if (av_frame_get_buffer(frame, 0) < 0) {
        av_frame_free(&frame);
        return nullptr;
      }
    }
    const bool picture = buffer.format() == PixelFormat::I420;
    sws_ = sws_getCachedContext(sws_, buffer.width(), buffer.height(), picture ? AV_PIX_FMT_YUV420P : AV_PIX_FMT_BGRA,
                                core_->width, core_->height, AV_PIX_FMT_YUV420P, SWS_BILINEAR, nullptr, nullptr,
                                nullptr);
    if (!sws_) {
      av_frame_free(&frame);
      return nullptr;
    }
    if (!picture) {
      // BGRA pixels take the matrix and range the stream declares, whatever
      // swscale's default may become. (Only the rare BGRA append pays this.)
      static_assert(kScreenPictureColours.matrix == 6 && !kScreenPictureColours.fullRange);
      const int* bt601 = sws_getCoefficients(SWS_CS_ITU601);
      sws_setColorspaceDetails(sws_, bt601, 1, bt601, 0, 0, 1 << 16, 1 << 16);
    }
    const uint8_t* src[4] = {buffer.plane(0), picture ? buffer.plane(1) : nullptr, picture ? buffer.plane(2) : nullptr,
                             nullptr};
    int srcStride[4] = {buffer.planeStride(0), picture ? buffer.planeStride(1) : 0, picture ? buffer.planeStride(2) : 0,
                        0};
    sws_scale(sws_, src, srcStride, 0, buffer.height(), frame->data, frame->linesize);
    return frame;
  }

  void finishWriting(Completion completion) override {
    std::unique_lock<std::mutex> lock(core_->mutex);
    if (!worker_.joinable() || core_->workerDone || core_->finishRequested) {
      // Never started, already ended, or asked twice: nothing more to write.
      if (core_->status == MovieWriterStatus::Unknown) core_->status = MovieWriterStatus::Cancelled;
      lock.unlock();
      runOnOwnThread(std::move(completion));
      return;
    }
    core_->finishRequested = true;
    core_->completion = std::move(completion);
    lock.unlock();
    core_->cv.notify_all();
  }

  void cancelWriting() override {
    std::unique_lock<std::mutex> lock(core_->mutex);
    if (core_->status != MovieWriterStatus::Writing || core_->workerDone || core_->trailerStarted) return;
    core_->cancelRequested = true;
    core_->cv.notify_all();
    if (std::this_thread::get_id() == core_->workerId) return;
    core_->cv.wait(lock, [&] { return core_->workerDone; });
  }

 private:
  std::shared_ptr<Core> core_;
  std::thread worker_;
  std::mutex appendMutex_;
  SwsContext* sws_ = nullptr;
  bool sessionStarted_ = false;
  int64_t sessionStartUs_ = 0;
  int64_t lastPts_ = AV_NOPTS_VALUE;

 public:
  FfmpegMovieWriter(const FfmpegMovieWriter&) = delete;
  FfmpegMovieWriter& operator=(const FfmpegMovieWriter&) = delete;
};

}  // namespace

const char* movieWriterStatusName(MovieWriterStatus status) {
  switch (status) {
    case MovieWriterStatus::Unknown: return "unknown";
    case MovieWriterStatus::Writing: return "writing";
    case MovieWriterStatus::Completed: return "completed";
    case MovieWriterStatus::Failed: return "failed";
    case MovieWriterStatus::Cancelled: return "cancelled";
  }
  return "?";
}

std::string MovieWriter::defaultPreset() {
  std::lock_guard<std::mutex> lock(g_factoryMutex);
  return g_defaultPreset;
}

void MovieWriter::setDefaultPreset(const std::string& preset) {
  std::lock_guard<std::mutex> lock(g_factoryMutex);
  g_defaultPreset = preset.empty() ? kDefaultPreset : preset;
}

std::unique_ptr<MovieWriter> MovieWriter::create(const MovieWriterSettings& settings) {
  if (Factory factory = factorySlot().get()) return factory(settings);
  return createReal(settings);
}

std::unique_ptr<MovieWriter> MovieWriter::createReal(const MovieWriterSettings& settings) {
  return std::make_unique<FfmpegMovieWriter>(settings);
}

foundation::Backends::Slot<MovieWriter::Factory>& MovieWriter::factorySlot() {
  // Never destroyed: threads still running at exit may read it.
  static auto* slot = new foundation::Backends::Slot<Factory>("media.movie-writer", nullptr);
  return *slot;
}

}  // namespace kv::media
