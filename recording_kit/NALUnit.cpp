/*
 * Reads H.264 parameter sets bit by bit. NALUnit walks a borrowed byte range, stepping over
 * emulation-prevention bytes in NextByte, from which ReadBit, ReadBits, ReadUE, ReadSE and
 * SkipBits all draw. SeqParamSet::Decode reads a copy of an SPS unit in syntax order, skipping
 * what it does not keep, and stops with the size zeroed when the overrun flag shows the unit was
 * too short. avcCHeader splits an avcC record by its length fields into NALUnits that point into
 * the record itself.
 */
#include "recording_kit/NALUnit.h"

NALUnit::NALUnit(const uint8_t* bytes, int32_t length) {
  // A null pointer or a length of 0 or less leaves the unit empty, so Type() answers 0 and every
  // read overruns.
  if (bytes != nullptr && length > 0) {
    m_pStartCodeStart = bytes;
    m_pStart = bytes;
    m_cBytes = length;
  }
  ResetBits();
}

NALUnit::NALUnit(const NALUnit& other)
    : m_pStartCodeStart(other.m_pStartCodeStart), m_pStart(other.m_pStart), m_cBytes(other.m_cBytes) {
  ResetBits();
}

NALUnit& NALUnit::operator=(const NALUnit& other) {
  m_pStartCodeStart = other.m_pStartCodeStart;
  m_pStart = other.m_pStart;
  m_cBytes = other.m_cBytes;
  ResetBits();
  return *this;
}

int NALUnit::Type() const {
  if (m_pStart == nullptr || m_cBytes <= 0) return 0;
  return m_pStart[0] & 0x1F;
}

void NALUnit::ResetBits() {
  m_idx = 0;
  m_nBits = 0;
  m_byte = 0;
  m_cZeros = 0;
  m_bOverrun = false;
}

uint8_t NALUnit::NextByte() {
  if (m_idx >= m_cBytes) {
    m_bOverrun = true;
    return 0;
  }
  uint8_t b = m_pStart[m_idx++];
  if (b == 0) {
    // Example: 00 00 03 01 reads as 00, 00, 01. The zero count restarts after a skipped 03, so 00
    // 00 03 00 00 03 loses both 03 bytes.
    if (++m_cZeros == 2 && m_idx < m_cBytes && m_pStart[m_idx] == 3) {
      ++m_idx;  // emulation-prevention byte
      m_cZeros = 0;
    }
  } else {
    m_cZeros = 0;
  }
  return b;
}

uint32_t NALUnit::ReadBit() {
  if (m_nBits == 0) {
    m_byte = NextByte();
    m_nBits = 8;
  }
  --m_nBits;
  // Bits leave the current byte from its most significant end; m_nBits counts those still unread.
  return (m_byte >> m_nBits) & 1u;
}

uint32_t NALUnit::ReadBits(int n) {
  uint32_t value = 0;
  for (int i = 0; i < n; ++i) value = (value << 1) | ReadBit();
  return value;
}

uint32_t NALUnit::ReadUE() {
  int zeros = 0;
  for (;;) {
    // A unit that ends inside the run of zeros answers 0 at once; suffix bits past the end come in
    // as zeros through NextByte, which sets the overrun flag.
    if (NoMoreBits()) {
      m_bOverrun = true;
      return 0;
    }
    if (ReadBit() != 0) break;
    // 32 leading zeros would code a value beyond 32 bits: not a valid ue(v).
    if (++zeros >= 32) {
      m_bOverrun = true;
      return 0;
    }
  }
  // Example: bits 0 0 1 1 1 give zeros = 2 and suffix 11 = 3, so 3 + (4 - 1) = 6.
  return ReadBits(zeros) + ((uint32_t{1} << zeros) - 1);
}

int32_t NALUnit::ReadSE() {
  uint32_t k = ReadUE();
  // Widened to 64 bits so that adding 1 to a k of 0xFFFFFFFF does not wrap. Example: k = 3 gives
  // magnitude 2 and, being odd, +2; k = 4 gives -2.
  int64_t magnitude = (int64_t{k} + 1) / 2;
  return static_cast<int32_t>((k & 1) ? magnitude : -magnitude);
}

