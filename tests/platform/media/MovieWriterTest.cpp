// The movie writer layer: the real libx264 writer's growing file and its
// statuses, the fake writer's injections, and the read source on a growing
// file.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "platform/dispatch/Queues.h"
#include "platform/media/FileHandle.h"
#include "platform/media/FileReadSource.h"
#include "platform/media/MovieWriter.h"
#include "platform/testing/FakeMovieWriter.h"
#include "tests/support/MediaProbe.h"
#include "tests/support/TempDir.h"
#include "tests/support/Wait.h"

namespace fs = std::filesystem;
using namespace kv::media;
using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

using kv::test::eventually;

namespace {

// Reads the file's current bytes, even while the writer is still appending to it.
Bytes readAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

// The box's four-character type and the 32-bit size field exactly as stored.
struct TopBox {
  std::string type;
  uint64_t size;
};

// The top-level boxes of a file, as far as they can be walked.
std::vector<TopBox> topBoxes(const Bytes& file) {
  std::vector<TopBox> out;
  size_t pos = 0;
  while (pos + 8 <= file.size()) {
    // The size is the box's first four bytes, read big-endian. The type is the next four bytes.
    uint64_t size = (uint64_t(file[pos]) << 24) | (uint64_t(file[pos + 1]) << 16) | (uint64_t(file[pos + 2]) << 8) |
                    file[pos + 3];
    out.push_back({std::string(file.begin() + long(pos) + 4, file.begin() + long(pos) + 8), size});
    // A size below 8 cannot be stepped over (0 would not advance at all), so the walk lists such a
    // box and ends there. A still-growing mdat with size 0 is therefore the last entry.
    if (size < 8) break;
    pos += size;
  }
  return out;
}

// Four bytes per pixel. The index shifts every byte, so successive frames differ.
PixelBuffer picture(int width, int height, int index) {
  PixelBuffer b(width, height);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width * 4; ++x) b.row(y)[x] = static_cast<uint8_t>(x * 7 + y * 3 + index * 13);
  return b;
}

// The readiness wait's result is ignored. A writer that never becomes ready within 10 s shows up
// as the append's own result.
bool appendWhenReady(MovieWriter& w, const PixelBuffer& b, MediaTime t) {
  eventually([&] { return w.isReadyForMoreMediaData(); }, 10s);
  return w.appendPixelBuffer(b, t);
}

// The default 161 × 97 has odd sides, which the first real-writer test expects rounded down to 160
// × 96.
MovieWriterSettings settingsFor(const fs::path& path, int width = 161, int height = 97) {
  MovieWriterSettings s;
  s.path = path.string();
  s.width = width;
  s.height = height;
  s.averageBitRate = 300000;
  return s;
}

// ---------------------------------------------------------------- the real writer

// Pictures x264 cannot squeeze: every byte from a fixed pseudo-random run.
PixelBuffer noise(int width, int height, uint32_t seed) {
  PixelBuffer b(width, height);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width * 4; ++x) {
      // A fixed seed gives the same frame on every run. The top byte of each step is used.
      seed = seed * 1664525u + 1013904223u;
      b.row(y)[x] = static_cast<uint8_t>(seed >> 24);
    }
  return b;
}

// A source that appends in real time must get through a stalled encoder
// (a disk or CPU stall) for at least a second of frames; the queue is
// still bounded, and a full queue refuses without failing the writer.
// "placebo" on 1080p noise stands in for the stall: one frame takes the
// encoder far longer than a burst of appends takes.
TEST(MovieWriterReal, StalledEncoderQueuesASecondOfFramesThenRefuses) {
  kv::test::TempDir dir("kvmw");
  MovieWriterSettings s = settingsFor(dir / "stalled.mov", 1920, 1080);
  s.preset = "placebo";
  s.averageBitRate = 20000000;
  auto w = MovieWriter::createReal(s);
  ASSERT_TRUE(w->startWriting());
  w->startSession(MediaTime::fromSeconds(0));
  const PixelBuffer frame = noise(1920, 1080, 7);
  int accepted = 0;
  // Appends without waiting, stepping 1/24 s each time, until the writer stops being ready or 200
  // frames are in.
  while (accepted < 200 && w->isReadyForMoreMediaData()) {
    ASSERT_TRUE(w->appendPixelBuffer(frame, MediaTime::fromSeconds(accepted / 24.0))) << "frame " << accepted;
    ++accepted;
  }
  EXPECT_GE(accepted, 24) << "at least one second of frames waits for the encoder";
  // 1.5 s of frames (36) plus the few the encoder may have taken meanwhile.
  EXPECT_LE(accepted, 48) << "the queue is bounded";
  // The append after the queue fills fails, yet the writer's status stays Writing.
  EXPECT_FALSE(w->appendPixelBuffer(frame, MediaTime::fromSeconds(accepted / 24.0))) << "a full queue refuses";
  EXPECT_EQ(w->status(), MovieWriterStatus::Writing) << "refusing is not failing";
  // Cancelling discards the queued frames rather than waiting for the slow encoder.
  w->cancelWriting();
  EXPECT_EQ(w->status(), MovieWriterStatus::Cancelled);
}

