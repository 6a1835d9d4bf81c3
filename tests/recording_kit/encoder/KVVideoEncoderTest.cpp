// The encoder front and its reading side over the fake movie writer: box
// reading, avcC lookup, frame assembly, time pairing, file rotation and
// shutdown races.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "EncoderTestSupport.h"
#include "platform/foundation/AppPaths.h"
#include "platform/testing/FakeMovieWriter.h"
#include "recording_kit/VideoEncoder/MP4Atom.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TempDir.h"
#include "tests/support/Wait.h"

namespace fs = std::filesystem;
using kv::media::FakeMovieWriters;
using kv::media::MediaTime;
using kv::media::PixelBuffer;
using Bytes = std::vector<uint8_t>;
using namespace kv::media::fakemp4;
using namespace std::chrono_literals;

using kv::test::eventually;

namespace {

void writeBytes(const fs::path& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

Bytes header(uint32_t size, const char* type) {
  Bytes b;
  put32(b, size);
  put32(b, fourcc(type));
  return b;
}

// The pts the fake writer stamped into the first slice of a frame.
int64_t stampedPts(const KVNALUnitList& units) {
  // Takes the first non-IDR or IDR slice that has at least 10 bytes and reads bytes 2 to 9 as a
  // big-endian 64-bit value. Returns -1 when there is none.
  for (const Bytes& u : units) {
    int type = u[0] & 0x1F;
    if ((type == 1 || type == 5) && u.size() >= 10) {
      uint64_t v = 0;
      for (int i = 2; i < 10; ++i) v = (v << 8) | u[i];
      return static_cast<int64_t>(v);
    }
  }
  return -1;
}

// Runs f on another thread; false when it has not returned in time.
bool returnsWithin(std::function<void()> f, std::chrono::seconds limit = 10s) {
  // The future's destructor blocks until f ends, so after a timeout the function returns false
  // only once f has finished.
  auto done = std::async(std::launch::async, std::move(f));
  return done.wait_for(limit) == std::future_status::ready;
}

class EncoderTest : public ::testing::Test {
 protected:
  // Each test gets its own root, so the scratch files of different tests never meet.
  void SetUp() override { kv::foundation::AppPaths::setRoot(dir.path()); }
  void TearDown() override { kv::foundation::AppPaths::setRoot({}); }
  fs::path tmp() const { return dir.path() / "tmp"; }
  // For example, capPath(2) is <root>/tmp/kova_cap_2.mp4.
  std::string capPath(int n) const { return (tmp() / ("kova_cap_" + std::to_string(n) + ".mp4")).string(); }
  std::string probePath() const { return (tmp() / "kova_parser.mp4").string(); }

  std::shared_ptr<KVVideoEncoder> makeEncoder() {
    auto e = KVVideoEncoder::encoderForHeight(96, 160, 500000);
    e->encodeWithBlock(frames.outputBlock(), frames.paramsBlock());
    return e;
  }
  // Feeds frames at 1.0 + i * step seconds; returns what each call answered.
  std::vector<bool> feed(KVVideoEncoder& e, int count, double step = 0.1, int first = 0) {
    std::vector<bool> answers;
    PixelBuffer picture(16, 16);
    // Indices start at first, so a later call can continue the time line.
    for (int i = first; i < first + count; ++i)
      answers.push_back(e.encodeFrame(picture, MediaTime::fromSeconds(1.0 + i * step), MediaTime::fromSeconds(step)));
    return answers;
  }
  int kovaCapFiles() const {
    int n = 0;
    // rfind with position 0 tests for the prefix.
    for (const auto& entry : fs::directory_iterator(tmp()))
      if (entry.path().filename().string().rfind("kova_cap_", 0) == 0) ++n;
    return n;
  }

  kv::test::TempDir dir{"kvenc"};
  FakeMovieWriters writers;
  FrameCollector frames;
  kv::test::LogCapture log;
};

// ---------------------------------------------------------------- boxes

struct BoxCase {
  const char* name;
  Bytes body;
  std::vector<std::tuple<std::string, int64_t, int64_t>> children;  // type, body offset, length
};

TEST_F(EncoderTest, BoxReadingWalksChildrenAndRefusesBadSizes) {
  Bytes large;
  // A size field of 1 means the real size follows in 64 bits: 16 header bytes plus 6 body bytes
  // gives 22.
  put32(large, 1);
  put32(large, fourcc("bbbb"));
  put64(large, 16 + 6);
  large.resize(large.size() + 6, 0xBB);
  // A uuid box has 16 extended-type bytes after the header, so 8+16+3.
  Bytes uuid = header(8 + 16 + 3, "uuid");
  uuid.resize(uuid.size() + 16 + 3, 0x11);
  // Size 0 runs to the end of the parent, here 5 body bytes.
  Bytes toEnd = header(0, "cccc");
  toEnd.resize(toEnd.size() + 5, 0xCC);
  Bytes zero64;
  put32(zero64, 1);
  put32(zero64, fourcc("ffff"));
  put64(zero64, 0);

  // Offsets in the first case: aaaa spans 0..12 with its body at 8. bbbb starts at 12, body 28,
  // ends 34. The uuid body is at 34+24=58, ending at 61. cccc has its body at 69. The other cases
  // claim more bytes than remain, a size under the header, or a header cut short, and each stops
  // the walk.
  const std::vector<BoxCase> cases = {
      {"32-bit, 64-bit, uuid and size 0 to the end",
       concat({box("aaaa", Bytes(4, 0xAA)), large, uuid, toEnd}),
       {{"aaaa", 8, 4}, {"bbbb", 28, 6}, {"uuid", 58, 3}, {"cccc", 69, 5}}},
      {"child past its parent",
       concat({box("aaaa", Bytes(4, 0)), header(100, "dddd"), Bytes(10, 0)}),
       {{"aaaa", 8, 4}}},
      {"box smaller than its header", concat({box("aaaa", {}), header(4, "eeee"), Bytes(8, 0)}), {{"aaaa", 8, 0}}},
      {"64-bit size of 0", concat({zero64, Bytes(8, 0)}), {}},
      {"uuid smaller than its header", concat({header(20, "uuid"), Bytes(12, 0)}), {}},
      {"header cut by the end", Bytes{0, 0, 0, 9, 'g', 'g'}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path p = dir.path() / "boxes.bin";
    writeBytes(p, c.body);
    auto file = kv::media::FileHandle::openForReading(p.string());
    ASSERT_TRUE(file);
    // The root covers the whole file. Its type is only a label.
    auto root = MP4Atom::atomAt(0, static_cast<int64_t>(c.body.size()), MP4Atom::fourcc("root"), file);
    std::vector<std::tuple<std::string, int64_t, int64_t>> seen;
    // The guard caps the walk at 20 children.
    for (int guard = 0; guard < 20; ++guard) {
      auto child = root->nextChild();
      if (!child) break;
      uint32_t t = child->type();
      std::string type = {char(t >> 24), char(t >> 16), char(t >> 8), char(t)};
      seen.emplace_back(type, child->offset(), child->length());
    }
    EXPECT_EQ(seen, c.children);
    EXPECT_EQ(root->nextChild(), nullptr) << "the cursor stays at the bad box";
    EXPECT_EQ(root->childOfType(MP4Atom::fourcc("zzzz"), 0), nullptr);
  }
}

TEST_F(EncoderTest, ChildOfTypeStartsAtTheGivenOffset) {
  // The first box is 9 bytes, so the second starts at 9.
  Bytes body = concat({box("same", {1}), box("same", {2, 2})});
  fs::path p = dir.path() / "boxes.bin";
  writeBytes(p, body);
  auto root =
      MP4Atom::atomAt(0, static_cast<int64_t>(body.size()), 0, kv::media::FileHandle::openForReading(p.string()));
  // The search starts at offset 9, so the first box of the same type is skipped.
  auto second = root->childOfType(MP4Atom::fourcc("same"), 9);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->length(), 2);
  // Asking for 8 bytes yields only the box's 2 body bytes.
  EXPECT_EQ(second->readAt(0, 8), (Bytes{2, 2}));
}

struct ParamsCase {
  const char* name;
  bool withMoov;
  std::vector<std::pair<uint32_t, Bytes>> tracks;
  bool ok;
  Bytes avcC;
  int lengthSize;
};

TEST_F(EncoderTest, ParseParamsTakesTheFirstEnabledTrack) {
  Bytes first = fakeAvcC();
  Bytes second = fakeAvcC();
  // 0xFD & 3 = 1, so prefixes are 1+1 = 2 bytes. The extra byte makes second differ from first.
  second[4] = 0xFD;  // two-byte lengths
  second.push_back(0x42);
  // Track flags 0x7 and 0x6 differ in bit 0, the one that decides which track counts as enabled.
  // The three-byte avcC has no byte 4 to hold the length size, so it is rejected.
  const std::vector<ParamsCase> cases = {
      {"disabled first track", true, {{0x6, first}, {0x7, second}}, true, second, 2},
      {"enabled first track", true, {{0x7, first}, {0x7, second}}, true, first, 4},
      {"no enabled track", true, {{0x6, first}}, false, {}, 0},
      {"no moov", false, {}, false, {}, 0},
      {"avcC too short for its length field", true, {{0x7, Bytes{1, 77, 0}}}, false, {}, 0},
  };
  auto encoder = makeEncoder();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // moov follows mdat, as in a finished movie.
    Bytes file = concat({box("ftyp", Bytes(12, 0)), box("wide", {}), box("mdat", Bytes(40, 7))});
    if (c.withMoov) file = concat({file, movieBox(c.tracks)});
    fs::path p = dir.path() / "probe.mov";
    writeBytes(p, file);
    EXPECT_EQ(encoder->parseParams(p.string()), c.ok);
    if (c.ok) {
      EXPECT_EQ(encoder->getConfigData(), c.avcC);
      EXPECT_EQ(KVVideoEncoderTestAccess::lengthSize(*encoder), c.lengthSize);
    }
  }
  // A file that does not exist is rejected.
  EXPECT_FALSE(encoder->parseParams((dir.path() / "missing.mov").string()));
  encoder->shutdown();
}

// ---------------------------------------------------------------- frame assembly

struct Unit {
  uint8_t header;
  int firstMb;  // -1: no slice header bits at all
};

Bytes makeUnit(const Unit& u) {
  // A bare header byte, with no slice fields.
  if (u.firstMb < 0) return {u.header};
  return slice(u.header, static_cast<uint32_t>(u.firstMb), {0x11, 0x22});
}

struct AssemblyCase {
  const char* name;
  std::vector<Unit> units;
  std::vector<size_t> framesDelivered;  // units per delivered frame, in order
  size_t pending;                       // units of the frame still waiting
};

TEST_F(EncoderTest, FrameAssemblyFollowsTheBoundaryRule) {
  // In the reference case, 0x01 has nal_ref_idc 0. The 0x41 with first_mb 40 still begins a frame
  // because ref_idc changes, and so does the final 0x01 when it changes back: {1, 1} with 1
  // pending.
  const std::vector<AssemblyCase> cases = {
      {"first frame waits for the second", {{0x65, 0}, {0x65, 40}}, {}, 2},
      {"first frame goes when the second begins", {{0x65, 0}, {0x65, 40}, {0x41, 0}}, {2}, 1},
      {"SEI then IDR form one frame", {{0x41, 0}, {0x06, -1}, {0x65, 0}, {0x41, 0}}, {1, 2}, 1},
      {"slice 0 then non-0 is one picture", {{0x41, 0}, {0x41, 40}, {0x41, 0}, {0x41, 7}, {0x41, 0}}, {2, 2}, 1},
      {"reference after non-reference slice", {{0x01, 0}, {0x41, 40}, {0x01, 40}}, {1, 1}, 1},
      {"IDR after non-IDR slice", {{0x41, 0}, {0x65, 40}}, {1}, 1},
      {"parameter sets join the following slice", {{0x06, -1}, {0x67, -1}, {0x68, -1}, {0x65, 0}, {0x41, 0}}, {4}, 1},
      {"a slice with no header bits reads as first_mb 0", {{0x41, 0}, {0x41, -1}}, {1}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FrameCollector collector;
    auto e = KVVideoEncoder::encoderForHeight(96, 160, 500000);
    e->encodeWithBlock(collector.outputBlock(), collector.paramsBlock());
    // One time per unit, so delivered frame i carries 10+i.
    for (size_t i = 0; i < c.units.size(); ++i) KVVideoEncoderTestAccess::pushTime(*e, 10.0 + double(i));
    // Units go straight to onNALU, with no file reading involved.
    for (const Unit& u : c.units) e->onNALU(makeUnit(u));
    auto got = collector.frames();
    std::vector<size_t> sizes;
    for (const auto& f : got) sizes.push_back(f.units.size());
    EXPECT_EQ(sizes, c.framesDelivered);
    EXPECT_EQ(KVVideoEncoderTestAccess::pendingUnits(*e), c.pending);
    for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i].pts, 10.0 + double(i)) << "frame " << i;
    e->shutdown();
  }
}

