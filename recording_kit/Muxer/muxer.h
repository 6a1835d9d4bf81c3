// The muxer core: plain functions over one context record that turn
// time-stamped H.264 frames and 16-bit PCM into a container written by FFmpeg
// (a local file or the "kvwp" live transport). Frames are queued from any
// thread; one muxing thread of the context's own encodes the audio to AAC,
// interleaves and writes, and finally writes the trailer.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "recording_kit/KVMuxerFormat.h"
#include "recording_kit/Muxer/packet_queue.h"

extern "C" {
#include <libavformat/avformat.h>
}

struct AVFilterContext;
struct AVFilterGraph;
struct AVCodecContext;
struct AVFrame;

enum MuxerState : int32_t {
  MUXER_STATE_NEW = 0,
  MUXER_STATE_TRACKS = 2,  // tracks being added; also the state after a pause
  MUXER_STATE_RUNNING = 3,
  MUXER_STATE_RELEASING = 5,
  MUXER_STATE_RELEASED = 6,
};

struct AudioEncoder {
  int32_t in_sample_rate;
  int32_t in_channels;
  uint64_t in_channel_layout;
  int32_t in_sample_fmt;  // AVSampleFormat
  AVRational in_time_base;
  int32_t frame_size;      // samples per encoder frame
  int32_t in_buffer_size;  // bytes of one input frame
  AVFilterContext* src_ctx;
  AVFilterContext* sink_ctx;
  AVFilterGraph* graph;
  AVCodecContext* codec_ctx;
};

struct SVideoEncoder {
  AVFrame* picture;
  AVCodecContext* codec_ctx;
};

struct MuxerListener {
  void* context;
  void (*notify)(void* context, int32_t what, int32_t arg1, int32_t arg2);
  void (*release)(void* context);
};

struct Muxer {
  std::atomic<int32_t> state{MUXER_STATE_NEW};
  int32_t type = 0;
  AVFormatContext* format_ctx = nullptr;
  SVideoEncoder* video_encoder = nullptr;
  AudioEncoder* audio_encoder = nullptr;
  bool header_written = false;
  int32_t video_index = -1;
  int32_t audio_index = -1;
  int32_t max_latency = 0;  // microseconds
  int64_t start_pts = AV_NOPTS_VALUE;
  int64_t pause_offset = 0;
  int64_t paused_at = 0;
  int64_t need_sync = 1;
  std::atomic<int64_t> release_time{0};
  PacketQueue queue;
  std::thread thread;
  MuxerListener* listener = nullptr;

  // Not in the record's published order: what this port needs besides.
  std::mutex frame_lock;  // start PTS, need sync, last audio PTS
  int64_t last_audio_pts = -1;
  bool output_opened = false;  // the I/O context was opened by us
  bool kvwp = false;           // the I/O context is the kvwp transport
  // While the output opens: the caller's cancel flag, which ends the open.
  const std::atomic<bool>* open_cancel = nullptr;
  bool write_failed = false;  // muxing thread: a write failed and was reported
  // Packets the container refused (their time stamps, most often): logged,
  // counted and left out; the recording goes on.
  std::atomic<int64_t> refused_packets{0};
  // Host-clock microseconds from which no audio is taken (frame_lock):
  // sound after the picture's end stays out of the file.
  int64_t audio_end_pts = INT64_MAX;
  // Muxing thread: the first audio packet was encoded; the first video
  // packet's time (1/1,000,000), where the sound track begins.
  bool audio_begun = false;
  int64_t picture_start = AV_NOPTS_VALUE;
  AVRational video_codec_tb{1, 1000000};
  // The SPS and PPS as given, kept apart from the stream's parameters, which
  // belong to the muxing thread once the header is written.
  std::vector<uint8_t> video_extradata;
};

// Sets up the container and opens the output. A live output's connect and
// upgrade end as soon as *cancel (when given) turns true; cancel must stay
// valid for the call.
Muxer* muxer_allocate(const char* url, KVMuxerFormat type, const char* headers,
                      const std::atomic<bool>* cancel = nullptr);
int muxer_add_video(Muxer* muxer, bool encode, int width, int height, int bit_rate, const uint8_t* sps, size_t sps_size,
                    const uint8_t* pps, size_t pps_size, int rotation);
int muxer_add_audio(Muxer* muxer, int channels, int sample_rate, int bit_rate);
int muxer_get_audio_buffer_size(Muxer* muxer);
bool muxer_start(Muxer* muxer);
bool muxer_pause(Muxer* muxer);
size_t muxer_write_frame(Muxer* muxer, int stream_index, const uint8_t* bytes, size_t size, int64_t pts, bool key);
// No audio heard at or after pts (host-clock microseconds) is taken from
// now on; a buffer that reaches past it is cut there.
void muxer_end_audio_at(Muxer* muxer, int64_t pts);
// Packets the container refused so far.
int64_t muxer_refused_packets(Muxer* muxer);
// Writes what is queued and the trailer, closes the output and frees the
// context; *refused_packets (when given) gets the final count of refused
// packets.
bool muxer_release(Muxer* muxer, int64_t* refused_packets = nullptr);

// The host media clock in microseconds.
int64_t muxer_now_us();

// Whether a container type writes a local file (every type but 6 to 10).
bool muxer_type_writes_file(int32_t type);