TEST(MovieWriterReal, FileGrowsWithMediaDataFirstAndMovieBoxLast) {
  kv::test::TempDir dir("kvmw");
  fs::path path = dir / "out.mov";
  auto w = MovieWriter::createReal(settingsFor(path));
  EXPECT_EQ(w->status(), MovieWriterStatus::Unknown);
  ASSERT_TRUE(w->startWriting()) << w->errorText();
  EXPECT_EQ(w->status(), MovieWriterStatus::Writing);
  // The session starts at 100 s. Packet times in the file count from there, so frame i sits at i /
  // 24 s.
  w->startSession(MediaTime::fromSeconds(100.0));
  const int frames = 12;
  for (int i = 0; i < frames; ++i)
    ASSERT_TRUE(appendWhenReady(*w, picture(161, 97, i), MediaTime::fromSeconds(100.0 + i / 24.0))) << i;

  // Every packet reaches the file as it is encoded: the media data grows
  // while its size field is still 0 and no movie box exists yet.
  ASSERT_TRUE(eventually([&] { return fs::file_size(path) > 2000; }));
  auto growing = topBoxes(readAll(path));
  ASSERT_GE(growing.size(), 3u);
  EXPECT_EQ(growing[0].type, "ftyp");
  EXPECT_EQ(growing[1].type, "wide");
  // A wide box is a bare 8-byte header.
  EXPECT_EQ(growing[1].size, 8u);
  EXPECT_EQ(growing[2].type, "mdat");
  EXPECT_EQ(growing[2].size, 0u);

  std::promise<std::thread::id> done;
  std::atomic<int> calls{0};
  // The promise is set only on the first call; a second set_value on a std::promise would throw,
  // and the count at the end would show it.
  w->finishWriting([&] {
    if (++calls == 1) done.set_value(std::this_thread::get_id());
  });
  auto f = done.get_future();
  ASSERT_EQ(f.wait_for(30s), std::future_status::ready);
  // The completion handler runs on a thread other than the test's.
  EXPECT_NE(f.get(), std::this_thread::get_id());
  EXPECT_EQ(w->status(), MovieWriterStatus::Completed);

  auto finished = topBoxes(readAll(path));
  // Once finished, the file holds ftyp, wide, mdat with its real size, and moov last.
  ASSERT_EQ(finished.size(), 4u);
  EXPECT_EQ(finished[2].type, "mdat");
  EXPECT_GT(finished[2].size, 8u);
  EXPECT_EQ(finished[3].type, "moov");

  auto probe = kv::test::probeMediaFile(path.string());
  ASSERT_TRUE(probe.ok()) << probe.error;
  const auto* video = probe.firstStream("video");
  ASSERT_TRUE(video);
  EXPECT_EQ(video->codec, "h264");
  EXPECT_EQ(video->width, 160) << "odd sides are rounded down to even";
  EXPECT_EQ(video->height, 96);
  ASSERT_GE(video->extradata.size(), 7u);
  EXPECT_EQ(video->extradata[0], 1) << "an avcC record";
  EXPECT_EQ(video->extradata[1], 77);
  EXPECT_EQ(video->extradata[3], 41);
  auto packets = probe.packetsOf(video->index);
  // One packet per appended frame; the first is a key frame.
  ASSERT_EQ(packets.size(), size_t(frames));
  EXPECT_TRUE(packets[0].key);
  for (int i = 0; i < frames; ++i) {
    // Times must match to within one tick of a 90000-per-second clock.
    EXPECT_NEAR(packets[i].ptsSeconds, i / 24.0, 1.0 / 90000) << "times count from the session start";
    EXPECT_EQ(packets[i].dts, packets[i].pts) << "no reordering";
  }
  // Waits briefly so a late second handler call would be counted.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(calls.load(), 1);
}

