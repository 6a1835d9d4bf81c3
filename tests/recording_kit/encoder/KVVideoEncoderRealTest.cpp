// The encoder front with the real libx264 movie writer, and the reading side
// on a real movie file replayed as if it were growing.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <thread>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include "EncoderTestSupport.h"
#include "platform/foundation/AppPaths.h"
#include "platform/media/MovieWriter.h"
#include "platform/testing/FakeMovieWriter.h"
#include "recording_kit/NALUnitParser.h"
#include "tests/support/MediaProbe.h"
#include "tests/support/SyntheticMedia.h"
#include "tests/support/TempDir.h"

namespace fs = std::filesystem;
using kv::media::MediaTime;
using kv::media::MovieWriter;
using kv::media::MovieWriterSettings;
using kv::media::MovieWriterStatus;
using Bytes = std::vector<uint8_t>;
using namespace std::chrono_literals;

namespace {

// The sample bytes as stored in the movie, with their length prefixes, and the pts in seconds.
struct DemuxedPacket {
  Bytes data;
  double pts = 0;
};

// Reads every packet with libavformat and returns an empty list if the file cannot be opened or
// probed.
std::vector<DemuxedPacket> demuxPackets(const std::string& path) {
  std::vector<DemuxedPacket> out;
  AVFormatContext* fmt = nullptr;
  if (avformat_open_input(&fmt, path.c_str(), nullptr, nullptr) < 0) return out;
  if (avformat_find_stream_info(fmt, nullptr) < 0) {
    avformat_close_input(&fmt);
    return out;
  }
  AVPacket* pkt = av_packet_alloc();
  while (av_read_frame(fmt, pkt) >= 0) {
    // Each packet's pts is scaled by its own stream's time base. For example, a pts of 30000 in a
    // 1/600 base gives 50.0 s.
    AVRational tb = fmt->streams[pkt->stream_index]->time_base;
    out.push_back({Bytes(pkt->data, pkt->data + pkt->size), pkt->pts * av_q2d(tb)});
    // Unref releases the payload so the next av_read_frame fills a clean packet.
    av_packet_unref(pkt);
  }
  av_packet_free(&pkt);
  avformat_close_input(&fmt);
  return out;
}

// Offset just past the media data of a finished movie, or 0.
int64_t mediaDataEnd(const Bytes& file, int64_t* mdatHeader) {
  // Walks top-level boxes by their 32-bit big-endian size. A box other than mdat that is smaller
  // than its 8-byte header ends the walk with 0.
  size_t pos = 0;
  while (pos + 8 <= file.size()) {
    uint64_t size = (uint64_t(file[pos]) << 24) | (uint64_t(file[pos + 1]) << 16) | (uint64_t(file[pos + 2]) << 8) |
                    file[pos + 3];
    std::string type(file.begin() + long(pos) + 4, file.begin() + long(pos) + 8);
    if (type == "mdat") {
      *mdatHeader = int64_t(pos);
      // The end is the header offset plus the whole size, header included.
      return int64_t(pos + size);
    }
    if (size < 8) return 0;
    pos += size;
  }
  return 0;
}

Bytes readAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  // Reads the whole file into memory.
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

// Writes frames into a real movie with the libx264 writer.
bool makeRealMovie(const std::string& path, int frames, double start) {
  // 160x96 at 400 kbit/s, the same dimensions and rate the readers below ask for.
  MovieWriterSettings s;
  s.path = path;
  s.width = 160;
  s.height = 96;
  s.averageBitRate = 400000;
  auto writer = MovieWriter::createReal(s);
  if (!writer->startWriting()) return false;
  writer->startSession(MediaTime::fromSeconds(start));
  for (int i = 0; i < frames; ++i) {
    // Waits up to about 5000 ms for the writer to be ready. After that the append is tried anyway,
    // and its answer decides.
    for (int spin = 0; !writer->isReadyForMoreMediaData() && spin < 5000; ++spin) std::this_thread::sleep_for(1ms);
    // Frames are 1/24 s apart from start.
    if (!writer->appendPixelBuffer(movingPicture(160, 96, i), MediaTime::fromSeconds(start + i / 24.0))) return false;
  }
  std::promise<void> done;
  // The completion sets the promise. The wait gives up after 30 s and reports failure.
  writer->finishWriting([&] { done.set_value(); });
  if (done.get_future().wait_for(30s) != std::future_status::ready) return false;
  return writer->status() == MovieWriterStatus::Completed;
}

class RealEncoderTest : public ::testing::Test {
 protected:
  // Points the app's paths at the test's temporary directory, so scratch files land there.
  // TearDown clears the root again.
  void SetUp() override { kv::foundation::AppPaths::setRoot(dir.path()); }
  void TearDown() override { kv::foundation::AppPaths::setRoot({}); }
  kv::test::TempDir dir{"kvencreal"};
};

// ---------------------------------------------------------------- replay of a real movie

struct ReplayCase {
  const char* name;
  size_t chunk;  // 0: all at once
};

class ReplayTest : public RealEncoderTest, public ::testing::WithParamInterface<ReplayCase> {
 protected:
  // Runs once for all chunk sizes: a 30-frame movie starting at 50.0 s, its packets, its raw
  // bytes, and the growing copy.
  static void SetUpTestSuite() {
    movieDir = std::make_unique<kv::test::TempDir>("kvreplay");
    moviePath = (movieDir->path() / "movie.mov").string();
    ASSERT_TRUE(makeRealMovie(moviePath, 30, 50.0));
    packets = demuxPackets(moviePath);
    ASSERT_EQ(packets.size(), 30u);
    movie = readAll(moviePath);
    int64_t mdatHeader = 0;
    mdatEnd = mediaDataEnd(movie, &mdatHeader);
    ASSERT_GT(mdatEnd, 0);
    // While the writer works the size field of the media data is still 0.
    growing.assign(movie.begin(), movie.begin() + mdatEnd);
    // Zeroes the four bytes of mdat's 32-bit size field at the header offset.
    for (int i = 0; i < 4; ++i) growing[size_t(mdatHeader) + size_t(i)] = 0;
  }
  static void TearDownTestSuite() { movieDir.reset(); }