TEST_F(EncoderTest, FrameWithoutQueuedTimeCarriesZero) {
  auto e = makeEncoder();
  // The second first_mb 0 slice hands on the first frame, and no time is queued for it.
  e->onNALU(makeUnit({0x65, 0}));
  e->onNALU(makeUnit({0x41, 0}));
  auto got = frames.frames();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].pts, 0.0);
  EXPECT_TRUE(log.contains("no pts for buffer"));
  e->shutdown();
}

// ---------------------------------------------------------------- reading a growing file

Bytes fileHead() { return concat({box("ftyp", {'q', 't', ' ', ' ', 0, 0, 0, 0}), box("wide", {}), header(0, "mdat")}); }

// The length goes in lengthSize big-endian bytes. For example, a 5-byte unit with 4 gives 00 00 00
// 05 before it.
Bytes prefixed(const Bytes& unit, int lengthSize = 4) {
  Bytes out;
  for (int shift = 8 * (lengthSize - 1); shift >= 0; shift -= 8)
    out.push_back(static_cast<uint8_t>(unit.size() >> shift));
  out.insert(out.end(), unit.begin(), unit.end());
  return out;
}

TEST_F(EncoderTest, ZeroLengthUnitsAreSkipped) {
  auto e = makeEncoder();
  // Zero-length prefixes sit before, between and after units. Only the two first slices get handed
  // on, and the third slice stays pending.
  Bytes data = concat({fileHead(), Bytes(4, 0), prefixed(makeUnit({0x65, 0})), Bytes(4, 0), Bytes(4, 0),
                       prefixed(makeUnit({0x41, 0})), prefixed(makeUnit({0x41, 0}))});
  fs::path p = dir.path() / "growing.mov";
  writeBytes(p, data);
  KVVideoEncoderTestAccess::openInput(*e, p.string());
  for (int i = 0; i < 3; ++i) KVVideoEncoderTestAccess::pushTime(*e, 5.0 + i);
  // The call must return even though it meets zero-length prefixes.
  ASSERT_TRUE(returnsWithin([&] { e->onFileUpdate(); }));
  auto got = frames.frames();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].units, KVNALUnitList{makeUnit({0x65, 0})});
  EXPECT_EQ(got[1].units, KVNALUnitList{makeUnit({0x41, 0})});
  EXPECT_EQ(KVVideoEncoderTestAccess::readPosition(*e), static_cast<int64_t>(data.size()));
  // A wake-up with nothing new changes nothing.
  e->onFileUpdate();
  e->onFileUpdate();
  EXPECT_EQ(frames.frameCount(), 2u);
  e->shutdown();
}

