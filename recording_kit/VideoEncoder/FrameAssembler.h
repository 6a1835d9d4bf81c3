// Frame assembly of an H.264 stream: NAL units in decoding order in, whole
// frames out, each with its presentation time.
//
// A frame ends where the next one begins. While the previous unit was a
// slice or a data partition (type below 6), a unit begins a new frame when
// its nal_ref_idc turns to or from 0, when it is an IDR slice after another
// type, or when it is a slice (types 1-5) whose first_mb_in_slice is 0. Any
// other unit (SEI, parameter sets) joins the frame that is pending, or opens
// one. The last frame is handed on only when the next one begins (or on
// flush).
//
// Times come from a source given at creation, oldest first, one per frame;
// a frame for which none is queued carries 0 ("no pts for buffer").
//
// No files and no locks: it is driven from one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

// The NAL units of one encoded frame, each without length prefix or start code.
using KVNALUnitList = std::vector<std::vector<uint8_t>>;

namespace kv::kit {

class FrameAssembler {
 public:
  // Takes the oldest queued time; false when none is queued.
  using TimeSource = std::function<bool(double& seconds)>;
  using FrameSink = std::function<void(KVNALUnitList units, double pts)>;

  FrameAssembler(TimeSource times, FrameSink sink);

  // One unit in; the pending frame goes to the sink first when this unit
  // begins a new one. Empty units are ignored.
  void push(std::vector<uint8_t> unit);
  // Hands on the pending frame now; nothing when there is none.
  void flush();
  // Forgets the pending frame without handing it on.
  void reset() { pending_.clear(); }
  size_t pendingUnits() const { return pending_.size(); }

 private:
  bool beginsFrame(const std::vector<uint8_t>& unit, int32_t idc, int32_t type) const;

  TimeSource times_;
  FrameSink sink_;
  int32_t prevIdc_ = 0;
  int32_t prevType_ = 0;
  KVNALUnitList pending_;  // empty: no frame pending
};

}  // namespace kv::kit
