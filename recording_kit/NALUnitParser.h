// What the kit needs to know of its H.264 stream, taken from the avcC record
// (the AVC decoder configuration record): the first SPS and PPS as bytes
// (header byte first, no length prefix, no start code) and the coded size.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

class NALUnitParser {
 public:
  // A parser whose properties describe the record.
  static std::shared_ptr<NALUnitParser> initWithParams(const uint8_t* record, size_t length);
  static std::shared_ptr<NALUnitParser> initWithParams(const std::vector<uint8_t>& record);

  NALUnitParser() = default;
  ~NALUnitParser();
  NALUnitParser(const NALUnitParser&) = delete;
  NALUnitParser& operator=(const NALUnitParser&) = delete;

  // Fills the four properties from the record. The size is macroblock-aligned
  // and ignores cropping (480 x 853 reads as 480 x 864); it is 0 x 0 when the
  // SPS is missing or ends before its size. Empty buffers for a record
  // without an SPS or PPS.
  void calcVideoParams(const uint8_t* record, size_t length);

  const std::vector<uint8_t>& sps() const { return sps_; }
  const std::vector<uint8_t>& pps() const { return pps_; }
  int32_t width() const { return width_; }
  int32_t height() const { return height_; }

 private:
  std::vector<uint8_t> sps_;
  std::vector<uint8_t> pps_;
  int32_t width_ = 0;
  int32_t height_ = 0;
};