TEST_F(EncoderTest, ShortDataBeforeTheMediaDataWaits) {
  auto e = makeEncoder();
  fs::path p = dir.path() / "growing.mov";
  Bytes full = concat({fileHead(), prefixed(makeUnit({0x65, 0})), prefixed(makeUnit({0x41, 0}))});
  const size_t headSize = fileHead().size();
  // Only the 8-byte ftyp header is written.
  writeBytes(p, Bytes(full.begin(), full.begin() + 8));  // just the ftyp header
  KVVideoEncoderTestAccess::openInput(*e, p.string());
  KVVideoEncoderTestAccess::pushTime(*e, 1.0);
  e->onFileUpdate();
  EXPECT_EQ(KVVideoEncoderTestAccess::readPosition(*e), 0) << "8 bytes or fewer: nothing is read";
  writeBytes(p, Bytes(full.begin(), full.begin() + static_cast<long>(headSize)));
  e->onFileUpdate();
  EXPECT_FALSE(KVVideoEncoderTestAccess::foundMDAT(*e)) << "the media data header alone waits too";
  // ftyp (16) and wide (8) are skipped, and the position waits at 24, before the 8-byte mdat
  // header.
  EXPECT_EQ(KVVideoEncoderTestAccess::readPosition(*e), static_cast<int64_t>(headSize - 8));
  // Two bytes of the first prefix are enough to enter the media data, at position headSize = 32.
  writeBytes(p, Bytes(full.begin(), full.begin() + static_cast<long>(headSize + 2)));
  e->onFileUpdate();
  EXPECT_TRUE(KVVideoEncoderTestAccess::foundMDAT(*e));
  EXPECT_EQ(KVVideoEncoderTestAccess::readPosition(*e), static_cast<int64_t>(headSize));
  writeBytes(p, full);
  e->onFileUpdate();
  // The IDR frame goes when the 0x41 slice begins, and that slice waits.
  EXPECT_EQ(frames.frameCount(), 1u);
  e->shutdown();
}

