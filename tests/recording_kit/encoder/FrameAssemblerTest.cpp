// Frame assembly straight from NAL-unit bytes: where frames begin, which
// time each frame carries, and what flush and reset hand on.
#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "platform/testing/FakeMovieWriter.h"
#include "recording_kit/VideoEncoder/FrameAssembler.h"
#include "tests/support/LogCapture.h"

using Bytes = std::vector<uint8_t>;
using kv::kit::FrameAssembler;

namespace {

// A unit from its header byte; slices (types 1-5) get first_mb_in_slice.
Bytes unit(uint8_t header, int firstMb = -1) {
  // Units other than slices get one fixed payload byte, so they are never empty.
  if (firstMb < 0) return {header, 0x80};
  // fakemp4::slice builds a unit whose slice header carries firstMb, followed by one payload byte.
  return kv::media::fakemp4::slice(header, static_cast<uint32_t>(firstMb), {0x5A});
}

// Feeds units and records the frames with their times; times are handed
// out from a queue the test fills.
struct Harness {
  // Times queued by the test. The assembler takes the front one for each frame it hands on.
  std::deque<double> times;
  std::vector<KVNALUnitList> frames;
  std::vector<double> pts;
  // The first callback supplies a frame's time and answers false when the queue is empty. The
  // second receives each finished frame with that time.
  FrameAssembler assembler{[this](double& s) {
                             if (times.empty()) return false;
                             s = times.front();
                             times.pop_front();
                             return true;
                           },
                           [this](KVNALUnitList units, double t) {
                             frames.push_back(std::move(units));
                             pts.push_back(t);
                           }};
  std::vector<size_t> sizes() const {
    std::vector<size_t> out;
    for (const auto& f : frames) out.push_back(f.size());
    return out;
  }
};

// pending is the number of units still held for the frame that has not ended.
struct BoundaryCase {
  const char* name;
  std::vector<Bytes> units;
  std::vector<size_t> frames;  // units per frame handed on, in order
  size_t pending;
};

TEST(FrameAssembler, FramesBeginWhereTheBoundaryRuleSays) {
  // Take the SEI case: 0x41 is a reference slice (nal_ref_idc 2), 0x06 is SEI with nal_ref_idc 0.
  // The change of ref_idc ends the first frame as [0x41]. SEI and the IDR slice then form a frame
  // of 2, and the last 0x41 stays pending. That gives {1, 2} and pending 1.
  const std::vector<BoundaryCase> cases = {
      {"a lone frame waits", {unit(0x65, 0)}, {}, 1},
      {"each first_mb 0 slice begins a frame", {unit(0x41, 0), unit(0x41, 0), unit(0x41, 0)}, {1, 1}, 1},
      {"later slices of a picture join it", {unit(0x65, 0), unit(0x65, 30), unit(0x65, 60), unit(0x41, 0)}, {3}, 1},
      {"SEI after a reference slice begins the next frame (nal_ref_idc to 0)",
       {unit(0x41, 0), unit(0x06), unit(0x65, 0), unit(0x41, 0)},
       {1, 2},
       1},
      {"parameter sets after SEI are not checked", {unit(0x06), unit(0x67), unit(0x68), unit(0x65, 0)}, {}, 4},
      {"non-reference to reference begins a frame even mid-picture", {unit(0x01, 0), unit(0x21, 5)}, {1}, 1},
      {"IDR after a non-IDR slice begins a frame", {unit(0x41, 0), unit(0x65, 9)}, {1}, 1},
      {"empty units are ignored", {unit(0x65, 0), Bytes{}, unit(0x41, 0), Bytes{}}, {1}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    // Ten times is more than any case hands on, so no frame falls back to time 0.
    for (int i = 0; i < 10; ++i) h.times.push_back(100.0 + i);
    for (const Bytes& u : c.units) h.assembler.push(u);
    EXPECT_EQ(h.sizes(), c.frames);
    EXPECT_EQ(h.assembler.pendingUnits(), c.pending);
    // Each frame handed on must take exactly one queued time.
    EXPECT_EQ(h.times.size(), 10 - c.frames.size()) << "one time per frame handed on";
  }
}

TEST(FrameAssembler, EachFrameTakesTheOldestTimeAndZeroWhenNoneIsQueued) {
  kv::test::LogCapture log;
  Harness h;
  h.times = {1.5, 1.54};
  // Each first_mb 0 slice ends the frame before it, so four pushes hand on three frames. The third
  // finds the queue empty and carries 0.0.
  for (int i = 0; i < 4; ++i) h.assembler.push(unit(0x41, 0));
  EXPECT_EQ(h.pts, (std::vector<double>{1.5, 1.54, 0.0}));
  EXPECT_TRUE(log.contains("no pts for buffer"));
  // The units come out as they went in.
  ASSERT_EQ(h.frames.size(), 3u);
  EXPECT_EQ(h.frames[0], KVNALUnitList{unit(0x41, 0)});
}

TEST(FrameAssembler, FlushHandsOnThePendingFrameAndResetDropsIt) {
  Harness h;
  h.times = {7.0, 8.0, 9.0};
  // With nothing pending, flush hands on nothing and takes no time.
  h.assembler.flush();
  EXPECT_TRUE(h.frames.empty());
  EXPECT_EQ(h.times.size(), 3u) << "nothing pending takes no time";

  // SEI followed by an IDR slice is held as one frame of two units. Flush hands it on with the
  // oldest time, 7.0.
  h.assembler.push(unit(0x06));
  h.assembler.push(unit(0x65, 0));
  h.assembler.flush();
  EXPECT_EQ(h.sizes(), std::vector<size_t>{2});
  EXPECT_EQ(h.pts, std::vector<double>{7.0});

  h.assembler.push(unit(0x41, 0));
  // reset drops the pending 0x41 without taking a time. Of the three times, only 7.0 is ever used.
  h.assembler.reset();
  EXPECT_EQ(h.assembler.pendingUnits(), 0u);
  h.assembler.flush();
  EXPECT_EQ(h.frames.size(), 1u) << "a dropped frame is never handed on";
  EXPECT_EQ(h.times.size(), 2u) << "and takes no time";
}

}  // namespace
