// H.264 parameter parsing: a bit reader over one NAL unit (emulation
// prevention skipped, Exp-Golomb codes), the SPS fields the kit needs (the
// coded picture size above all) and the split of an avcC record (the AVC
// decoder configuration record, ISO/IEC 14496-15) into its first SPS and PPS.
//
// Nothing here copies: units refer to bytes that the caller keeps alive.
#pragma once

#include <cstdint>

// One NAL unit without length prefix or start code, and a bit reader over it.
// Reading past the end yields zero bits, never bytes outside the unit; such a
// read (or a ue(v) code longer than 32 bits) is remembered in Overrun() so a
// parser can tell a truncated unit from a real zero.
class NALUnit {
 public:
  NALUnit() = default;
  NALUnit(const uint8_t* bytes, int32_t length);
  NALUnit(const NALUnit& other);
  // Copies the reference and the length; the reader starts over.
  NALUnit& operator=(const NALUnit& other);
  virtual ~NALUnit() = default;

  // nal_unit_type (header byte & 0x1F), 0 for an empty unit.
  int Type() const;
  const uint8_t* Start() const { return m_pStart; }
  int32_t Length() const { return m_cBytes; }

  // Every byte taken and no bit left in the current byte.
  bool NoMoreBits() const { return m_idx >= m_cBytes && m_nBits == 0; }
  // True once a read went past the unit's end or met an over-long ue(v).
  bool Overrun() const { return m_bOverrun; }

  void ResetBits();
  // The next byte of the RBSP (an emulation-prevention 03 after 00 00 is
  // stepped over); 0 past the end.
  uint8_t NextByte();
  uint32_t ReadBit();
  // n bits, most significant first; n is at most 32.
  uint32_t ReadBits(int n);
  // ue(v). A code with 32 or more leading zeros cannot be a valid value:
  // it answers 0 and marks the reader overrun. Running out of bits while
  // counting the zeros also answers 0.
  uint32_t ReadUE();
  // se(v): 0, 1, -1, 2, -2, ...
  int32_t ReadSE();
  void SkipBits(int n);

 private:
  const uint8_t* m_pStartCodeStart = nullptr;
  const uint8_t* m_pStart = nullptr;
  int32_t m_cBytes = 0;
  int32_t m_idx = 0;
  int32_t m_nBits = 0;
  uint8_t m_byte = 0;
  int32_t m_cZeros = 0;
  bool m_bOverrun = false;
};

// A sequence parameter set decoded up to the coded picture size, and past it
// to the colour description of its VUI.
class SeqParamSet {
 public:
  // How the stream's pictures code colour (the VUI's video signal type), in
  // H.264's code points; 2 is "unspecified".
  struct VideoSignal {
    int32_t primaries = 2;
    int32_t transfer = 2;
    int32_t matrix = 2;
    bool rangeKnown = false;  // video_signal_type_present_flag
    bool fullRange = false;
  };

  SeqParamSet() = default;

  // False when the unit is not an SPS (type 7), uses an unknown POC type,
  // ends before the fields read here (size then 0 x 0), or codes a width or
  // height above 2000 pixels (the size then stays as decoded).
  bool Decode(const NALUnit& nalu);
  int64_t EncodedWidth() const { return m_cx; }
  int64_t EncodedHeight() const { return m_cy; }

  const NALUnit& nalu() const { return m_nalu; }
  int32_t FrameBits() const { return m_FrameBits; }
  bool FrameOnly() const { return m_bFrameOnly; }
  int32_t Profile() const { return m_Profile; }
  int32_t Level() const { return m_Level; }
  uint8_t Compatibility() const { return m_Compatibility; }
  int32_t POCType() const { return m_pocType; }
  int32_t POCLSBBits() const { return m_pocLSBBits; }
  // What the VUI declares; all unspecified when it declares nothing, or the
  // unit ends before the description (a successful Decode only).
  const VideoSignal& Signal() const { return m_signal; }

 private:
  static void SkipScalingList(NALUnit& reader, int size);
  void ReadVideoSignal(NALUnit& reader);

  NALUnit m_nalu;
  int32_t m_FrameBits = 0;
  int64_t m_cx = 0;
  int64_t m_cy = 0;
  bool m_bFrameOnly = false;
  int32_t m_Profile = 0;
  int32_t m_Level = 0;
  uint8_t m_Compatibility = 0;
  int32_t m_pocType = 0;
  int32_t m_pocLSBBits = 0;
  VideoSignal m_signal;
};

// The first SPS and first PPS of an avcC record; both refer into the
// record's bytes. A record that is too short or whose entries run past its
// end gives empty units.
class avcCHeader {
 public:
  avcCHeader(const uint8_t* record, int32_t length);

  // lengthSizeMinusOne + 1 (1 to 4); 0 for a record too short to hold it.
  int32_t lengthSize() const { return m_lengthSize; }
  const NALUnit& sps() const { return m_sps; }
  const NALUnit& pps() const { return m_pps; }

 private:
  int32_t m_lengthSize = 0;
  NALUnit m_sps;
  NALUnit m_pps;
};