TEST_F(EncoderTest, UnskippableBoxBeforeMediaDataStopsReadingThatFile) {
  // None of these sizes gives a way past the free box to the media data.
  for (uint32_t size : {0u, 1u, 4u, 7u}) {
    SCOPED_TRACE(size);
    auto e = makeEncoder();
    fs::path p = dir.path() / "bad.mov";
    writeBytes(p, concat({header(size, "free"), Bytes(64, 0), header(0, "mdat"), prefixed(makeUnit({0x65, 0}))}));
    KVVideoEncoderTestAccess::openInput(*e, p.string());
    ASSERT_TRUE(returnsWithin([&] { e->onFileUpdate(); })) << "must not loop for ever";
    EXPECT_TRUE(KVVideoEncoderTestAccess::badFile(*e));
    EXPECT_FALSE(KVVideoEncoderTestAccess::foundMDAT(*e));
    EXPECT_TRUE(log.contains("Unreadable box size"));
    e->shutdown();
  }
}

// ---------------------------------------------------------------- the whole front over the fake writer

TEST_F(EncoderTest, ParameterSetsComeOnceBeforeTheFirstFrame) {
  auto e = makeEncoder();
  // Six frames at 1.0 to 1.5 s.
  auto answers = feed(*e, 6);
  EXPECT_EQ(answers, std::vector<bool>(6, true));
  ASSERT_TRUE(frames.waitForFrames(5, 5s))
      << "got " << frames.frameCount() << " params " << frames.params().size() << " log:\n"
      << ::testing::PrintToString(log.lines()) << "\nevents " << ::testing::PrintToString(writers.events());
  ASSERT_EQ(frames.params().size(), 1u);
  EXPECT_EQ(frames.params()[0], fakeAvcC());
  EXPECT_FALSE(frames.frameBeforeParams());
  EXPECT_EQ(e->getConfigData(), fakeAvcC());
  // The probe file takes only the first frame, and the output file takes all six. Both append
  // events carry the same number, 1000000, for that first frame's time.
  EXPECT_EQ(writers.countEvents("append " + probePath()), 1);
  EXPECT_EQ(writers.countEvents("append " + capPath(1)), 6);
  EXPECT_TRUE(writers.hasEvent("append " + probePath() + " 1000000"));
  EXPECT_TRUE(writers.hasEvent("append " + capPath(1) + " 1000000"));
  auto got = frames.frames();
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].pts, MediaTime::fromSeconds(1.0 + 0.1 * double(i)).seconds());
    EXPECT_EQ(stampedPts(got[i].units), MediaTime::fromSeconds(1.0 + 0.1 * double(i)).value);
  }
  // Three units in the first frame.
  EXPECT_EQ(got[0].units.size(), 3u) << "SEI and both IDR slices";
  e->shutdown();
  // Shutdown delivers no second avcC.
  EXPECT_EQ(frames.params().size(), 1u);
}

