// A deterministic movie writer for tests: it writes tiny QuickTime-shaped
// files the way the real writer grows them (ftyp, wide, mdat with size 0,
// samples appended at once, moov with an avcC when finished), with hand-made
// NAL units instead of encoded pictures. Each frame's slices carry the
// frame's presentation time (microseconds, big-endian, 8 bytes) right after
// their first byte of slice header, so a test can tell frames apart.
//
// FakeMovieWriters installs the fake factory while it lives and lets a test
// refuse appends, report not-ready, fail the writer, and hold completions.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/media/MovieWriter.h"

namespace kv::media {

namespace fakemp4 {
using Bytes = std::vector<uint8_t>;
void put32(Bytes& out, uint32_t v);
void put64(Bytes& out, uint64_t v);
uint32_t fourcc(const char* code);
// A box with a 32-bit size: size, type, body.
Bytes box(const char* type, const Bytes& body);
Bytes concat(std::initializer_list<Bytes> parts);
// The avcC record the fake writes: profile 77 (Main), level 41, 4-byte lengths.
Bytes fakeAvcC();
// A moov with one trak per avcC (tkhd flags as given), as the real writer
// lays it out down to the avcC.
Bytes movieBox(const std::vector<std::pair<uint32_t, Bytes>>& tracks);
// A slice NAL unit: header byte, then first_mb_in_slice as ue(v), then the
// payload bytes.
Bytes slice(uint8_t header, uint32_t firstMb, const Bytes& payload);
}  // namespace fakemp4

// Which append of which writer an injection applies to: the writer's path
// and the 0-based index of the append within that writer.
using FakeWriterPredicate = std::function<bool(const std::string& path, int appendIndex)>;

class FakeMovieWriters {
 public:
  struct State;

  FakeMovieWriters();
  ~FakeMovieWriters();  // restores the previous factory; releases held completions
  FakeMovieWriters(const FakeMovieWriters&) = delete;
  FakeMovieWriters& operator=(const FakeMovieWriters&) = delete;

  // The append is refused (answers false); the writer stays writing.
  void refuseWhen(FakeWriterPredicate predicate);
  // isReadyForMoreMediaData answers false for that append.
  void notReadyWhen(FakeWriterPredicate predicate);
  // The writer fails at that append (status failed, error text set).
  void failWhen(FakeWriterPredicate predicate);
  // startWriting fails for writers whose path matches.
  void failStartFor(std::function<bool(const std::string& path)> predicate);
  // Filler bytes added to every slice (to make files grow quickly).
  void setPayloadBytes(size_t bytes);
  // Replaces the NAL units of a frame (0-based index within its writer).
  void setFrameUnits(std::function<std::vector<fakemp4::Bytes>(int index, int64_t ptsUs)> units);

  // While held, completions wait on their threads until released.
  void holdCompletions(bool hold);
  void releaseCompletions();
  // Completions that have run so far.
  int completionsRun() const;

  // "create <path>", "start <path>", "append <path> <ptsUs>", "refuse <path>",
  // "finish <path>", "cancel <path>" in the order they happened.
  std::vector<std::string> events() const;
  bool hasEvent(const std::string& event) const;
  int countEvents(const std::string& prefix) const;

  std::shared_ptr<State> state() const { return state_; }

 private:
  std::shared_ptr<State> state_;
  std::unique_ptr<foundation::Backends::Override<MovieWriter::Factory>> scope_;
};

}  // namespace kv::media