// I420 pictures as capture hands them on: one of the writer's size is
// encoded from its own bytes (left as they were), one of another size is
// scaled; both end up as frames of the file.
TEST(MovieWriterReal, TakesI420PicturesOfItsSizeAndOfOthers) {
  kv::test::TempDir dir("kvmw");
  fs::path path = dir / "pictures.mov";
  auto w = MovieWriter::createReal(settingsFor(path, 160, 96));
  ASSERT_TRUE(w->startWriting()) << w->errorText();
  w->startSession(MediaTime::fromSeconds(5.0));
  auto i420 = [](int width, int height) {
    // Wraps a shared, zero-filled byte vector of exactly i420Size bytes as an I420 picture.
    return PixelBuffer::adoptI420(width, height, std::make_shared<Bytes>(PixelBuffer::i420Size(width, height)));
  };
  PixelBuffer own = i420(160, 96);
  PixelBuffer other = i420(320, 192);
  ASSERT_FALSE(own.empty());
  ASSERT_FALSE(other.empty());
  for (PixelBuffer* p : {&own, &other})
    for (size_t i = 0; i < PixelBuffer::i420Size(p->width(), p->height()); ++i)
      p->data()[i] = static_cast<uint8_t>(i * 5 + i / 97);
  // A copy of the own-size picture, used to check afterwards that encoding did not write into it.
  const Bytes ownBytes(own.data(), own.data() + PixelBuffer::i420Size(160, 96));
  const int frames = 6;
  for (int i = 0; i < frames; ++i)
    ASSERT_TRUE(appendWhenReady(*w, i % 2 ? other : own, MediaTime::fromSeconds(5.0 + i / 24.0))) << i;
  std::promise<void> done;
  w->finishWriting([&] { done.set_value(); });
  ASSERT_EQ(done.get_future().wait_for(30s), std::future_status::ready);
  ASSERT_EQ(w->status(), MovieWriterStatus::Completed) << w->errorText();
  EXPECT_EQ(Bytes(own.data(), own.data() + ownBytes.size()), ownBytes);

  auto probe = kv::test::probeMediaFile(path.string());
  ASSERT_TRUE(probe.ok()) << probe.error;
  const auto* video = probe.firstStream("video");
  ASSERT_TRUE(video);
  // Both picture sizes end up as 160 × 96 frames.
  EXPECT_EQ(video->width, 160);
  EXPECT_EQ(video->height, 96);
  EXPECT_EQ(probe.packetsOf(video->index).size(), size_t(frames));
}

// BGRA pixels come back in their colours when the file is decoded by what
// it declares, at HD size too, where a file that declared nothing would be
// read as BT.709.
TEST(MovieWriterReal, BgraPixelsPlayInTheColoursTheFileDeclares) {
  kv::test::TempDir dir("kvmw");
  const fs::path path = dir / "colours.mov";
  const int width = 1280, height = 720;
  const uint32_t bands[] = {0xFF0000, 0x00FF00, 0x0000FF, 0x808080};
  PixelBuffer b(width, height);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      // x × 4 / width picks one of four equal bands. At width 1280, x from 0 to 319 is band 0, and
      // x from 960 up is band 3.
      const uint32_t rgb = bands[x * 4 / width];
      uint8_t* p = b.row(y) + x * 4;
      // Bytes are stored blue, green, red, alpha.
      p[0] = rgb & 0xFF;
      p[1] = (rgb >> 8) & 0xFF;
      p[2] = (rgb >> 16) & 0xFF;
      p[3] = 0xFF;
    }
  MovieWriterSettings s = settingsFor(path, width, height);
  // A higher bit rate for the HD size, so the flat colours survive encoding.
  s.averageBitRate = 2000000;
  auto w = MovieWriter::createReal(s);
  ASSERT_TRUE(w->startWriting()) << w->errorText();
  w->startSession(MediaTime::fromSeconds(0));
  for (int i = 0; i < 12; ++i) ASSERT_TRUE(appendWhenReady(*w, b, MediaTime::fromSeconds(i / 24.0))) << i;
  std::promise<void> done;
  w->finishWriting([&] { done.set_value(); });
  ASSERT_EQ(done.get_future().wait_for(30s), std::future_status::ready);
  ASSERT_EQ(w->status(), MovieWriterStatus::Completed) << w->errorText();

  const kv::test::PlayerPicture shown = kv::test::lastPictureAsPlayersShowIt(path.string());
  ASSERT_TRUE(shown.ok()) << shown.error;
  const PictureColours& made = kScreenPictureColours;
  EXPECT_EQ(shown.frames.text(),
            (kv::test::DeclaredColours{made.primaries, made.transfer, made.matrix, made.fullRange ? 2 : 1}.text()));
  for (int i = 0; i < 4; ++i) {
    // Samples the middle of band i: x = width × (2i + 1) / 8, that is 160, 480, 800 and 1120, at
    // mid-height.
    const auto rgb = shown.at(width * (2 * i + 1) / 8, height / 2);
    const int want[3] = {int(bands[i] >> 16) & 0xFF, int(bands[i] >> 8) & 0xFF, int(bands[i]) & 0xFF};
    for (int k = 0; k < 3; ++k)
      EXPECT_NEAR(rgb[k], want[k], 6) << "band " << i << " shows as (" << rgb[0] << "," << rgb[1] << "," << rgb[2]
                                      << ")";
  }
}