struct RefusalCase {
  const char* name;
  bool notReady;  // otherwise the append itself refuses
};

TEST_F(EncoderTest, RefusedFrameDropsItsTime) {
  for (const RefusalCase& c : {RefusalCase{"append refused", false}, RefusalCase{"writer not ready", true}}) {
    SCOPED_TRACE(c.name);
    kv::test::TempDir root("kvenc");
    kv::foundation::AppPaths::setRoot(root.path());
    FakeMovieWriters local;
    FrameCollector collector;
    std::string cap1 = (root.path() / "tmp" / "kova_cap_1.mp4").string();
    // Index 3 is the fourth frame offered to the first output file.
    auto refuseFourth = [cap1](const std::string& path, int index) { return path == cap1 && index == 3; };
    if (c.notReady) {
      // Not ready once, when the fourth frame is offered.
      auto fired = std::make_shared<std::atomic<bool>>(false);
      local.notReadyWhen([refuseFourth, fired](const std::string& path, int index) {
        return refuseFourth(path, index) && !fired->exchange(true);
      });
    } else {
      local.refuseWhen(refuseFourth);
    }
    auto e = KVVideoEncoder::encoderForHeight(96, 160, 500000);
    e->encodeWithBlock(collector.outputBlock(), collector.paramsBlock());
    auto answers = feed(*e, 8);
    EXPECT_EQ(answers, (std::vector<bool>{true, true, true, false, true, true, true, true}));
    ASSERT_TRUE(collector.waitForFrames(6, 5s))
        << "got " << collector.frameCount() << " params " << collector.params().size() << " log:\n"
        << ::testing::PrintToString(log.lines()) << "\nevents " << ::testing::PrintToString(local.events());
    auto got = collector.frames();
    // Frame 3's time is dropped along with it. Delivered times skip 1.3, and each stamped pts
    // matches its delivered time. Of 8 offers, 7 are written and 6 handed on.
    const std::vector<int> expected = {0, 1, 2, 4, 5, 6};
    ASSERT_EQ(got.size(), expected.size());
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].pts, MediaTime::fromSeconds(1.0 + 0.1 * expected[i]).seconds()) << "frame " << i;
      EXPECT_EQ(stampedPts(got[i].units), MediaTime::fromSeconds(got[i].pts).value) << "frame " << i;
    }
    EXPECT_EQ(KVVideoEncoderTestAccess::queuedTimes(*e), 1u) << "only the pending frame's time waits";
    e->shutdown();
  }
}

