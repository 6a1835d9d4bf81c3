/*
 * Groups NAL units into frames: push asks beginsFrame whether a unit starts a new frame and
 * flushes the pending one first, and flush pairs the pending units with the oldest time before
 * handing them to the sink.
 */
#include "recording_kit/VideoEncoder/FrameAssembler.h"

#include <algorithm>
#include <climits>

#include "recording_kit/KVLog.h"
#include "recording_kit/NALUnit.h"

namespace kv::kit {

FrameAssembler::FrameAssembler(TimeSource times, FrameSink sink) : times_(std::move(times)), sink_(std::move(sink)) {}

bool FrameAssembler::beginsFrame(const std::vector<uint8_t>& unit, int32_t idc, int32_t type) const {
  if (idc != prevIdc_ && (idc == 0 || prevIdc_ == 0)) return true;
  if (type != prevType_ && type == 5) return true;
  if (type >= 1 && type <= 5) {
    // The reader only borrows the vector's bytes, its length clamped to int32.
    NALUnit reader(unit.data(), static_cast<int32_t>(std::min<size_t>(unit.size(), INT32_MAX)));
    reader.ResetBits();
    reader.SkipBits(8);
    return reader.ReadUE() == 0;  // first_mb_in_slice
  }
  return false;
}

void FrameAssembler::push(std::vector<uint8_t> unit) {
  if (unit.empty()) return;
  const int32_t idc = unit[0] & 0x60;
  const int32_t type = unit[0] & 0x1F;
  if (!pending_.empty() && prevType_ < 6 && beginsFrame(unit, idc, type)) flush();
  prevType_ = type;
  prevIdc_ = idc;
  if (pending_.empty()) pending_.reserve(2);
  pending_.push_back(std::move(unit));
}

void FrameAssembler::flush() {
  if (pending_.empty()) return;
  double pts = 0;
  if (!times_ || !times_(pts)) {
    KV_LOG_INFO("no pts for buffer");
    pts = 0;
  }
  KVNALUnitList frame;
  // The swap leaves pending_ empty for the next frame and hands the units on without copying them.
  frame.swap(pending_);
  if (sink_) sink_(std::move(frame), pts);
}

}  // namespace kv::kit
