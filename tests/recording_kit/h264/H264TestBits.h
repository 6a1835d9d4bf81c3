// Builds H.264 bit strings by hand for the parameter-parsing tests.
#pragma once

#include <cstdint>
#include <vector>

namespace kv::test {

class BitWriter {
 public:
  void bit(uint32_t b) {
    if (bits_ % 8 == 0) bytes_.push_back(0);
    if (b) bytes_.back() |= uint8_t(0x80 >> (bits_ % 8));
    ++bits_;
  }
  void bits(uint64_t value, int n) {
    for (int i = n - 1; i >= 0; --i) bit((value >> i) & 1);
  }
  void ue(uint64_t v) {
    uint64_t x = v + 1;
    int len = 0;
    while ((x >> len) > 1) ++len;
    bits(0, len);
    bits(x, len + 1);
  }
  void se(int64_t v) { ue(v > 0 ? uint64_t(2 * v - 1) : uint64_t(-2 * v)); }
  // rbsp_stop_one_bit and zero bits up to the byte boundary.
  void trailing() {
    bit(1);
    while (bits_ % 8) bit(0);
  }
  size_t bitCount() const { return bits_; }
  const std::vector<uint8_t>& bytes() const { return bytes_; }

 private:
  std::vector<uint8_t> bytes_;
  size_t bits_ = 0;
};

// Inserts emulation-prevention bytes: 00 00 0x (x <= 3) becomes 00 00 03 0x.
inline std::vector<uint8_t> escapeRbsp(const std::vector<uint8_t>& rbsp) {
  std::vector<uint8_t> out;
  int zeros = 0;
  for (uint8_t b : rbsp) {
    if (zeros >= 2 && b <= 3) {
      out.push_back(3);
      zeros = 0;
    }
    out.push_back(b);
    zeros = b == 0 ? zeros + 1 : 0;
  }
  return out;
}

// An avcC record around one SPS and one PPS (either may be empty: then none).
inline std::vector<uint8_t> makeAvcC(const std::vector<uint8_t>& sps, const std::vector<uint8_t>& pps,
                                     int lengthSize = 4) {
  std::vector<uint8_t> r = {1,
                            sps.size() > 1 ? sps[1] : uint8_t(66),
                            sps.size() > 2 ? sps[2] : uint8_t(0),
                            sps.size() > 3 ? sps[3] : uint8_t(30),
                            uint8_t(0xFC | (lengthSize - 1)),
                            uint8_t(0xE0 | (sps.empty() ? 0 : 1))};
  if (!sps.empty()) {
    r.push_back(uint8_t(sps.size() >> 8));
    r.push_back(uint8_t(sps.size()));
    r.insert(r.end(), sps.begin(), sps.end());
  }
  r.push_back(pps.empty() ? 0 : 1);
  if (!pps.empty()) {
    r.push_back(uint8_t(pps.size() >> 8));
    r.push_back(uint8_t(pps.size()));
    r.insert(r.end(), pps.begin(), pps.end());
  }
  return r;
}

}  // namespace kv::test

namespace kv::test {

// The fields of a hand-made SPS; the defaults give Main profile 640 x 1136.
struct SpsFields {
  int profile = 77;
  int compatibility = 0x40;
  int level = 41;
  int chromaFormat = 1;
  // Scaling lists when the matrix is present: per list the target entries
  // (scan order); an empty list is "not present"; {0} uses the default list.
  bool scalingMatrix = false;
  std::vector<std::vector<int>> scalingLists;
  int frameBitsMinus4 = 0;
  int pocType = 0;
  int pocLsbMinus4 = 2;
  std::vector<int> pocCycle;  // offsets for POC type 1
  int widthMbs = 40;
  int heightMapUnits = 71;
  bool frameOnly = true;
};

// The escaped SPS unit (header 0x67 first). *sizeBits receives the RBSP bit
// position just after direct_8x8_inference_flag (header byte included).
inline std::vector<uint8_t> makeSps(const SpsFields& f, size_t* sizeBits = nullptr) {
  BitWriter w;
  w.bits(0x67, 8);
  w.bits(f.profile, 8);
  w.bits(f.compatibility, 8);
  w.bits(f.level, 8);
  w.ue(0);  // seq_parameter_set_id
  static const int high[] = {100, 110, 122, 244, 44, 83, 86, 118, 128};
  bool isHigh = false;
  for (int p : high) isHigh |= p == f.profile;
  if (isHigh) {
    w.ue(f.chromaFormat);
    if (f.chromaFormat == 3) w.bit(0);
    w.ue(0);
    w.ue(0);
    w.bit(0);
    w.bit(f.scalingMatrix);
    if (f.scalingMatrix) {
      size_t lists = f.chromaFormat == 3 ? 12 : 8;
      for (size_t i = 0; i < lists; ++i) {
        const std::vector<int> targets = i < f.scalingLists.size() ? f.scalingLists[i] : std::vector<int>{};
        w.bit(!targets.empty());
        if (targets.empty()) continue;
        int last = 8;
        size_t size = i < 6 ? 16 : 64;
        for (size_t j = 0; j < size; ++j) {
          int target = targets[j % targets.size()];
          int delta = ((target - last) % 256 + 256) % 256;
          if (delta > 127) delta -= 256;
          w.se(delta);
          if (target == 0) break;  // next scale 0: the rest repeats the last
          last = target;
        }
      }
    }
  }
  w.ue(f.frameBitsMinus4);
  w.ue(f.pocType);
  if (f.pocType == 0) {
    w.ue(f.pocLsbMinus4);
  } else if (f.pocType == 1) {
    w.bit(0);
    w.se(-3);
    w.se(5);
    w.ue(f.pocCycle.size());
    for (int v : f.pocCycle) w.se(v);
  }
  w.ue(1);  // max_num_ref_frames
  w.bit(0);
  w.ue(f.widthMbs - 1);
  w.ue(f.heightMapUnits - 1);
  w.bit(f.frameOnly);
  if (!f.frameOnly) w.bit(1);
  w.bit(1);
  if (sizeBits) *sizeBits = w.bitCount();
  w.bit(0);  // frame_cropping_flag
  w.bit(0);  // vui_parameters_present_flag
  w.trailing();
  return escapeRbsp(w.bytes());
}

}  // namespace kv::test