TEST_F(EncoderTest, RefusedProbeFrameCancelsTheProbe) {
  // Every append to the probe file is refused.
  writers.refuseWhen([this](const std::string& path, int) { return path == probePath(); });
  auto e = makeEncoder();
  // The refused first frame is answered false, the probe is cancelled, and its time is not kept.
  EXPECT_FALSE(e->encodeFrame(PixelBuffer(16, 16), MediaTime::fromSeconds(1.0), MediaTime{}));
  EXPECT_TRUE(log.contains("encodeFrame failed!"));
  EXPECT_TRUE(writers.hasEvent("cancel " + probePath()));
  EXPECT_EQ(KVVideoEncoderTestAccess::queuedTimes(*e), 0u);
  // Later frames go to the output file only.
  EXPECT_TRUE(e->encodeFrame(PixelBuffer(16, 16), MediaTime::fromSeconds(1.1), MediaTime{}));
  EXPECT_EQ(writers.countEvents("append " + probePath()), 0);
  e->shutdown();
  // No avcC is delivered in this run.
  EXPECT_TRUE(frames.params().empty());
}

TEST_F(EncoderTest, FailedWriterLogsItsError) {
  // Appends from index 2 of the first output file on are answered false, the failed one and the
  // next.
  writers.failWhen([this](const std::string& path, int index) { return path == capPath(1) && index == 2; });
  auto e = makeEncoder();
  auto answers = feed(*e, 4);
  EXPECT_EQ(answers, (std::vector<bool>{true, true, false, false}));
  EXPECT_TRUE(log.contains("NAL 2XZS writer error: injected failure at append 2"));
  e->shutdown();
}

TEST_F(EncoderTest, FilesRotateAndSwapsKeepOrderAndTimes) {
  // The swap threshold drops to 4096 bytes. With 600-byte payloads a file passes it after about
  // seven frames.
  kv::foundation::Backends::Override<int64_t> smallFiles(KVVideoEncoder::swapFileBytesSlot(), 4096);
  writers.setPayloadBytes(600);
  auto e = makeEncoder();
  const int count = 60;
  PixelBuffer picture(16, 16);
  std::vector<bool> answers;
  for (int i = 0; i < count; ++i) {
    answers.push_back(e->encodeFrame(picture, MediaTime::fromSeconds(2.0 + 0.04 * i), MediaTime{}));
    // Let the reader keep up now and then so that each file is swapped near
    // the threshold rather than after the feed.
    if (i % 4 == 3) eventually([&] { return frames.frameCount() + 2 >= size_t(i); }, 5s);
  }
  EXPECT_EQ(answers, std::vector<bool>(count, true));
  // All 60 frames but the last, which stays pending.
  ASSERT_TRUE(frames.waitForFrames(count - 1)) << "got " << frames.frameCount();
  auto got = frames.frames();
  for (int i = 0; i < count - 1; ++i) {
    EXPECT_EQ(got[i].pts, MediaTime::fromSeconds(2.0 + 0.04 * i).seconds()) << "frame " << i;
    EXPECT_EQ(stampedPts(got[i].units), MediaTime::fromSeconds(2.0 + 0.04 * i).value) << "frame " << i;
  }
  std::vector<std::string> created;
  for (const auto& ev : writers.events())
    if (ev.rfind("create ", 0) == 0 && ev.find("kova_cap_") != std::string::npos) created.push_back(ev.substr(7));
  ASSERT_GE(created.size(), 7u) << "the files must wrap around";
  // Files rotate through kova_cap_1 to kova_cap_5. The sixth file created, i=5, is kova_cap_1
  // again.
  for (size_t i = 0; i < created.size(); ++i) EXPECT_EQ(created[i], capPath(int(i % 5) + 1)) << i;
  EXPECT_TRUE(log.contains("Swap to file 2"));
  // Only the file in use remains.
  EXPECT_EQ(kovaCapFiles(), 1) << "every drained file is deleted";
  // For example, 8 files created gives 7 % 5 + 1 = 3.
  EXPECT_EQ(KVVideoEncoderTestAccess::currentFile(*e), int(created.size() - 1) % 5 + 1);
  e->shutdown();
}

