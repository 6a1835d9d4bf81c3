#include "recording_kit/NALUnitParser.h"

#include <limits>

#include "recording_kit/KVLog.h"
#include "recording_kit/NALUnit.h"

std::shared_ptr<NALUnitParser> NALUnitParser::initWithParams(const uint8_t* record, size_t length) {
  auto parser = std::make_shared<NALUnitParser>();
  parser->calcVideoParams(record, length);
  return parser;
}

std::shared_ptr<NALUnitParser> NALUnitParser::initWithParams(const std::vector<uint8_t>& record) {
  return initWithParams(record.data(), record.size());
}

NALUnitParser::~NALUnitParser() { KVLOG_INFO(KOVA_TAG_OBJC, "Dealloc!"); }

void NALUnitParser::calcVideoParams(const uint8_t* record, size_t length) {
  // An avcC record holds 16-bit lengths; anything beyond int32 is not one.
  int32_t size = length > static_cast<size_t>(std::numeric_limits<int32_t>::max()) ? 0 : static_cast<int32_t>(length);
  avcCHeader header(record, size);
  SeqParamSet sps;
  sps.Decode(header.sps());  // a size above 2000 fails but stays usable
  // A size past 32 bits comes only from a corrupt SPS: report none.
  auto fit = [](int64_t v) { return v > std::numeric_limits<int32_t>::max() ? 0 : static_cast<int32_t>(v); };
  width_ = fit(sps.EncodedWidth());
  height_ = fit(sps.EncodedHeight());
  const NALUnit& s = header.sps();
  const NALUnit& p = header.pps();
  sps_.assign(s.Start(), s.Start() + s.Length());
  pps_.assign(p.Start(), p.Start() + p.Length());
}