TEST(MovieWriterReal, StatusesAndRefusals) {
  kv::test::TempDir dir("kvmw");
  {
    SCOPED_TRACE("append before start, then a time that does not move on");
    auto w = MovieWriter::createReal(settingsFor(dir / "a.mov"));
    // Before startWriting, the writer is not ready and refuses appends.
    EXPECT_FALSE(w->isReadyForMoreMediaData());
    EXPECT_FALSE(w->appendPixelBuffer(picture(161, 97, 0), MediaTime::fromSeconds(1)));
    ASSERT_TRUE(w->startWriting());
    EXPECT_FALSE(w->startWriting()) << "only once";
    w->startSession(MediaTime::fromSeconds(1));
    // A time before the session start is refused.
    EXPECT_FALSE(w->appendPixelBuffer(picture(161, 97, 0), MediaTime::fromSeconds(0.5))) << "before the session";
    EXPECT_TRUE(appendWhenReady(*w, picture(161, 97, 0), MediaTime::fromSeconds(1)));
    // A time equal to the last appended one is refused; 1.04 s, later than 1 s, is accepted below.
    EXPECT_FALSE(appendWhenReady(*w, picture(161, 97, 1), MediaTime::fromSeconds(1))) << "same time";
    EXPECT_FALSE(w->appendPixelBuffer(PixelBuffer(), MediaTime::fromSeconds(2))) << "empty buffer";
    EXPECT_TRUE(appendWhenReady(*w, picture(161, 97, 1), MediaTime::fromSeconds(1.04)));
    std::promise<void> done;
    w->finishWriting([&] { done.set_value(); });
    ASSERT_EQ(done.get_future().wait_for(30s), std::future_status::ready);
    EXPECT_EQ(w->status(), MovieWriterStatus::Completed);
    // After completion, appends are refused and cancel leaves the status and the file as they are.
    EXPECT_FALSE(w->appendPixelBuffer(picture(161, 97, 2), MediaTime::fromSeconds(2)));
    w->cancelWriting();
    EXPECT_EQ(w->status(), MovieWriterStatus::Completed) << "cancel after the end does nothing";
    EXPECT_TRUE(fs::exists(dir / "a.mov"));
  }
  {
    SCOPED_TRACE("cancel while writing removes the file");
    auto w = MovieWriter::createReal(settingsFor(dir / "b.mov"));
    ASSERT_TRUE(w->startWriting());
    w->startSession(MediaTime::fromSeconds(0));
    EXPECT_TRUE(appendWhenReady(*w, picture(161, 97, 0), MediaTime::fromSeconds(0)));
    w->cancelWriting();
    EXPECT_EQ(w->status(), MovieWriterStatus::Cancelled);
    // Cancelling while writing deletes the partial file.
    EXPECT_FALSE(fs::exists(dir / "b.mov"));
    std::promise<void> done;
    w->finishWriting([&] { done.set_value(); });
    // A finish after a cancel still calls its handler.
    EXPECT_EQ(done.get_future().wait_for(10s), std::future_status::ready) << "a finish after cancel completes";
  }
  {
    SCOPED_TRACE("finish of a writer that never started");
    auto w = MovieWriter::createReal(settingsFor(dir / "c.mov"));
    std::promise<void> done;
    w->finishWriting([&] { done.set_value(); });
    EXPECT_EQ(done.get_future().wait_for(10s), std::future_status::ready);
    // Finishing a writer that never started still calls the handler and ends as Cancelled.
    EXPECT_EQ(w->status(), MovieWriterStatus::Cancelled);
  }
  {
    SCOPED_TRACE("a frame too small to encode fails at start");
    // A 1 × 1 frame fails at startWriting, setting Failed and a non-empty error text.
    auto w = MovieWriter::createReal(settingsFor(dir / "d.mov", 1, 1));
    EXPECT_FALSE(w->startWriting());
    EXPECT_EQ(w->status(), MovieWriterStatus::Failed);
    EXPECT_FALSE(w->errorText().empty());
  }
  {
    SCOPED_TRACE("a folder that does not exist");
    auto w = MovieWriter::createReal(settingsFor(dir / "no" / "such" / "e.mov"));
    EXPECT_FALSE(w->startWriting());
    EXPECT_EQ(w->status(), MovieWriterStatus::Failed);
  }
  {
    SCOPED_TRACE("dropped while writing, and dropped while finishing");
    auto w = MovieWriter::createReal(settingsFor(dir / "f.mov"));
    ASSERT_TRUE(w->startWriting());
    w->startSession(MediaTime::fromSeconds(0));
    EXPECT_TRUE(appendWhenReady(*w, picture(161, 97, 0), MediaTime::fromSeconds(0)));
    // Dropping a writer mid-write must not block or crash. For g, the handler must still run and
    // the file be complete after the writer is dropped.
    w.reset();
    auto g = MovieWriter::createReal(settingsFor(dir / "g.mov"));
    ASSERT_TRUE(g->startWriting());
    g->startSession(MediaTime::fromSeconds(0));
    EXPECT_TRUE(appendWhenReady(*g, picture(161, 97, 0), MediaTime::fromSeconds(0)));
    std::promise<void> done;
    g->finishWriting([&] { done.set_value(); });
    g.reset();
    ASSERT_EQ(done.get_future().wait_for(30s), std::future_status::ready) << "the file is still finished";
    EXPECT_TRUE(kv::test::probeMediaFile((dir / "g.mov").string()).ok());
  }
}