TEST_F(EncoderTest, BitRateEstimateCountsTheFirstSecond) {
  auto e = makeEncoder();
  // The estimate is 0 before any frame.
  EXPECT_EQ(e->bitspersecond(), 0);
  std::vector<bool> answers;
  PixelBuffer picture(16, 16);
  // Frames are 0.25 s apart from 3.0. Only the four before 4.0 fall in the first second.
  for (int i = 0; i < 10; ++i)
    answers.push_back(e->encodeFrame(picture, MediaTime::fromSeconds(3.0 + 0.25 * i), MediaTime{}));
  ASSERT_TRUE(frames.waitForFrames(9));
  int64_t bits = 0;
  for (const auto& f : frames.frames()) {
    if (f.pts - 3.0 >= 1.0) continue;
    for (const auto& u : f.units) bits += 8 * int64_t(u.size());
  }
  EXPECT_GT(bits, 0);
  // The estimate equals the bits of the units delivered within the first second.
  EXPECT_EQ(e->bitspersecond(), bits);
  e->shutdown();
}

// ---------------------------------------------------------------- shutdown

TEST_F(EncoderTest, ShutdownBeforeTheFirstFrameReturns) {
  auto e = makeEncoder();
  ASSERT_TRUE(returnsWithin([&] { e->shutdown(); }));
  // After shutdown, frames are refused.
  EXPECT_FALSE(e->encodeFrame(PixelBuffer(16, 16), MediaTime::fromSeconds(1.0), MediaTime{}));
  EXPECT_TRUE(frames.params().empty());
  EXPECT_EQ(frames.frameCount(), 0u);
  ASSERT_TRUE(returnsWithin([&] { e->shutdown(); })) << "a second shutdown is harmless";
}

struct LateCompletionCase {
  const char* name;
  bool dropEncoder;  // the encoder is released before the completion comes
};

TEST_F(EncoderTest, ProbeCompletionAfterShutdownDeliversNothing) {
  for (const LateCompletionCase& c :
       {LateCompletionCase{"encoder kept", false}, LateCompletionCase{"encoder dropped", true}}) {
    SCOPED_TRACE(c.name);
    FrameCollector collector;
    // Held completions keep the probe from finishing before shutdown.
    writers.holdCompletions(true);
    int before = writers.completionsRun();
    auto e = KVVideoEncoder::encoderForHeight(96, 160, 500000);
    e->encodeWithBlock(collector.outputBlock(), collector.paramsBlock());
    EXPECT_TRUE(e->encodeFrame(PixelBuffer(16, 16), MediaTime::fromSeconds(1.0), MediaTime{}));
    ASSERT_TRUE(returnsWithin([&] { e->shutdown(); })) << "shutdown must not wait for a held probe";
    if (c.dropEncoder) e.reset();
    writers.holdCompletions(false);
    // Two completions must run: the probe's and the output file's.
    ASSERT_TRUE(eventually([&] { return writers.completionsRun() >= before + 2; }))
        << "the probe's and the output's completions";
    EXPECT_TRUE(collector.params().empty());
    EXPECT_EQ(collector.frameCount(), 0u);
  }
}

