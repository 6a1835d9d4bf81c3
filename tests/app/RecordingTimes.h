// Where a recording's picture and sound begin and end: the tracks' first and
// last packets, and the first sample that is more than silence, all in
// seconds of the file's own time line. Read with libavformat and decoded
// with libavcodec, as a player does.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/frame.h>
}

namespace kv::test {

struct RecordingTimes {
  std::string error;       // empty when the file was read
  double firstVideo = -1;  // time stamp of the first picture
  double firstAudio = -1;  // ... of the first sound packet (silence or not)
  double videoEnd = -1;    // last picture's time stamp plus its duration
  double audioEnd = -1;    // last sound packet's time stamp plus its duration
  double soundStart = -1;  // first sample louder than silence
  double duration = 0;     // the container's own duration

  // Seconds from the picture's start to the first sound heard.
  double soundAfterPicture() const { return soundStart - firstVideo; }
  std::string describe() const {
    char text[256];
    std::snprintf(text, sizeof text,
                  "video %.3f..%.3f, audio packets %.3f..%.3f, sound from %.3f (%.3f after the picture), file %.3f s",
                  firstVideo, videoEnd, firstAudio, audioEnd, soundStart, soundAfterPicture(), duration);
    return text;
  }
};

inline RecordingTimes readRecordingTimes(const std::string& path, double loudness = 0.05) {
  RecordingTimes out;
  AVFormatContext* fmt = nullptr;
  if (avformat_open_input(&fmt, path.c_str(), nullptr, nullptr) < 0) {
    out.error = "cannot open " + path;
    return out;
  }
  if (avformat_find_stream_info(fmt, nullptr) < 0) {
    avformat_close_input(&fmt);
    out.error = "no stream information in " + path;
    return out;
  }
  const int vi = av_find_best_stream(fmt, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
  const int ai = av_find_best_stream(fmt, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
  if (vi < 0 || ai < 0) {
    avformat_close_input(&fmt);
    out.error = "a video and an audio track are needed in " + path;
    return out;
  }
  if (fmt->duration > 0) out.duration = fmt->duration / double(AV_TIME_BASE);
  const AVCodec* codec = avcodec_find_decoder(fmt->streams[ai]->codecpar->codec_id);
  AVCodecContext* ctx = codec ? avcodec_alloc_context3(codec) : nullptr;
  if (ctx &&
      (avcodec_parameters_to_context(ctx, fmt->streams[ai]->codecpar) < 0 || avcodec_open2(ctx, codec, nullptr) < 0))
    avcodec_free_context(&ctx);
  const AVRational vtb = fmt->streams[vi]->time_base, atb = fmt->streams[ai]->time_base;
  double firstVideo = 1e18, firstAudio = 1e18, videoEnd = -1, audioEnd = -1, sound = 1e18, lastFrameStep = 0,
         lastVideoPts = -1;
  AVPacket* pkt = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  auto drain = [&] {
    while (ctx && avcodec_receive_frame(ctx, frame) >= 0) {
      const int64_t ts = frame->best_effort_timestamp;
      if (ts != AV_NOPTS_VALUE && frame->format == AV_SAMPLE_FMT_FLTP && sound > 1e17) {
        const float* s = reinterpret_cast<const float*>(frame->extended_data[0]);
        for (int i = 0; i < frame->nb_samples; ++i)
          if (std::fabs(s[i]) > loudness) {
            sound = ts * av_q2d(atb) + double(i) / frame->sample_rate;
            break;
          }
      }
      av_frame_unref(frame);
    }
  };
  while (av_read_frame(fmt, pkt) >= 0) {
    if (pkt->pts != AV_NOPTS_VALUE && pkt->stream_index == vi) {
      const double t = pkt->pts * av_q2d(vtb);
      firstVideo = std::min(firstVideo, t);
      if (t > lastVideoPts) {
        if (lastVideoPts >= 0) lastFrameStep = t - lastVideoPts;
        lastVideoPts = t;
      }
      // A picture without a duration lasts as long as the one before it.
      videoEnd = std::max(videoEnd, t + (pkt->duration > 0 ? pkt->duration * av_q2d(vtb) : lastFrameStep));
    } else if (pkt->pts != AV_NOPTS_VALUE && pkt->stream_index == ai) {
      const double t = pkt->pts * av_q2d(atb);
      firstAudio = std::min(firstAudio, t);
      audioEnd = std::max(audioEnd, t + pkt->duration * av_q2d(atb));
      if (ctx && avcodec_send_packet(ctx, pkt) >= 0) drain();
    }
    av_packet_unref(pkt);
  }
  if (ctx && avcodec_send_packet(ctx, nullptr) >= 0) drain();
  av_frame_free(&frame);
  av_packet_free(&pkt);
  avcodec_free_context(&ctx);
  avformat_close_input(&fmt);
  if (firstVideo > 1e17 || firstAudio > 1e17) {
    out.error = "no picture or no sound packets in " + path;
    return out;
  }
  out.firstVideo = firstVideo;
  out.firstAudio = firstAudio;
  out.videoEnd = videoEnd;
  out.audioEnd = audioEnd;
  out.soundStart = sound < 1e17 ? sound : -1;
  return out;
}

}  // namespace kv::test