TEST(MovieWriterFactory, ScopedFactoryGivesFakesAndRestores) {
  kv::test::TempDir dir("kvmw");
  {
    // While fakes lives, create returns fake writers. Each predicate takes the path and a running
    // index; here the second append is refused, and the third is both not ready and failing.
    FakeMovieWriters fakes;
    fakes.refuseWhen([](const std::string&, int index) { return index == 1; });
    fakes.notReadyWhen([](const std::string&, int index) { return index == 2; });
    fakes.failWhen([](const std::string&, int index) { return index == 2; });
    auto w = MovieWriter::create(settingsFor(dir / "fake.mov"));
    ASSERT_TRUE(w->startWriting());
    EXPECT_TRUE(w->appendPixelBuffer(PixelBuffer(4, 4), MediaTime::fromSeconds(1)));
    EXPECT_FALSE(w->appendPixelBuffer(PixelBuffer(4, 4), MediaTime::fromSeconds(2))) << "refused";
    EXPECT_FALSE(w->isReadyForMoreMediaData()) << "not ready";
    EXPECT_EQ(w->status(), MovieWriterStatus::Writing);
    // With not-ready cleared, the third append reaches the injected failure, and the writer
    // becomes Failed.
    fakes.notReadyWhen(nullptr);
    EXPECT_FALSE(w->appendPixelBuffer(PixelBuffer(4, 4), MediaTime::fromSeconds(3)));
    EXPECT_EQ(w->status(), MovieWriterStatus::Failed);
    // The fake logs each append with its path and its time; 1 s is recorded as 1000000.
    EXPECT_TRUE(fakes.hasEvent("append " + (dir / "fake.mov").string() + " 1000000"));
    EXPECT_EQ(fakes.countEvents("refuse "), 1);
  }
  // Without a factory installed, create gives the real writer again.
  auto real = MovieWriter::create(settingsFor(dir / "small.mov", 1, 1));
  EXPECT_FALSE(real->startWriting());
  EXPECT_NE(real->errorText().find("too small"), std::string::npos);
}