void NALUnit::SkipBits(int n) {
  if (n <= 0) return;
  // Example: with 3 bits left and n = 13, those 3 go, one whole byte is taken through NextByte (so
  // emulation prevention still applies), and a new byte is loaded with 6 bits left.
  if (n < m_nBits) {
    m_nBits -= n;
    return;
  }
  n -= m_nBits;
  m_nBits = 0;
  while (n >= 8) {
    NextByte();
    n -= 8;
  }
  if (n > 0) {
    m_byte = NextByte();
    m_nBits = 8 - n;
  }
}

// ---------------------------------------------------------------------------

void SeqParamSet::SkipScalingList(NALUnit& reader, int size) {
  int64_t last = 8;
  int64_t next = 8;
  for (int j = 0; j < size; ++j) {
    if (next != 0) {
      int64_t delta = reader.ReadSE();
      // Kept in 0..255 even for a negative delta: last 8 with delta -10 gives -2 % 256 = -2, then
      // 254.
      next = ((last + delta) % 256 + 256) % 256;
    }
    // Once next reaches 0 no more deltas are read; the rest of the list repeats the last value and
    // uses no bits.
    if (next != 0) last = next;
  }
}

bool SeqParamSet::Decode(const NALUnit& nalu) {
  // Size and signal are cleared before any check, so a failed Decode never reports what an earlier
  // unit held.
  m_cx = 0;
  m_cy = 0;
  m_signal = {};
  if (nalu.Type() != 7) return false;

  NALUnit r = nalu;  // a copy reads from the start
  // Steps over the one-byte NAL header; profile_idc, the constraint flags and level_idc follow.
  r.SkipBits(8);
  m_Profile = static_cast<int32_t>(r.ReadBits(8));
  m_Compatibility = static_cast<uint8_t>(r.ReadBits(8));
  m_Level = static_cast<int32_t>(r.ReadBits(8));
  r.ReadUE();  // seq_parameter_set_id

  // Only these profiles carry chroma format, bit depths and scaling matrices before
  // log2_max_frame_num.
  switch (m_Profile) {
    case 100:
    case 110:
    case 122:
    case 244:
    case 44:
    case 83:
    case 86:
    case 118:
    case 128: {
      uint32_t chromaFormat = r.ReadUE();
      if (chromaFormat == 3) r.SkipBits(1);  // separate_colour_plane_flag
      r.ReadUE();                            // bit_depth_luma_minus8
      r.ReadUE();                            // bit_depth_chroma_minus8
      r.SkipBits(1);                         // qpprime_y_zero_transform_bypass_flag
      if (r.ReadBit() != 0) {                // seq_scaling_matrix_present_flag
        // Lists 0-5 are 4x4 with 16 entries and the rest are 8x8 with 64; chroma format 3 has six
        // 8x8 lists instead of two.
        int lists = chromaFormat == 3 ? 12 : 8;
        for (int i = 0; i < lists && !r.Overrun(); ++i) {
          if (r.ReadBit() != 0) SkipScalingList(r, i < 6 ? 16 : 64);
        }
      }
      break;
    }
    default: break;
  }

  m_FrameBits = static_cast<int32_t>(int64_t{r.ReadUE()} + 4);
  m_pocType = static_cast<int32_t>(r.ReadUE());
  if (m_pocType == 0) {
    m_pocLSBBits = static_cast<int32_t>(int64_t{r.ReadUE()} + 4);
  } else if (m_pocType == 1) {
    r.SkipBits(1);  // delta_pic_order_always_zero_flag
    r.ReadSE();     // offset_for_non_ref_pic
    r.ReadSE();     // offset_for_top_to_bottom_field
    uint32_t cycle = r.ReadUE();
    // At most 255 in a valid stream; a larger count would only spin over
    // zero bits past the end.
    if (cycle > 255) return false;
    for (uint32_t i = 0; i < cycle; ++i) r.ReadSE();
  } else if (m_pocType != 2) {
    return false;
  }

  r.ReadUE();     // max_num_ref_frames
  r.SkipBits(1);  // gaps_in_frame_num_value_allowed_flag
  int64_t widthInMbs = int64_t{r.ReadUE()} + 1;
  int64_t heightInMapUnits = int64_t{r.ReadUE()} + 1;
  if (r.Overrun()) return false;  // truncated: no size rather than a made-up one
  // Example: 30 macroblocks wide and 54 map units high give 480 x 864.
  m_cx = widthInMbs * 16;
  m_cy = heightInMapUnits * 16;
  // The limit is checked before the doubling for field coding below.
  if (m_cx > 2000 || m_cy > 2000) return false;

  m_bFrameOnly = r.ReadBit() != 0;
  if (!m_bFrameOnly) r.SkipBits(1);  // mb_adaptive_frame_field_flag
  r.SkipBits(1);                     // direct_8x8_inference_flag
  if (r.Overrun()) {
    m_cx = 0;
    m_cy = 0;
    return false;
  }
  // Without frame_mbs_only each map unit spans a field pair: 34 map units, read as 544, give 1088
  // lines.
  if (!m_bFrameOnly) m_cy *= 2;
  ReadVideoSignal(r);
  // The unit is kept only on success; it still refers to the caller's bytes.
  m_nalu = nalu;
  return true;
}