  // Frames read back must be the demuxed packets, all but the last (which
  // waits for the next file's first unit), in order, with their times.
  void expectFramesMatchPackets(const std::vector<DeliveredFrame>& got) {
    // The last packet never gets a following first unit, so it stays pending rather than being
    // handed on.
    ASSERT_EQ(got.size(), packets.size() - 1);
    for (size_t i = 0; i < got.size(); ++i) {
      // The expected unit list is the packet split at its 4-byte prefixes.
      auto units = kv::test::splitAvcc(packets[i].data.data(), packets[i].data.size());
      ASSERT_FALSE(units.empty());
      EXPECT_EQ(got[i].units, units) << "frame " << i;
      EXPECT_DOUBLE_EQ(got[i].pts, packets[i].pts) << "frame " << i;
    }
  }

  std::shared_ptr<KVVideoEncoder> makeReader(FrameCollector& collector) {
    auto e = KVVideoEncoder::encoderForHeight(96, 160, 400000);
    e->encodeWithBlock(collector.outputBlock(), collector.paramsBlock());
    // avcC and the length size come from the finished movie, so samples in the growing copy are
    // split with the writer's own prefix width.
    EXPECT_TRUE(e->parseParams(moviePath));
    // Times are queued in demux order. Each frame takes the oldest, so frame i carries packet i's
    // pts.
    for (const auto& p : packets) KVVideoEncoderTestAccess::pushTime(*e, p.pts);
    return e;
  }

  // Creates growing.mov, lets `open` point the reader at it, then appends
  // the growing movie in chunks of the case's size, calling `afterChunk`
  // with each chunk's index. Fails fatally when the file cannot be written.
  void feedGrowingFile(const std::function<void(const std::string& path)>& open,
                       const std::function<void(size_t index)>& afterChunk) {
    // Chunk 0 writes the whole growing copy in one go.
    const size_t chunk = GetParam().chunk ? GetParam().chunk : growing.size();
    fs::path path = dir.path() / "growing.mov";
    // The file is created empty before `open` runs, so the reader starts from zero bytes. O_APPEND
    // makes each write extend it.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0600);
    ASSERT_GE(fd, 0);
    open(path.string());
    for (size_t at = 0; at < growing.size(); at += chunk) {
      size_t n = std::min(chunk, growing.size() - at);
      ASSERT_EQ(::write(fd, growing.data() + at, n), ssize_t(n));
      afterChunk(at / chunk);
    }
    ::close(fd);
  }