// The scratch files hold the screen: none may stay once the encoder is shut
// down, neither those of a finished run nor one that a late completion could
// still be writing.
TEST_F(EncoderTest, ShutdownLeavesNoScratchFiles) {
  struct Case {
    const char* name;
    int frames;            // frames fed before the shutdown
    bool holdCompletions;  // the probe's and the writers' completions wait until after it
  };
  const Case cases[] = {
      {"before the first frame", 0, false},
      {"probe still finishing", 3, true},
      {"after swaps", 40, false},
  };
  kv::foundation::Backends::Override<int64_t> smallFiles(KVVideoEncoder::swapFileBytesSlot(), 4096);
  writers.setPayloadBytes(600);
  // Matches both kova_parser.mp4 and the kova_cap_ files.
  auto scratchFiles = [&] {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(tmp()))
      if (entry.path().filename().string().rfind("kova_", 0) == 0) names.push_back(entry.path().filename());
    return names;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FrameCollector collector;
    writers.holdCompletions(c.holdCompletions);
    int before = writers.completionsRun();
    auto e = KVVideoEncoder::encoderForHeight(96, 160, 500000);
    e->encodeWithBlock(collector.outputBlock(), collector.paramsBlock());
    PixelBuffer picture(16, 16);
    for (int i = 0; i < c.frames; ++i) {
      e->encodeFrame(picture, MediaTime::fromSeconds(1.0 + 0.04 * i), MediaTime{});
      if (!c.holdCompletions && i % 4 == 3) eventually([&] { return collector.frameCount() + 2 >= size_t(i); }, 5s);
    }
    if (c.frames > 0) {
      ASSERT_FALSE(scratchFiles().empty()) << "the run wrote its files";
    }
    ASSERT_TRUE(returnsWithin([&] { e->shutdown(); }));
    // The files are gone as soon as shutdown returns, even while completions are held.
    EXPECT_EQ(scratchFiles(), std::vector<std::string>{});
    writers.holdCompletions(false);
    if (c.frames > 0) {
      // Waits for at least one held completion to run before the second check.
      ASSERT_TRUE(eventually([&] { return writers.completionsRun() > before; }));
    }
    e.reset();
    EXPECT_EQ(scratchFiles(), std::vector<std::string>{}) << "a late completion makes none again";
  }
}

TEST_F(EncoderTest, SwapUnderWayAtShutdownDeliversNothingMore) {
  for (const LateCompletionCase& c :
       {LateCompletionCase{"encoder kept", false}, LateCompletionCase{"encoder dropped", true}}) {
    SCOPED_TRACE(c.name);
    kv::test::TempDir root("kvenc");
    kv::foundation::AppPaths::setRoot(root.path());
    std::string cap1 = (root.path() / "tmp" / "kova_cap_1.mp4").string();
    FakeMovieWriters local;
    local.setPayloadBytes(600);
    kv::foundation::Backends::Override<int64_t> smallFiles(KVVideoEncoder::swapFileBytesSlot(), 4096);
    FrameCollector collector;
    auto e = KVVideoEncoder::encoderForHeight(96, 160, 500000);
    e->encodeWithBlock(collector.outputBlock(), collector.paramsBlock());
    PixelBuffer picture(16, 16);
    int i = 0;
    ASSERT_TRUE(e->encodeFrame(picture, MediaTime::fromSeconds(1.0), MediaTime{}));
    ASSERT_TRUE(collector.waitForParams());
    // From here on, the finish of the file being swapped out stays pending until shutdown is over.
    local.holdCompletions(true);  // from here the old file's finish waits
    // Frames are fed until the writer of kova_cap_1 starts finishing, or 200 frames.
    while (!local.hasEvent("finish " + cap1) && i < 200) {
      ++i;
      ASSERT_TRUE(e->encodeFrame(picture, MediaTime::fromSeconds(1.0 + 0.04 * i), MediaTime{}));
      // Lets the reader nearly catch up before the next frame, unless the swap has begun.
      eventually([&] { return collector.frameCount() + 1 >= size_t(i) || local.hasEvent("finish " + cap1); }, 2s);
    }
    ASSERT_TRUE(local.hasEvent("finish " + cap1)) << "no swap happened";
    ASSERT_TRUE(returnsWithin([&] { e->shutdown(); }));
    // The count is taken right after shutdown. The late completion must not add to it.
    size_t delivered = collector.frameCount();
    if (c.dropEncoder) e.reset();
    int before = local.completionsRun();
    local.holdCompletions(false);
    ASSERT_TRUE(eventually([&] { return local.completionsRun() > before; }));
    // kova_cap_1 is still deleted once its completion runs, even when the encoder has been
    // dropped.
    ASSERT_TRUE(eventually([&] { return !fs::exists(cap1); })) << "the old file is still deleted";
    EXPECT_EQ(collector.frameCount(), delivered);
  }
}

}  // namespace
