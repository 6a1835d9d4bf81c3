/*
 * Builds QuickTime-shaped test files by hand and serves them through a fake MovieWriter that the
 * FakeMovieWriters scope installs as the factory. Every writer created while the scope lives
 * shares one State, which holds the test's injection predicates, the frame-unit generator, the
 * completion hold and an event log. A writer goes from Unknown through startWriting (ftyp, wide
 * and an mdat header of size 0) and appends (length-prefixed NAL units) to finishWriting, which
 * patches the mdat size and appends a moov. Completions run on detached threads that wait on
 * State's condition variable while held.
 */
#include "platform/testing/FakeMovieWriter.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "platform/dispatch/Queues.h"

namespace kv::media {

namespace fakemp4 {

// Writes v big-endian, most significant byte first: put32(out, 0x10) appends 00 00 00 10.
void put32(Bytes& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(v >> shift));
}

// The high 32 bits go first, so the whole 64-bit value ends up big-endian.
void put64(Bytes& out, uint64_t v) {
  put32(out, static_cast<uint32_t>(v >> 32));
  put32(out, static_cast<uint32_t>(v));
}

// Each character is cast to uint8_t before shifting, so a char with the high bit set does not
// sign-extend into the upper bytes.
uint32_t fourcc(const char* code) {
  return (uint32_t(uint8_t(code[0])) << 24) | (uint32_t(uint8_t(code[1])) << 16) | (uint32_t(uint8_t(code[2])) << 8) |
         uint32_t(uint8_t(code[3]));
}

// The size field counts its own 8-byte header: an empty body gives size 8, a 12-byte body gives
// 20.
Bytes box(const char* type, const Bytes& body) {
  Bytes out;
  put32(out, static_cast<uint32_t>(body.size() + 8));
  put32(out, fourcc(type));
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Each parameter set follows a two-byte big-endian length, so the 10-byte SPS is preceded by 00 0A
// and the 4-byte PPS by 00 04.
Bytes fakeAvcC() {
  // SPS and PPS of a Main-profile, level 4.1 stream (shape only).
  const Bytes sps = {0x67, 0x4D, 0x40, 0x29, 0x95, 0xA0, 0x14, 0x01, 0x6E, 0x40};
  const Bytes pps = {0x68, 0xEE, 0x3C, 0x80};
  Bytes r = {0x01, 0x4D, 0x40, 0x29, 0xFF, 0xE1};
  r.push_back(static_cast<uint8_t>(sps.size() >> 8));
  r.push_back(static_cast<uint8_t>(sps.size()));
  r.insert(r.end(), sps.begin(), sps.end());
  r.push_back(0x01);
  r.push_back(static_cast<uint8_t>(pps.size() >> 8));
  r.push_back(static_cast<uint8_t>(pps.size()));
  r.insert(r.end(), pps.begin(), pps.end());
  return r;
}

// After an all-zero 100-byte mvhd, each entry becomes one trak: tkhd, then mdia with mdhd, hdlr
// and minf, whose stbl holds one avc1 sample entry carrying the given avcC, plus an all-zero stts.
Bytes movieBox(const std::vector<std::pair<uint32_t, Bytes>>& tracks) {
  Bytes mvhd(100, 0);
  Bytes moovBody = box("mvhd", mvhd);
  for (const auto& [flags, avcC] : tracks) {
    Bytes tkhd;
    // Masking to 24 bits keeps a high flag bit from landing in the version byte.
    put32(tkhd, flags & 0xFFFFFF);  // version 0 and the flags
    // Padded with zeros to 84 bytes; only the first four, version and flags, are set.
    tkhd.resize(84, 0);
    Bytes avc1(78, 0);  // the fixed fields of a visual sample entry
    avc1[7] = 1;        // data reference index
    Bytes avc1Body = concat({avc1, box("avcC", avcC)});
    Bytes stsd;
    put32(stsd, 0);  // version and flags
    put32(stsd, 1);  // entry count
    stsd = concat({stsd, box("avc1", avc1Body)});
    Bytes stbl = concat({box("stsd", stsd), box("stts", Bytes(8, 0))});
    Bytes minf = concat({box("vmhd", Bytes(12, 0)), box("stbl", stbl)});
    Bytes mdia = concat({box("mdhd", Bytes(24, 0)), box("hdlr", Bytes(25, 0)), box("minf", minf)});
    Bytes trak = concat({box("tkhd", tkhd), box("mdia", mdia)});
    moovBody = concat({moovBody, box("trak", trak)});
  }
  return box("moov", moovBody);
}

// Encodes firstMb as Exp-Golomb: bits is the index of code's top bit, and total is that many
// leading zeros plus code itself. firstMb 0 gives code 1, a single 1 bit, byte C0; firstMb 40
// gives code 41 (101001), five zeros then 101001, bytes 05 30.
Bytes slice(uint8_t header, uint32_t firstMb, const Bytes& payload) {
  // ue(v): (bits of firstMb + 1) minus one leading zeros, then firstMb + 1.
  uint64_t code = uint64_t(firstMb) + 1;
  int bits = 0;
  while ((code >> bits) > 1) ++bits;
  int total = 2 * bits + 1;
  Bytes out = {header};
  uint64_t acc = 0;
  int accBits = 0;
  for (int i = total - 1; i >= 0; --i) {
    // Positions above bits form the zero prefix; the rest copy code from its top bit down.
    int bit = i <= bits ? int((code >> i) & 1) : 0;
    acc = (acc << 1) | uint64_t(bit);
    if (++accBits == 8) {
      out.push_back(static_cast<uint8_t>(acc));
      acc = 0;
      accBits = 0;
    }
  }
  // total is always odd, so a partial byte always remains here: its bits move to the top and one 1
  // bit is set right after them, e.g. three leftover bits 001 become 0011 0000.
  if (accBits > 0) out.push_back(static_cast<uint8_t>((acc << (8 - accBits)) | (1u << (7 - accBits))));
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

}  // namespace fakemp4

using fakemp4::Bytes;

// Shared by the FakeMovieWriters object, every writer it creates and their completion threads, so
// it lives as long as the last of them; fields are read and written under mutex.
struct FakeMovieWriters::State {
  mutable std::mutex mutex;
  std::condition_variable cv;
  FakeWriterPredicate refuse;
  FakeWriterPredicate notReady;
  FakeWriterPredicate fail;
  std::function<bool(const std::string&)> failStart;
  std::function<std::vector<Bytes>(int, int64_t)> units;
  // Filler bytes after the 8-byte timestamp in each default slice payload.
  size_t payloadBytes = 16;
  bool hold = false;
  // Bumped by every release; a waiting completion compares it with the value it saw when it began
  // to wait.
  uint64_t releaseGeneration = 0;
  int completionsRun = 0;
  std::vector<std::string> events;

  void event(const std::string& e) {
    std::lock_guard<std::mutex> lock(mutex);
    events.push_back(e);
  }
  // An unset predicate matches nothing.
  bool matches(const FakeWriterPredicate& p, const std::string& path, int index) const { return p && p(path, index); }
};

namespace {

// The payload is the timestamp as 8 big-endian bytes, then payloadBytes filler of A5, so with the
// default 16 each slice carries 24 payload bytes. Frames whose index is a multiple of 12 (0, 12,
// 24) get an extra leading unit and slices with header 65, the others slices with header 41; each
// frame has two slices, starting at macroblocks 0 and 40.
std::vector<Bytes> defaultUnits(int index, int64_t ptsUs, size_t payloadBytes) {
  Bytes payload;
  fakemp4::put64(payload, static_cast<uint64_t>(ptsUs));
  payload.resize(8 + payloadBytes, 0xA5);
  if (index % 12 == 0) {
    Bytes sei = {0x06, 0x05, 0x04, 'f', 'a', 'k', 'e', 0x80};
    return {sei, fakemp4::slice(0x65, 0, payload), fakemp4::slice(0x65, 40, payload)};
  }
  return {fakemp4::slice(0x41, 0, payload), fakemp4::slice(0x41, 40, payload)};
}

class FakeMovieWriter : public MovieWriter {
 public:
  FakeMovieWriter(const MovieWriterSettings& settings, std::shared_ptr<FakeMovieWriters::State> state)
      : settings_(settings), state_(std::move(state)) {
    state_->event("create " + settings_.path);
  }
  ~FakeMovieWriter() override {
    if (fd_ >= 0) ::close(fd_);
  }

  MovieWriterStatus status() const override { return status_.load(); }
  std::string errorText() const override {
    std::lock_guard<std::mutex> lock(mutex_);
    return error_;
  }
  const std::string& path() const override { return settings_.path; }

  bool startWriting() override {
    std::lock_guard<std::mutex> lock(mutex_);
    // A writer starts only once; a second call, or one after a failure or cancel, answers false.
    if (status_ != MovieWriterStatus::Unknown) return false;
    state_->event("start " + settings_.path);
    bool failStart;
    {
      std::lock_guard<std::mutex> s(state_->mutex);
      failStart = state_->failStart && state_->failStart(settings_.path);
    }
    // When failStart matches, no file is opened and fd_ stays -1, which takes the failure path
    // below.
    if (!failStart) fd_ = ::open(settings_.path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd_ < 0) {
      error_ = "cannot open " + settings_.path;
      status_ = MovieWriterStatus::Failed;
      return false;
    }
    Bytes head = fakemp4::concat(
        {fakemp4::box("ftyp", {'q', 't', ' ', ' ', 0, 0, 0, 0, 'q', 't', ' ', ' '}), fakemp4::box("wide", {})});
    // Remembers where the mdat header begins so finishWriting can patch its size: ftyp (8 + 12
    // bytes) and wide (8) put it at offset 28.
    mdatPos_ = static_cast<int64_t>(head.size());
    // Size 0 until finishWriting writes the real one.
    fakemp4::put32(head, 0);
    fakemp4::put32(head, fakemp4::fourcc("mdat"));
    writeAll(head);
    status_ = MovieWriterStatus::Writing;
    return true;
  }

  void startSession(MediaTime) override {}

  bool isReadyForMoreMediaData() const override {
    std::lock_guard<std::mutex> lock(mutex_);
    // A writer not started, finishing, finished, failed or cancelled is never ready.
    if (status_ != MovieWriterStatus::Writing || finishing_) return false;
    std::lock_guard<std::mutex> s(state_->mutex);
    // The predicate sees appends_, the index the next append attempt will get; state_->mutex is
    // taken after mutex_, the same order appendPixelBuffer uses.
    return !state_->matches(state_->notReady, settings_.path, appends_);
  }

  bool appendPixelBuffer(const PixelBuffer& buffer, MediaTime pts) override {
    // Checked before mutex_ is locked because isReadyForMoreMediaData takes mutex_ itself.
    if (!isReadyForMoreMediaData()) return false;
    std::lock_guard<std::mutex> lock(mutex_);
    // appends_ counts every attempt that got past readiness, refused and failed ones included, so
    // injection predicates index attempts while frameIndex_ counts only written frames.
    int index = appends_++;
    bool refuse, fail;
    std::function<std::vector<Bytes>(int, int64_t)> units;
    size_t payloadBytes;
    {
      std::lock_guard<std::mutex> s(state_->mutex);
      refuse = state_->matches(state_->refuse, settings_.path, index);
      fail = state_->matches(state_->fail, settings_.path, index);
      units = state_->units;
      payloadBytes = state_->payloadBytes;
    }
    // Checked before refuse, so when both predicates match the writer fails.
    if (fail) {
      error_ = "injected failure at append " + std::to_string(index);
      status_ = MovieWriterStatus::Failed;
      state_->event("fail " + settings_.path);
      return false;
    }
    if (refuse) {
      state_->event("refuse " + settings_.path);
      return false;
    }
    int64_t ptsUs = pts.microseconds();
    // A test's units generator replaces the default units and gets the frame index, not the append
    // index.
    std::vector<Bytes> nalus = units ? units(frameIndex_, ptsUs) : defaultUnits(frameIndex_, ptsUs, payloadBytes);
    ++frameIndex_;
    Bytes sample;
    // Each NAL unit is stored after a 4-byte big-endian length, e.g. a 30-byte slice adds 34 bytes
    // to the sample.
    for (const Bytes& n : nalus) {
      fakemp4::put32(sample, static_cast<uint32_t>(n.size()));
      sample.insert(sample.end(), n.begin(), n.end());
    }
    writeAll(sample);
    // Adds to the mdat body length that finishWriting patches in.
    mdatBytes_ += static_cast<int64_t>(sample.size());
    state_->event("append " + settings_.path + " " + std::to_string(ptsUs));
    return true;
  }

  void finishWriting(Completion completion) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      state_->event("finish " + settings_.path);
      // A writer never started ends as Cancelled without any file; a failed, cancelled or
      // completed writer, or a second finish, changes nothing, yet its completion still runs.
      if (status_ == MovieWriterStatus::Unknown) {
        status_ = MovieWriterStatus::Cancelled;
      } else if (status_ == MovieWriterStatus::Writing && !finishing_) {
        finishing_ = true;
        Bytes size;
        // The mdat size includes its 8-byte header: 1000 sample bytes give 1008.
        fakemp4::put32(size, static_cast<uint32_t>(mdatBytes_ + 8));
        // pwrite overwrites the placeholder in place and leaves the file offset at the end, where
        // the moov is written next.
        ssize_t ignored = ::pwrite(fd_, size.data(), size.size(), mdatPos_);
        (void)ignored;
        // One track with flags 7 and the fake avcC.
        writeAll(fakemp4::movieBox({{0x7, fakemp4::fakeAvcC()}}));
        ::close(fd_);
        fd_ = -1;
        status_ = MovieWriterStatus::Completed;
      }
    }
    // Every finish runs its completion on a detached thread, never on the caller's; the lambda
    // holds its own shared_ptr to State, so the wait outlives the FakeMovieWriters object.
    std::thread([state = state_, c = std::move(completion)]() mutable {
      kv::dispatch::nameCurrentThread("kv-fake-writer");
      {
        std::unique_lock<std::mutex> lock(state->mutex);
        // The generation is read once this thread holds the mutex; only hold being off, or a
        // release after that read, lets it go on.
        uint64_t generation = state->releaseGeneration;
        state->cv.wait(lock, [&] { return !state->hold || state->releaseGeneration != generation; });
      }
      if (c) c();
      // The count rises only after the completion has returned, and notify_all wakes any other
      // waiter on cv.
      std::lock_guard<std::mutex> lock(state->mutex);
      ++state->completionsRun;
      state->cv.notify_all();
    }).detach();
  }

  void cancelWriting() override {
    std::lock_guard<std::mutex> lock(mutex_);
    // Only a writer that is writing and not finishing can be cancelled; its partial file is closed
    // and deleted.
    if (status_ != MovieWriterStatus::Writing || finishing_) return;
    state_->event("cancel " + settings_.path);
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    ::unlink(settings_.path.c_str());
    status_ = MovieWriterStatus::Cancelled;
  }

 private:
  // Loops over short writes; stops when fd_ is closed or write returns 0 or an error, dropping the
  // rest.
  void writeAll(const Bytes& bytes) {
    size_t done = 0;
    while (fd_ >= 0 && done < bytes.size()) {
      ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
  }

  MovieWriterSettings settings_;
  std::shared_ptr<FakeMovieWriters::State> state_;
  mutable std::mutex mutex_;
  // Atomic so status() can read it without mutex_.
  std::atomic<MovieWriterStatus> status_{MovieWriterStatus::Unknown};
  std::string error_;
  int fd_ = -1;
  int64_t mdatPos_ = 0;
  int64_t mdatBytes_ = 0;
  int appends_ = 0;
  int frameIndex_ = 0;
  // Set once finishWriting has finalised the file; it ends readiness and makes cancelWriting do
  // nothing.
  bool finishing_ = false;
};

}  // namespace

// The factory lambda copies the shared_ptr, so every writer created while scope_ lives shares this
// object's State.
FakeMovieWriters::FakeMovieWriters() : state_(std::make_shared<State>()) {
  scope_ = std::make_unique<foundation::Backends::Override<MovieWriter::Factory>>(
      MovieWriter::factorySlot(), [state = state_](const MovieWriterSettings& s) -> std::unique_ptr<MovieWriter> {
        return std::make_unique<FakeMovieWriter>(s, state);
      });
}

FakeMovieWriters::~FakeMovieWriters() {
  // Restores the previous factory first, then releases held completions so no detached thread
  // stays waiting.
  scope_.reset();
  holdCompletions(false);
}

void FakeMovieWriters::refuseWhen(FakeWriterPredicate p) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->refuse = std::move(p);
}
void FakeMovieWriters::notReadyWhen(FakeWriterPredicate p) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->notReady = std::move(p);
}
void FakeMovieWriters::failWhen(FakeWriterPredicate p) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->fail = std::move(p);
}
void FakeMovieWriters::failStartFor(std::function<bool(const std::string&)> p) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->failStart = std::move(p);
}
void FakeMovieWriters::setPayloadBytes(size_t bytes) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->payloadBytes = bytes;
}
void FakeMovieWriters::setFrameUnits(std::function<std::vector<fakemp4::Bytes>(int, int64_t)> units) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->units = std::move(units);
}
void FakeMovieWriters::holdCompletions(bool hold) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->hold = hold;
  // Turning hold off also bumps the generation, waking threads already waiting.
  if (!hold) ++state_->releaseGeneration;
  state_->cv.notify_all();
}
// Lets the completions waiting now go on while hold stays set, so later finishes wait again.
void FakeMovieWriters::releaseCompletions() {
  std::lock_guard<std::mutex> lock(state_->mutex);
  ++state_->releaseGeneration;
  state_->cv.notify_all();
}
int FakeMovieWriters::completionsRun() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->completionsRun;
}
std::vector<std::string> FakeMovieWriters::events() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->events;
}
bool FakeMovieWriters::hasEvent(const std::string& event) const {
  for (const auto& e : events())
    if (e == event) return true;
  return false;
}
// Matches by prefix, so "append " counts the appends of every writer.
int FakeMovieWriters::countEvents(const std::string& prefix) const {
  int n = 0;
  for (const auto& e : events())
    if (e.compare(0, prefix.size(), prefix) == 0) ++n;
  return n;
}

}  // namespace kv::media