  static std::unique_ptr<kv::test::TempDir> movieDir;
  static std::string moviePath;
  static std::vector<DemuxedPacket> packets;
  static Bytes movie;
  static Bytes growing;
  static int64_t mdatEnd;
  kv::media::FakeMovieWriters writers;  // the encoder's own writers stay idle
};

std::unique_ptr<kv::test::TempDir> ReplayTest::movieDir;
std::string ReplayTest::moviePath;
std::vector<DemuxedPacket> ReplayTest::packets;
Bytes ReplayTest::movie;
Bytes ReplayTest::growing;
int64_t ReplayTest::mdatEnd = 0;

TEST_P(ReplayTest, EachWakeUpReadsWhatIsComplete) {
  FrameCollector collector;
  auto e = makeReader(collector);
  ASSERT_NO_FATAL_FAILURE(
      feedGrowingFile([&](const std::string& path) { KVVideoEncoderTestAccess::openInput(*e, path); },
                      [&](size_t) { e->onFileUpdate(); }));
  e->onFileUpdate();  // a spurious wake-up
  expectFramesMatchPackets(collector.frames());
  // All units of the last packet wait in the assembler.
  EXPECT_EQ(KVVideoEncoderTestAccess::pendingUnits(*e),
            kv::test::splitAvcc(packets.back().data.data(), packets.back().data.size()).size());
  e->shutdown();
}

TEST_P(ReplayTest, ReadSourceFollowsTheGrowingFile) {
  FrameCollector collector;
  auto e = makeReader(collector);
  ASSERT_NO_FATAL_FAILURE(
      feedGrowingFile([&](const std::string& path) { KVVideoEncoderTestAccess::startReading(*e, path); },
                      [](size_t index) {
                        // Yields on every 64th chunk so the read queue gets a turn between writes.
                        if (index % 64 == 63) std::this_thread::yield();
                      }));
  // Waits for all packets but the last.
  ASSERT_TRUE(collector.waitForFrames(packets.size() - 1, 30s)) << "got " << collector.frameCount();
  std::this_thread::sleep_for(100ms);  // nothing more may come
  expectFramesMatchPackets(collector.frames());
  e->shutdown();
}

// Chunks of 7, 8 and 9 bytes cut box headers and 4-byte prefixes at varied offsets. 1, 4096 and
// the whole file are the extremes.
INSTANTIATE_TEST_SUITE_P(Chunks, ReplayTest,
                         ::testing::Values(ReplayCase{"1", 1}, ReplayCase{"7", 7}, ReplayCase{"8", 8},
                                           ReplayCase{"9", 9}, ReplayCase{"4096", 4096}, ReplayCase{"all", 0}),
                         [](const auto& info) { return std::string("chunk_") + info.param.name; });

// ---------------------------------------------------------------- the whole front with libx264

int decodeFrames(const Bytes& avcC, const std::vector<DeliveredFrame>& frames, int* width, int* height) {
  // Decodes the frames with libavcodec and returns the number of pictures produced. It returns -1
  // if the decoder does not open.
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
  AVCodecContext* dec = avcodec_alloc_context3(codec);
  // av_mallocz zeroes the padding libavcodec reads past the extradata.
  dec->extradata = static_cast<uint8_t*>(av_mallocz(avcC.size() + AV_INPUT_BUFFER_PADDING_SIZE));
  memcpy(dec->extradata, avcC.data(), avcC.size());
  dec->extradata_size = int(avcC.size());
  if (avcodec_open2(dec, codec, nullptr) < 0) return -1;
  AVPacket* pkt = av_packet_alloc();
  AVFrame* pic = av_frame_alloc();
  int decoded = 0;
  auto drain = [&] {
    while (avcodec_receive_frame(dec, pic) == 0) {
      ++decoded;
      *width = pic->width;
      *height = pic->height;
    }
  };
  for (const auto& f : frames) {
    Bytes sample;
    for (const auto& u : f.units) {
      // Each unit gets a 4-byte big-endian length, the width the avcC check below requires.
      for (int shift = 24; shift >= 0; shift -= 8) sample.push_back(uint8_t(u.size() >> shift));
      sample.insert(sample.end(), u.begin(), u.end());
    }
    av_new_packet(pkt, int(sample.size()));
    memcpy(pkt->data, sample.data(), sample.size());
    // A refused packet takes 1000 off the count, so any refusal makes the count miss the frame
    // count.
    if (avcodec_send_packet(dec, pkt) < 0) decoded -= 1000;
    av_packet_unref(pkt);
    drain();
  }
  // A null packet ends the stream so pictures held back for reordering are drained.
  avcodec_send_packet(dec, nullptr);
  drain();
  av_frame_free(&pic);
  av_packet_free(&pkt);
  avcodec_free_context(&dec);
  return decoded;
}

TEST_F(RealEncoderTest, ParameterSetsOnceBeforeFramesThatDecode) {
  FrameCollector collector;
  // Odd sides as the pipeline's size rule may give them: the writer makes them even.
  auto e = KVVideoEncoder::encoderForHeight(97, 161, 300000);
  e->encodeWithBlock(collector.outputBlock(), collector.paramsBlock());
  std::vector<double> accepted;
  const double start = 700.0;
  for (int i = 0; i < 36; ++i) {
    double t = start + i / 24.0;
    // Only frames the encoder accepted are recorded, by their MediaTime rounding of t, which is
    // the value delivered pts are compared with.
    if (e->encodeFrame(movingPicture(161, 97, i), MediaTime::fromSeconds(t), MediaTime::fromSeconds(1 / 24.0)))
      accepted.push_back(MediaTime::fromSeconds(t).seconds());
    std::this_thread::sleep_for(5ms);
  }
  // At least 30 of the 36 offers must be accepted.
  ASSERT_GE(accepted.size(), 30u);
  // All accepted frames but the last, which stays pending.
  ASSERT_TRUE(collector.waitForFrames(accepted.size() - 1, 30s)) << "got " << collector.frameCount();

  auto params = collector.params();
  ASSERT_EQ(params.size(), 1u);
  EXPECT_FALSE(collector.frameBeforeParams());
  const Bytes& avcC = params[0];
  ASSERT_GE(avcC.size(), 7u);
  EXPECT_EQ(avcC[1], 77) << "profile Main";
  EXPECT_EQ(avcC[3], 41) << "level 4.1";
  // The low two bits of byte 4 hold the prefix length minus one.
  EXPECT_EQ((avcC[4] & 3) + 1, 4);
  auto parser = NALUnitParser::initWithParams(avcC);
  ASSERT_TRUE(parser);
  EXPECT_EQ(parser->width(), 160);
  EXPECT_EQ(parser->height(), 96);

  auto got = collector.frames();
  for (size_t i = 0; i < got.size(); ++i) EXPECT_DOUBLE_EQ(got[i].pts, accepted[i]) << "frame " << i;
  bool idr = false;
  // NAL type 5 is an IDR slice.
  for (const auto& u : got[0].units) idr |= (u[0] & 0x1F) == 5;
  EXPECT_TRUE(idr) << "the first frame is a key frame";
  int w = 0, h = 0;
  // Every delivered frame must decode into exactly one picture.
  EXPECT_EQ(decodeFrames(avcC, got, &w, &h), int(got.size()));
  EXPECT_EQ(w, 160);
  EXPECT_EQ(h, 96);

  fs::path tmp = kv::foundation::AppPaths::tempDir();
  // Both scratch files exist while the encoder runs.
  EXPECT_TRUE(fs::exists(tmp / "kova_parser.mp4"));
  EXPECT_TRUE(fs::exists(tmp / "kova_cap_1.mp4"));
  e->shutdown();
  // The screen does not outlive the encoder on disk, even while the last
  // writer is still finishing.
  EXPECT_FALSE(fs::exists(tmp / "kova_parser.mp4"));
  EXPECT_FALSE(fs::exists(tmp / "kova_cap_1.mp4"));
  e.reset();
  // Dropping the encoder after shutdown must deliver nothing further.
  EXPECT_EQ(collector.frameCount(), got.size()) << "nothing after shutdown";
}

}  // namespace
