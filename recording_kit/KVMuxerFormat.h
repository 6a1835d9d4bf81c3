// The container a recording is written in, shared by the recorder's
// settings and the muxer core; any value not listed means MPEG-TS.
#pragma once

#include <cstdint>

enum KVMuxerFormat : int32_t {
  KVMuxerFormatMPEGTS = 0,
  KVMuxerFormatHLS = 1,
  KVMuxerFormatMatroska = 2,
  KVMuxerFormatMP4 = 3,
  KVMuxerFormatMOV = 4,
  KVMuxerFormatFLV = 5,
  KVMuxerFormatFLVNoDelay = 6,
  KVMuxerFormatRTSP = 7,
  KVMuxerFormatAirPlay = 8,
  KVMuxerFormatAirTunes = 9,
};