// The fields of the SPS and its VUI up to the colour description; the
// muxer declares what is found there in the container too.
void SeqParamSet::ReadVideoSignal(NALUnit& r) {
  if (r.ReadBit() != 0) {  // frame_cropping_flag: four offsets
    for (int i = 0; i < 4; ++i) r.ReadUE();
  }
  if (r.ReadBit() == 0) return;                                  // vui_parameters_present_flag
  // An idc of 255 is Extended_SAR, followed by a 16-bit width and a 16-bit height.
  if (r.ReadBit() != 0 && r.ReadBits(8) == 255) r.SkipBits(32);  // aspect_ratio_idc, extended SAR
  if (r.ReadBit() != 0) r.SkipBits(1);                           // overscan_appropriate_flag
  if (r.ReadBit() == 0) return;                                  // video_signal_type_present_flag
  VideoSignal signal;
  r.SkipBits(3);  // video_format
  signal.rangeKnown = true;
  signal.fullRange = r.ReadBit() != 0;
  if (r.ReadBit() != 0) {  // colour_description_present_flag
    signal.primaries = static_cast<int32_t>(r.ReadBits(8));
    signal.transfer = static_cast<int32_t>(r.ReadBits(8));
    signal.matrix = static_cast<int32_t>(r.ReadBits(8));
  }
  // A unit cut short declares nothing rather than the zeros read past its end.
  if (!r.Overrun()) m_signal = signal;
}

// ---------------------------------------------------------------------------

avcCHeader::avcCHeader(const uint8_t* record, int32_t length) {
  if (record == nullptr || length < 8) return;
  // The low two bits of byte 4 hold lengthSizeMinusOne and the low five bits of byte 5 the SPS
  // count; bytes 0-3 are not read.
  m_lengthSize = (record[4] & 3) + 1;
  int spsCount = record[5] & 0x1F;
  int32_t pos = 6;
  // Every SPS entry is walked so that pos reaches the PPS count, but only the first is kept.
  for (int i = 0; i < spsCount; ++i) {
    if (length - pos < 2) return;
    int32_t size = (record[pos] << 8) | record[pos + 1];
    pos += 2;
    if (size > length - pos) return;  // runs past the record: take nothing more
    if (i == 0) m_sps = NALUnit(record + pos, size);
    pos += size;
  }
  // More than three bytes left means the PPS count and the first PPS's 16-bit big-endian length
  // can be read.
  if (length - pos > 3) {
    int ppsCount = record[pos];
    if (ppsCount >= 1) {
      int32_t size = (record[pos + 1] << 8) | record[pos + 2];
      // A length running past the record leaves the PPS empty.
      if (size <= length - pos - 3) m_pps = NALUnit(record + pos + 3, size);
    }
  }
}
