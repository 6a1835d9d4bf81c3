// The movie writer: BGRA pixel buffers or I420 pictures in, an H.264 QuickTime movie file out.
//
// The real writer encodes with libx264 (profile main, level 4.1, no B-frames,
// zero latency, average bit rate) and writes FFmpeg's "mov" container with
// every packet flushed to the file as soon as it is encoded and no
// fragmenting, so a reader can follow the file while it grows:
//   ftyp, wide, mdat (size field 0 until the end), then moov (with the avcC)
//   only when the file is finished.
// Parameter sets live only in the avcC; samples are 4-byte length-prefixed
// NAL units. Odd frame sides are rounded down to even.
//
// Statuses follow the platform writer this stands in for: unknown until
// startWriting, writing, then completed, failed or cancelled. Appends are
// encoded on a worker thread of the writer; isReadyForMoreMediaData turns
// false while that worker is more than 1.5 s of frames (or 144 MiB of
// pictures) behind, and an append then is refused.
//
// Tests put a factory of fakes in factorySlot() (FakeMovieWriters).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/foundation/Backends.h"
#include "platform/media/MediaTime.h"
#include "platform/media/PixelBuffer.h"

namespace kv::media {

enum class MovieWriterStatus : int { Unknown = 0, Writing = 1, Completed = 2, Failed = 3, Cancelled = 4 };

const char* movieWriterStatusName(MovieWriterStatus status);

struct MovieWriterSettings {
  std::string path;
  int width = 0;
  int height = 0;
  int averageBitRate = 1000000;  // bits per second
  // x264 preset; empty takes MovieWriter::defaultPreset().
  std::string preset;
  // Frame rate the rate control plans for (frame times themselves are free).
  int expectedFrameRate = 24;
};

class MovieWriter {
 public:
  using Completion = std::function<void()>;
  using Factory = std::function<std::unique_ptr<MovieWriter>(const MovieWriterSettings&)>;

  // "superfast": on two cores this writer encodes 1080p at about 75-80
  // frames per second (veryfast: 30-60, depending on the load), so 24 frames
  // per second stay real time with room for capture, audio and the muxer.
  static constexpr const char* kDefaultPreset = "superfast";
  static std::string defaultPreset();
  // Changes the preset of writers created afterwards (empty restores the default).
  static void setDefaultPreset(const std::string& preset);

  // A writer from the factory in factorySlot() (the libx264 writer while it
  // holds an empty one).
  static std::unique_ptr<MovieWriter> create(const MovieWriterSettings& settings);
  // The libx264 + "mov" writer, whatever factory is installed.
  static std::unique_ptr<MovieWriter> createReal(const MovieWriterSettings& settings);
  // "media.movie-writer": empty (the real writer) unless a test overrides it.
  static foundation::Backends::Slot<Factory>& factorySlot();

  virtual ~MovieWriter() = default;

  virtual MovieWriterStatus status() const = 0;
  // Why the writer failed; empty otherwise.
  virtual std::string errorText() const = 0;
  virtual const std::string& path() const = 0;
  // Opens the file and writes its header. False (status failed) when the
  // encoder or the file cannot be opened.
  virtual bool startWriting() = 0;
  // Frame times are relative to this time in the file.
  virtual void startSession(MediaTime sourceTime) = 0;
  virtual bool isReadyForMoreMediaData() const = 0;
  // Takes the frame at the time; false when not writing, not ready, or the
  // time is not after the previous frame's. BGRA pixels (and pictures of
  // another size) are converted at once; an I420 picture of the writer's
  // size is encoded from its own bytes, which must not change afterwards.
  virtual bool appendPixelBuffer(const PixelBuffer& buffer, MediaTime presentationTime) = 0;
  // Encodes what is queued, writes the moov and closes the file. The
  // completion runs exactly once, on a thread of the writer's own, after the
  // writer has reached completed, failed or cancelled (a finish of a writer
  // that never started, or a cancel during the finish, still completes).
  virtual void finishWriting(Completion completion) = 0;
  // Stops writing and removes the file. Does nothing once the writer has
  // completed or failed, or when it never started.
  virtual void cancelWriting() = 0;
};

// Sides the real writer encodes for a requested size: rounded down to even.
inline int evenSide(int side) { return side > 0 ? side & ~1 : 0; }

}  // namespace kv::media