TEST(MovieWriterFactory, DefaultPresetIsASetting) {
  EXPECT_EQ(MovieWriter::defaultPreset(), MovieWriter::kDefaultPreset);
  MovieWriter::setDefaultPreset("ultrafast");
  EXPECT_EQ(MovieWriter::defaultPreset(), "ultrafast");
  kv::test::TempDir dir("kvmw");
  auto bad = MovieWriterSettings(settingsFor(dir / "p.mov"));
  bad.preset = "no-such-preset";
  // The preset is checked at startWriting, not at creation.
  EXPECT_FALSE(MovieWriter::createReal(bad)->startWriting()) << "an unknown preset is an error, not ignored";
  // Setting an empty preset restores kDefaultPreset.
  MovieWriter::setDefaultPreset("");
  EXPECT_EQ(MovieWriter::defaultPreset(), MovieWriter::kDefaultPreset);
}

// ---------------------------------------------------------------- read source

class ReadSourceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path = dir / "grow.bin";
    // A separate append-only descriptor lets the test grow the file while the source reads it
    // through its own handle.
    writeFd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0600);
    ASSERT_GE(writeFd, 0);
    file = FileHandle::openForReading(path.string());
    ASSERT_TRUE(file);
  }
  void TearDown() override { ::close(writeFd); }
  void append(size_t n) {
    std::vector<uint8_t> bytes(n, 0x5A);
    ASSERT_EQ(::write(writeFd, bytes.data(), n), ssize_t(n));
  }
  // A handler that reads everything there is, as the encoder does.
  FileReadSource::Handler readingHandler() {
    // Each call reads up to 1 MiB, which drains everything these tests append.
    return [this] {
      ++calls;
      auto got = file->read(1 << 20);
      bytesRead += got.size();
    };
  }

  kv::test::TempDir dir{"kvsrc"};
  fs::path path;
  int writeFd = -1;
  std::shared_ptr<FileHandle> file;
  std::shared_ptr<kv::dispatch::SerialQueue> queue = std::make_shared<kv::dispatch::SerialQueue>("kv_test_read");
  std::atomic<int> calls{0};
  std::atomic<size_t> bytesRead{0};
};

TEST_F(ReadSourceTest, WakesOnGrowthAndOnDataAlreadyThere) {
  // Data already in the file when the source resumes wakes the handler without further growth.
  append(100);  // before resume: read at once
  FileReadSource source(file->fd(), queue, readingHandler());
  source.resume();
  ASSERT_TRUE(eventually([&] { return bytesRead == 100; }));
  // Fifty 10-byte appends bring the total to 600. Wake-ups may merge, so only the byte total is
  // checked.
  for (int i = 0; i < 50; ++i) append(10);
  ASSERT_TRUE(eventually([&] { return bytesRead == 600; }));
  // Nothing new: no more wake-ups once the handler has caught up.
  int settled = calls;
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(calls.load(), settled);
  source.cancel();
}

TEST_F(ReadSourceTest, NoHandlerAfterCancel) {
  FileReadSource source(file->fd(), queue, readingHandler());
  source.resume();
  append(10);
  ASSERT_TRUE(eventually([&] { return bytesRead == 10; }));
  source.cancel();
  EXPECT_TRUE(source.isCancelled());
  int before = calls;
  append(10);
  std::this_thread::sleep_for(200ms);
  // An empty sync waits for any handler already queued before the count is compared.
  queue->sync([] {});
  EXPECT_EQ(calls.load(), before);
}

TEST_F(ReadSourceTest, DataLeftUnreadWakesOnlyWhenMoreArrives) {
  // A handler that leaves a partial record behind, as the NAL reader does.
  FileReadSource source(file->fd(), queue, [this] {
    ++calls;
    // Bytes not yet read: the file's size minus the handle's position.
    int64_t available = file->size() - file->offset();
    size_t whole = size_t(available / 8) * 8;
    bytesRead += file->read(whole).size();
  });
  source.resume();
  append(12);
  ASSERT_TRUE(eventually([&] { return bytesRead == 8; }));
  // Lets any wake-up already pending run before the count is sampled.
  std::this_thread::sleep_for(200ms);
  int settled = calls;
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(calls.load(), settled) << "no busy wake-ups for a partial record";
  append(4);
  ASSERT_TRUE(eventually([&] { return bytesRead == 16; }));
}

}  // namespace
