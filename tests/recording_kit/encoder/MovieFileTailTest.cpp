// Reading a movie file while it grows: units come out whole and in order
// however the writes are cut, and a finished file is drained to the exact
// end of its media data.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/media/FileHandle.h"
#include "platform/testing/FakeMovieWriter.h"
#include "recording_kit/VideoEncoder/MovieFileTail.h"
#include "tests/support/TempDir.h"

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;
using kv::kit::MovieFileTail;
using namespace kv::media::fakemp4;

namespace {

void append(const fs::path& path, const uint8_t* data, size_t size) {
  std::ofstream out(path, std::ios::binary | std::ios::app);
  out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
}

Bytes prefixed(const Bytes& unit, int lengthSize) {
  Bytes out;
  for (int shift = 8 * (lengthSize - 1); shift >= 0; shift -= 8)
    out.push_back(static_cast<uint8_t>(unit.size() >> shift));
  out.insert(out.end(), unit.begin(), unit.end());
  return out;
}

Bytes mdatHeader(uint32_t size) {
  Bytes b;
  put32(b, size);
  put32(b, fourcc("mdat"));
  return b;
}

// Units of assorted sizes, each with its index in the payload.
std::vector<Bytes> someUnits() {
  std::vector<Bytes> units;
  for (size_t i = 0; i < 9; ++i) {
    Bytes u(1 + (i * 37) % 300, static_cast<uint8_t>(0x40 + i));
    u[0] = i == 0 ? 0x65 : 0x41;
    units.push_back(u);
  }
  return units;
}

std::unique_ptr<MovieFileTail> openTail(const fs::path& path, int lengthSize) {
  auto tail = std::make_unique<MovieFileTail>(kv::media::FileHandle::openForReading(path.string()));
  tail->setLengthSize(lengthSize);
  return tail;
}

TEST(MovieFileTail, UnitsComeOutWholeHoweverTheWritesAreCut) {
  for (int lengthSize : {4, 2, 1}) {
    const auto units = someUnits();
    Bytes file = concat(
        {box("ftyp", {'q', 't', ' ', ' ', 0, 0, 0, 0}), box("free", Bytes(20, 0)), box("wide", {}), mdatHeader(0)});
    const size_t mediaStart = file.size();
    for (size_t i = 0; i < units.size(); ++i) {
      if (i == 3) file.insert(file.end(), lengthSize, 0);  // a zero-length unit is skipped
      const Bytes u = lengthSize == 1
                          ? Bytes(units[i].begin(), units[i].begin() + std::min<size_t>(units[i].size(), 255))
                          : units[i];
      const Bytes p = prefixed(u, lengthSize);
      file.insert(file.end(), p.begin(), p.end());
    }
    for (size_t piece : {size_t(1), size_t(3), size_t(7), size_t(8), size_t(64), file.size()}) {
      SCOPED_TRACE("length field " + std::to_string(lengthSize) + ", pieces of " + std::to_string(piece));
      kv::test::TempDir dir("kvtail");
      const fs::path path = dir / "growing.mov";
      append(path, nullptr, 0);
      auto tail = openTail(path, lengthSize);
      std::vector<Bytes> got;
      for (size_t at = 0; at < file.size(); at += piece) {
        append(path, file.data() + at, std::min(piece, file.size() - at));
        tail->readAvailable([&](Bytes u) { got.push_back(std::move(u)); });
      }
      ASSERT_TRUE(tail->inMediaData());
      EXPECT_FALSE(tail->badFile());
      EXPECT_EQ(tail->position(), static_cast<int64_t>(file.size()));
      ASSERT_EQ(got.size(), units.size());
      for (size_t i = 0; i < got.size(); ++i) {
        Bytes want = lengthSize == 1
                         ? Bytes(units[i].begin(), units[i].begin() + std::min<size_t>(units[i].size(), 255))
                         : units[i];
        EXPECT_EQ(got[i], want) << "unit " << i;
      }
      EXPECT_GT(tail->position(), static_cast<int64_t>(mediaStart));
    }
  }
}

struct DrainCase {
  const char* name;
  int sizeForm;        // 0: size never written (the writer failed), 32: the final size
  bool scannedBefore;  // the media data was found by reading before the drain
};

TEST(MovieFileTail, DrainStopsAtTheEndOfTheMediaData) {
  const DrainCase cases[] = {
      {"32-bit size", 32, true},
      {"size never written: to the end of the file", 0, true},
      {"drained before any read", 32, false},
  };
  for (const DrainCase& c : cases) {
    SCOPED_TRACE(c.name);
    const auto units = someUnits();
    Bytes media;
    for (const Bytes& u : units) {
      Bytes p = prefixed(u, 4);
      media.insert(media.end(), p.begin(), p.end());
    }
    Bytes head = box("ftyp", {'q', 't', ' ', ' ', 0, 0, 0, 0});
    // The finished size as the writer leaves it in the header when it ends.
    const Bytes mdat = mdatHeader(c.sizeForm == 32 ? uint32_t(8 + media.size()) : 0);
    // What follows the media data: the movie box, whose bytes would read as
    // a bogus unit if the drain ran past the media data.
    const Bytes moov = c.sizeForm == 0 ? Bytes{} : box("moov", Bytes(40, 0x07));
    kv::test::TempDir dir("kvtail");
    const fs::path path = dir / "finished.mov";
    const Bytes partial = concat({head, mdat, Bytes(media.begin(), media.begin() + 100)});
    append(path, partial.data(), partial.size());
    auto tail = openTail(path, 4);
    std::vector<Bytes> got;
    auto sink = [&](Bytes u) { got.push_back(std::move(u)); };
    if (c.scannedBefore) tail->readAvailable(sink);
    const Bytes rest = concat({Bytes(media.begin() + 100, media.end()), moov});
    append(path, rest.data(), rest.size());
    tail->drainToEnd(sink);
    EXPECT_EQ(got, units);
    EXPECT_EQ(tail->position(), static_cast<int64_t>(head.size() + mdat.size() + media.size()));
  }
}

// A length field is read from the file: it must never size a buffer beyond
// what the file holds or what any frame needs.
TEST(MovieFileTail, RefusesAUnitLongerThanTheFileOrAnyFrame) {
  struct OversizeCase {
    const char* name;
    uint32_t mdatSize;  // declared in the header; 0: never written
    uint32_t unitLength;
    bool drain;  // read as a finished file (else while it grows)
  };
  const OversizeCase cases[] = {
      {"media data declared as 4 GiB, a unit of 2 GiB: drained", 0xFFFFFFF0u, 0x80000000u, true},
      {"a unit past the end of a finished file", 0, 5000, true},
      {"a unit above any frame, while the file grows", 0, 0x7FFFFFF0u, false},
  };
  for (const OversizeCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes good = prefixed(Bytes(40, 0x41), 4);
    Bytes bad;
    put32(bad, c.unitLength);
    bad.insert(bad.end(), 64, 0x42);  // far fewer bytes than the length says
    const Bytes file = concat({box("ftyp", {'q', 't', ' ', ' ', 0, 0, 0, 0}), mdatHeader(c.mdatSize), good, bad});
    kv::test::TempDir dir("kvtail");
    const fs::path path = dir / "bad.mov";
    append(path, file.data(), file.size());
    auto tail = openTail(path, 4);
    std::vector<Bytes> got;
    auto sink = [&](Bytes u) { got.push_back(std::move(u)); };
    if (c.drain) tail->drainToEnd(sink);
    else tail->readAvailable(sink);
    ASSERT_EQ(got.size(), 1u) << "the good unit before it is read";
    EXPECT_TRUE(tail->badFile());
    tail->readAvailable(sink);
    tail->drainToEnd(sink);
    EXPECT_EQ(got.size(), 1u) << "nothing more is read from a bad file";
  }
  {
    SCOPED_TRACE("a unit not written yet is waited for, not refused");
    kv::test::TempDir dir("kvtail");
    const fs::path path = dir / "growing.mov";
    const Bytes unit = prefixed(Bytes(5000, 0x41), 4);
    const Bytes head = concat({box("ftyp", {'q', 't', ' ', ' ', 0, 0, 0, 0}), mdatHeader(0)});
    append(path, head.data(), head.size());
    append(path, unit.data(), 100);
    auto tail = openTail(path, 4);
    std::vector<Bytes> got;
    tail->readAvailable([&](Bytes u) { got.push_back(std::move(u)); });
    EXPECT_TRUE(got.empty());
    EXPECT_FALSE(tail->badFile());
    append(path, unit.data() + 100, unit.size() - 100);
    tail->readAvailable([&](Bytes u) { got.push_back(std::move(u)); });
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].size(), 5000u);
  }
}

TEST(FileHandle, ReadsNeverSizeABufferPastTheFile) {
  kv::test::TempDir dir("kvtail");
  const fs::path path = dir / "small";
  const Bytes ten(10, 7);
  append(path, ten.data(), ten.size());
  auto file = kv::media::FileHandle::openForReading(path.string());
  ASSERT_TRUE(file);
  file->seek(4);
  // A count of 4 GiB would throw or exhaust memory if it sized the buffer.
  EXPECT_EQ(file->read(size_t(1) << 32).size(), 6u);
  EXPECT_EQ(file->offset(), 10);
  EXPECT_TRUE(file->read(size_t(1) << 32).empty());
  EXPECT_EQ(file->readAt(8, size_t(1) << 32).size(), 2u);
  EXPECT_TRUE(file->readAt(20, 5).empty());
}

}  // namespace
