#include "recording_kit/Muxer/muxer.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstring>
#include <deque>
#include <new>
#include <string>
#include <unistd.h>

#include "platform/dispatch/Queues.h"
#include "platform/media/AVErrorText.h"
#include "platform/media/FFmpegLog.h"
#include "platform/media/MediaClock.h"
#include "recording_kit/KVLog.h"
#include "recording_kit/Muxer/fragment_trim.h"
#include "recording_kit/Muxer/kvwp.h"
#include "recording_kit/NALUnit.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavfilter/avfilter.h>
#include <libavfilter/buffersink.h>
#include <libavfilter/buffersrc.h>
#include <libavutil/channel_layout.h>
#include <libavutil/display.h>
#include <libavutil/imgutils.h>
#include <libavutil/opt.h>
#include <libavutil/samplefmt.h>
}

namespace {

constexpr const char* kWebAddress = "https://kova.example";
constexpr int64_t kTooSlowBytes = 1920LL * 1080 * 4;  // 8,294,400
constexpr const char* kTimeout = "3000000";           // microseconds
constexpr const char* kFragmentDuration = "1000000";  // microseconds

#define MUXER_LOG_FFERROR(step, err) logFfError(__func__, __LINE__, step, err)

void logFfError(const char* function, int line, const char* step, int err) {
  kv::kit::logLine(kv::log::kError, KOVA_TAG_IOS, __FILE__, function, line, "%s: %s (%d)", step,
                   kv::media::avErrorText(err).c_str(), err);
}

// The container says of the pictures' colours what the stream's SPS says
// (MP4 and MOV write it as their "colr" box), so players that read either
// agree. `sps` may begin with a start code.
void declareColours(AVCodecParameters* par, const uint8_t* sps, size_t size) {
  if (!sps) return;
  const size_t skip = size >= 4 && sps[0] == 0 && sps[1] == 0 && sps[2] == 0 && sps[3] == 1 ? 4
                      : size >= 3 && sps[0] == 0 && sps[1] == 0 && sps[2] == 1              ? 3
                                                                                            : 0;
  if (size - skip > static_cast<size_t>(INT32_MAX)) return;
  SeqParamSet decoded;
  if (!decoded.Decode(NALUnit(sps + skip, static_cast<int32_t>(size - skip)))) return;
  const SeqParamSet::VideoSignal& signal = decoded.Signal();
  // H.264's code points are FFmpeg's enum values.
  par->color_primaries = static_cast<AVColorPrimaries>(signal.primaries);
  par->color_trc = static_cast<AVColorTransferCharacteristic>(signal.transfer);
  par->color_space = static_cast<AVColorSpace>(signal.matrix);
  par->color_range = !signal.rangeKnown ? AVCOL_RANGE_UNSPECIFIED
                     : signal.fullRange ? AVCOL_RANGE_JPEG
                                        : AVCOL_RANGE_MPEG;
}

const char* formatNameFor(int32_t type) {
  switch (type) {
    case 1: return "hls";
    case 2: return "matroska";
    case 3: return "mp4";
    case 4: return "mov";
    case 5:
    case 6: return "flv";
    case 7: return "rtsp";
    case 8: return "airplay";
    case 9: return "airtunes";
    default: return "mpegts";
  }
}

// A local file as FFmpeg would open it: a plain path or a "file:" URL.
bool isLocalPath(const char* url) {
  if (!url || !*url) return false;
  const char* proto = avio_find_protocol_name(url);
  return proto && strcmp(proto, "file") == 0 && !kvwp_is_url(url);
}

std::string localFileName(const char* url) {
  std::string s = url ? url : "";
  if (s.rfind("file:", 0) == 0) s = s.substr(5);
  return s;
}

int av_io_interrupt_cb(void* opaque) {
  auto* m = static_cast<Muxer*>(opaque);
  int32_t state = m->state.load();
  KVLOG_VERBOSE(KOVA_TAG_IOS, "av_io_interrupt_cb(%p, %d)", opaque, state);
  if (state == MUXER_STATE_RELEASED) return 1;
  if (m->open_cancel && m->open_cancel->load()) return 1;
  if (state == MUXER_STATE_RELEASING && muxer_now_us() - m->release_time.load() > m->max_latency) return 1;
  return 0;
}

void setOption(AVFormatContext* fmt, const char* name, const char* value) {
  int err = av_opt_set(fmt, name, value, AV_OPT_SEARCH_CHILDREN);
  if (err < 0) MUXER_LOG_FFERROR(name, err);
}

int write_frame_with_pts(Muxer* m, AVPacket* pkt, AVRational codec_tb) {
  AVStream* st = m->format_ctx->streams[pkt->stream_index];
  if (pkt->pts != AV_NOPTS_VALUE) pkt->pts = av_rescale_q(pkt->pts, codec_tb, st->time_base);
  if (pkt->dts != AV_NOPTS_VALUE) pkt->dts = av_rescale_q(pkt->dts, codec_tb, st->time_base);
  if (pkt->duration > 0) pkt->duration = av_rescale_q(pkt->duration, codec_tb, st->time_base);
  // The write leaves the packet blank: what an error line names is kept.
  const int streamIndex = pkt->stream_index;
  const int64_t dts = pkt->dts != AV_NOPTS_VALUE ? pkt->dts : pkt->pts;
  int err = av_interleaved_write_frame(m->format_ctx, pkt);
  if (err < 0) {
    // Once the output has failed every later frame fails the same way:
    // the first is reported, the rest only at debug level.
    const bool outputError = err != AVERROR(EINVAL);
    if (outputError && m->write_failed) {
      KVLOG_DEBUG(KOVA_TAG_IOS, "av_interleaved_write_frame: %s (%d), output already failed",
                  kv::media::avErrorText(err).c_str(), err);
    } else {
      MUXER_LOG_FFERROR("av_interleaved_write_frame", err);
    }
    if (outputError) {
      // The output itself failed (a write error, a full disk): the
      // recording cannot go on, and the listener says so.
      m->write_failed = true;
      if (m->listener && m->listener->notify) m->listener->notify(m->listener->context, 1, 102, 0);
    } else {
      // One packet the format would not take (a time stamp that went
      // back): it is left out, counted and named; the rest of the
      // recording is still good, so it goes on.
      KVLOG_ERROR(KOVA_TAG_IOS, "FIXME: Should I continue under this situation?");
      const int64_t refused = ++m->refused_packets;
      KVLOG_ERROR(KOVA_TAG_IOS, "The %s packet at %lld (stream %d) was refused (%lld so far): the recording misses it",
                  streamIndex == m->audio_index ? "audio" : "video", static_cast<long long>(dts), streamIndex,
                  static_cast<long long>(refused));
    }
  }
  return err;
}

// Encodes whatever the audio encoder gives back and writes it.
void drain_audio_encoder(Muxer* m, bool flushing) {
  AudioEncoder* ae = m->audio_encoder;
  AVPacket* out = av_packet_alloc();
  if (!out) return;
  bool gotPacket = false;
  for (;;) {
    int err = avcodec_receive_packet(ae->codec_ctx, out);
    if (err == AVERROR(EAGAIN)) {
      // Every drain ends in EAGAIN; only a frame that gave nothing at all
      // is worth the line.
      if (!flushing && !gotPacket) KVLOG_ERROR(KOVA_TAG_IOS, "no audio packet available yet!");
      break;
    }
    gotPacket = true;
    if (err == AVERROR_EOF) break;
    if (err < 0) {
      MUXER_LOG_FFERROR("avcodec_encode_audio2", err);
      break;
    }
    if (out->size == 0) {
      KVLOG_ERROR(KOVA_TAG_IOS, "Buffered audio packet!");
      av_packet_unref(out);
      continue;
    }
    out->stream_index = m->audio_index;
    write_frame_with_pts(m, out, ae->codec_ctx->time_base);
    av_packet_unref(out);
  }
  av_packet_free(&out);
}

// Takes every frame the filter graph has ready and encodes it.
void pull_audio_frames(Muxer* m, bool flushing) {
  AudioEncoder* ae = m->audio_encoder;
  AVFrame* frame = av_frame_alloc();
  if (!frame) return;
  AVRational sink_tb = av_buffersink_get_time_base(ae->sink_ctx);
  for (;;) {
    int err = av_buffersink_get_frame(ae->sink_ctx, frame);
    if (err == AVERROR(EAGAIN) || err == AVERROR_EOF) break;
    if (err < 0) {
      MUXER_LOG_FFERROR("av_buffersink_get_frame", err);
      break;
    }
    if (frame->pts != AV_NOPTS_VALUE) frame->pts = av_rescale_q(frame->pts, sink_tb, ae->codec_ctx->time_base);
    err = avcodec_send_frame(ae->codec_ctx, frame);
    av_frame_unref(frame);
    if (err < 0) {
      MUXER_LOG_FFERROR("avcodec_encode_audio2", err);
      continue;
    }
    drain_audio_encoder(m, flushing);
  }
  av_frame_free(&frame);
}

// A frame of the graph's input format with room for nb samples, or null.
AVFrame* alloc_audio_frame(const AudioEncoder* ae, int nb, int64_t pts) {
  AVFrame* frame = av_frame_alloc();
  if (!frame) return nullptr;
  frame->nb_samples = nb;
  frame->format = ae->in_sample_fmt;
  frame->sample_rate = ae->in_sample_rate;
  av_channel_layout_default(&frame->ch_layout, ae->in_channels);
  frame->pts = pts;
  if (int err = av_frame_get_buffer(frame, 0); err < 0) {
    MUXER_LOG_FFERROR("av_frame_get_buffer", err);
    av_frame_free(&frame);
  }
  return frame;
}

// Hands a filled frame (always freed) to the graph and encodes what it cut.
bool feed_audio_frame(Muxer* m, AVFrame* frame) {
  const int err = av_buffersrc_add_frame_flags(m->audio_encoder->src_ctx, frame, 0);
  av_frame_free(&frame);
  if (err < 0) {
    MUXER_LOG_FFERROR("av_buffersrc_add_frame_flags", err);
    return false;
  }
  pull_audio_frames(m, false);
  return true;
}

// The microphone starts once the header is written, a while after the first
// video frame. A fragmented MP4 or MOV, whose moov went out with the header,
// cannot tell a player that its audio starts later: each track plays from
// its own first sample, so the sound would play early by that gap. So every
// container's audio track starts with the picture, in silence, up to the
// first sample heard; being samples, not an edit, it holds in every player
// and in a file cut short.
void pad_audio_start(Muxer* m, int64_t from, int64_t until) {
  AudioEncoder* ae = m->audio_encoder;
  const AVRational sampleTb{1, ae->in_sample_rate};
  const int64_t total = av_rescale_q(until - from, ae->in_time_base, sampleTb);
  if (total <= 0) return;
  KVLOG_INFO(KOVA_TAG_IOS, "The sound starts %lld us after the picture: %lld samples of silence before it",
             static_cast<long long>(until - from), static_cast<long long>(total));
  constexpr int64_t kChunk = 4096;
  for (int64_t done = 0; done < total; done += kChunk) {
    AVFrame* frame = alloc_audio_frame(ae, static_cast<int>(std::min(kChunk, total - done)),
                                       from + av_rescale_q(done, sampleTb, ae->in_time_base));
    if (!frame) return;
    av_samples_set_silence(frame->data, 0, frame->nb_samples, ae->in_channels,
                           static_cast<AVSampleFormat>(ae->in_sample_fmt));
    if (!feed_audio_frame(m, frame)) return;
  }
}

// One queued PCM buffer: every whole sample of it goes into the graph, which
// cuts encoder frames of exactly frame_size samples; a buffer shorter (or
// longer) than one input frame is taken as it is, never read past its end.
void encode_audio(Muxer* m, AVPacket* pkt) {
  AudioEncoder* ae = m->audio_encoder;
  if (!ae) return;
  int bytesPerSample = av_get_bytes_per_sample(static_cast<AVSampleFormat>(ae->in_sample_fmt)) * ae->in_channels;
  int nb = bytesPerSample > 0 ? pkt->size / bytesPerSample : 0;
  if (nb <= 0) return;
  int skip = 0;  // samples heard before the sound track's start
  int64_t pts = pkt->pts;
  if (!m->audio_begun && pts != AV_NOPTS_VALUE && m->picture_start != AV_NOPTS_VALUE) {
    // The encoder's first frame is priming only (AAC's 1024 samples): its
    // packets start at the picture while the first sample fed in plays one
    // frame later. Players of a fragmented MP4 or MOV play each track from
    // its first packet and keep the priming, so the sound fed in starts that
    // much after the picture; MPEG-TS, timed by packet, agrees.
    const AVCodecContext* c = ae->codec_ctx;
    const int64_t start = m->picture_start + (c && c->initial_padding > 0 && c->sample_rate > 0
                                                  ? av_rescale(c->initial_padding, 1000000, c->sample_rate)
                                                  : 0);
    if (pts > start) {
      pad_audio_start(m, start, pts);
    } else if (pts < start) {
      const int64_t early = av_rescale_q(start - pts, ae->in_time_base, AVRational{1, ae->in_sample_rate});
      if (early >= nb) return;  // all of it before the start: the next buffer begins the sound
      skip = static_cast<int>(early);
      pts = start;
    }
  }
  m->audio_begun = true;
  nb -= skip;
  AVFrame* frame = alloc_audio_frame(ae, nb, pts);
  if (!frame) return;
  memcpy(frame->data[0], pkt->data + static_cast<size_t>(skip) * bytesPerSample,
         static_cast<size_t>(nb) * bytesPerSample);
  feed_audio_frame(m, frame);
}

// At the end: the graph's and the encoder's last samples are written too.
void flush_audio(Muxer* m) {
  AudioEncoder* ae = m->audio_encoder;
  if (!ae || !ae->src_ctx || !ae->codec_ctx) return;
  int err = av_buffersrc_add_frame_flags(ae->src_ctx, nullptr, 0);
  if (err < 0) MUXER_LOG_FFERROR("av_buffersrc_add_frame_flags", err);
  pull_audio_frames(m, true);
  err = avcodec_send_frame(ae->codec_ctx, nullptr);
  if (err < 0 && err != AVERROR_EOF) MUXER_LOG_FFERROR("avcodec_encode_audio2", err);
  drain_audio_encoder(m, true);
}

void drain_video_encoder(Muxer* m);

void encode_video(Muxer* m, AVPacket* pkt) {
  SVideoEncoder* ve = m->video_encoder;
  AVCodecContext* c = ve->codec_ctx;
  AVFrame* pic = ve->picture;
  int need = av_image_get_buffer_size(c->pix_fmt, c->width, c->height, 1);
  if (pkt->size < need) {
    KVLOG_ERROR(KOVA_TAG_IOS, "encode_video: short picture %d < %d", pkt->size, need);
    return;
  }
  // The reusable picture gets its own buffer once; each packet is copied in.
  if (!pic->buf[0]) {
    pic->format = c->pix_fmt;
    pic->width = c->width;
    pic->height = c->height;
    if (av_frame_get_buffer(pic, 0) < 0) return;
  }
  if (av_frame_make_writable(pic) < 0) return;
  uint8_t* src[4] = {nullptr};
  int srcLines[4] = {0};
  av_image_fill_arrays(src, srcLines, pkt->data, c->pix_fmt, c->width, c->height, 1);
  av_image_copy(pic->data, pic->linesize, const_cast<const uint8_t**>(src), srcLines, c->pix_fmt, c->width, c->height);
  pic->pts = pkt->pts;
  int err = avcodec_send_frame(c, pic);
  if (err < 0) MUXER_LOG_FFERROR("avcodec_send_frame", err);
  drain_video_encoder(m);
}

// At the end the encoder's delayed pictures are written too.
void flush_video(Muxer* m) {
  if (!m->video_encoder) return;
  avcodec_send_frame(m->video_encoder->codec_ctx, nullptr);
  drain_video_encoder(m);
}

void drain_video_encoder(Muxer* m) {
  AVCodecContext* c = m->video_encoder->codec_ctx;
  AVPacket* out = av_packet_alloc();
  while (out && avcodec_receive_packet(c, out) >= 0) {
    out->stream_index = m->video_index;
    write_frame_with_pts(m, out, c->time_base);
    av_packet_unref(out);
  }
  av_packet_free(&out);
}

void mux_thread(Muxer* m) {
  kv::dispatch::nameCurrentThread("kv-mux");
  KVLOG_INFO(KOVA_TAG_IOS, "MUXING PREPARING...");
  AVPacket* pkt = av_packet_alloc();
  // Sound waits for the picture: a buffer is encoded once a video frame of
  // its time or later has come. The encoder hands frames over late (a second
  // or more under load) and may end with fewer than were captured, so the
  // sound heard after the last frame is known only at the end, and is cut
  // off there: the sound track starts where the picture does and ends where
  // it ends. Not for ever, though: under a picture that stalls for long the
  // sound goes on.
  constexpr size_t kMaxHeldAudio = 512;  // about 12 s of microphone buffers
  std::deque<AVPacket*> held;
  int64_t lastVideo = AV_NOPTS_VALUE;  // 1/1,000,000
  int64_t frameTime = 41667;           // between the last two frames
  auto encodeFront = [&] {
    AVPacket* h = held.front();
    held.pop_front();
    encode_audio(m, h);
    av_packet_free(&h);
  };
  auto encodeUpTo = [&](int64_t until) {
    while (!held.empty() && held.front()->pts <= until) encodeFront();
  };
  while (pkt && m->state.load() != MUXER_STATE_RELEASED) {
    int r = packet_queue_get(&m->queue, pkt, 1);
    if (r < 0 || packet_queue_is_end(pkt)) {
      KVLOG_INFO(KOVA_TAG_IOS, "MUXING BREAKING...");
      av_packet_unref(pkt);
      break;
    }
    if (pkt->stream_index == m->audio_index && m->audio_encoder) {
      AVPacket* keep = nullptr;
      // The tracks are all there before the first packet is queued.
      if (m->video_index >= 0 && (lastVideo == AV_NOPTS_VALUE || pkt->pts > lastVideo || !held.empty()) &&
          (keep = av_packet_clone(pkt)) != nullptr) {
        held.push_back(keep);
        if (held.size() > kMaxHeldAudio) encodeFront();
      } else {
        encode_audio(m, pkt);
      }
    } else {
      if (pkt->stream_index == m->video_index && pkt->pts != AV_NOPTS_VALUE) {
        const int64_t t = av_rescale_q(pkt->pts, m->video_codec_tb, AVRational{1, 1000000});
        if (m->picture_start == AV_NOPTS_VALUE) m->picture_start = t;
        if (lastVideo != AV_NOPTS_VALUE && t > lastVideo) frameTime = std::clamp<int64_t>(t - lastVideo, 1000, 200000);
        if (lastVideo == AV_NOPTS_VALUE || t > lastVideo) lastVideo = t;
      }
      if (pkt->stream_index == m->video_index && m->video_encoder) encode_video(m, pkt);
      else write_frame_with_pts(m, pkt, m->video_codec_tb);
      if (lastVideo != AV_NOPTS_VALUE) encodeUpTo(lastVideo);
    }
    av_packet_unref(pkt);
  }
  // The end: what was heard during the last frame is kept, the rest dropped.
  if (lastVideo != AV_NOPTS_VALUE && m->audio_encoder) {
    const int64_t pictureEnd = lastVideo + frameTime;
    const AudioEncoder* ae = m->audio_encoder;
    const int bytesPerSample =
        av_get_bytes_per_sample(static_cast<AVSampleFormat>(ae->in_sample_fmt)) * ae->in_channels;
    int64_t dropped = 0;
    for (AVPacket* h : held) {
      if (h->pts < pictureEnd && bytesPerSample > 0) {
        const int64_t keep = av_rescale(pictureEnd - h->pts, ae->in_sample_rate, 1000000) * bytesPerSample;
        if (keep < h->size) {
          dropped += (h->size - keep) / bytesPerSample;
          h->size = static_cast<int>(keep);
        }
        encode_audio(m, h);
      } else if (bytesPerSample > 0) {
        dropped += h->size / bytesPerSample;
      }
      av_packet_free(&h);
    }
    held.clear();
    if (dropped > 0)
      KVLOG_INFO(KOVA_TAG_IOS, "%lld samples heard after the picture's last frame left out",
                 static_cast<long long>(dropped));
  }
  while (!held.empty()) encodeFront();
  av_packet_free(&pkt);
  KVLOG_INFO(KOVA_TAG_IOS, "MUXING ENDING...");
  int ret = 0;
  if (m->header_written && m->format_ctx->nb_streams > 0) {
    flush_audio(m);
    flush_video(m);
    ret = av_write_trailer(m->format_ctx);
    if (ret < 0) {
      MUXER_LOG_FFERROR("av_write_trailer", ret);
      m->write_failed = true;
    }
  }
  KVLOG_INFO(KOVA_TAG_IOS, "MUXING DONE!!! ret = %d", ret);
}

void close_audio_codec(Muxer* m) {
  KVLOG_INFO(KOVA_TAG_IOS, "close_audio_codec(%p)", static_cast<void*>(m));
  AudioEncoder* ae = m->audio_encoder;
  if (!ae) return;
  avfilter_graph_free(&ae->graph);
  avcodec_free_context(&ae->codec_ctx);
  delete ae;
  m->audio_encoder = nullptr;
}

void close_video_encoder(Muxer* m) {
  SVideoEncoder* ve = m->video_encoder;
  if (!ve) return;
  av_frame_free(&ve->picture);
  avcodec_free_context(&ve->codec_ctx);
  delete ve;
  m->video_encoder = nullptr;
}

bool build_audio_graph(AudioEncoder* ae) {
  int err;
  ae->graph = avfilter_graph_alloc();
  if (!ae->graph) {
    MUXER_LOG_FFERROR("avfilter_graph_alloc", AVERROR(ENOMEM));
    return false;
  }
  ae->src_ctx = avfilter_graph_alloc_filter(ae->graph, avfilter_get_by_name("abuffer"), "kova_abuffer");
  if (!ae->src_ctx) {
    MUXER_LOG_FFERROR("filter_src avfilter_graph_alloc_filter", AVERROR(ENOMEM));
    return false;
  }
  AVChannelLayout layout;
  av_channel_layout_default(&layout, ae->in_channels);
  char layoutText[64] = {0};
  av_channel_layout_describe(&layout, layoutText, sizeof layoutText);
  av_channel_layout_uninit(&layout);
  av_opt_set(ae->src_ctx, "channel_layout", layoutText, AV_OPT_SEARCH_CHILDREN);
  av_opt_set(ae->src_ctx, "sample_fmt", av_get_sample_fmt_name(static_cast<AVSampleFormat>(ae->in_sample_fmt)),
             AV_OPT_SEARCH_CHILDREN);
  av_opt_set_q(ae->src_ctx, "time_base", ae->in_time_base, AV_OPT_SEARCH_CHILDREN);
  av_opt_set_int(ae->src_ctx, "sample_rate", ae->in_sample_rate, AV_OPT_SEARCH_CHILDREN);
  if ((err = avfilter_init_str(ae->src_ctx, nullptr)) < 0) {
    MUXER_LOG_FFERROR("filter_src avfilter_init_str.", err);
    return false;
  }
  ae->sink_ctx = avfilter_graph_alloc_filter(ae->graph, avfilter_get_by_name("abuffersink"), "kova_abuffersink");
  if (!ae->sink_ctx) {
    MUXER_LOG_FFERROR("filter_sink avfilter_graph_alloc_filter", AVERROR(ENOMEM));
    return false;
  }
  // The encoder's own input: planar float, stereo, 44.1 kHz.
  const AVSampleFormat fmt = ae->codec_ctx->sample_fmt;
  av_opt_set_bin(ae->sink_ctx, "sample_fmts", reinterpret_cast<const uint8_t*>(&fmt), sizeof fmt,
                 AV_OPT_SEARCH_CHILDREN);
  av_opt_set(ae->sink_ctx, "ch_layouts", "stereo", AV_OPT_SEARCH_CHILDREN);
  const int rate = 44100;
  av_opt_set_bin(ae->sink_ctx, "sample_rates", reinterpret_cast<const uint8_t*>(&rate), sizeof rate,
                 AV_OPT_SEARCH_CHILDREN);
  if ((err = avfilter_init_str(ae->sink_ctx, nullptr)) < 0) {
    MUXER_LOG_FFERROR("filter_sink avfilter_init_str", err);
    return false;
  }
  if ((err = avfilter_link(ae->src_ctx, 0, ae->sink_ctx, 0)) < 0) {
    MUXER_LOG_FFERROR("avfilter_link", err);
    return false;
  }
  if ((err = avfilter_graph_config(ae->graph, nullptr)) < 0) {
    MUXER_LOG_FFERROR("avfilter_graph_config", err);
    return false;
  }
  av_buffersink_set_frame_size(ae->sink_ctx, static_cast<unsigned>(ae->frame_size));
  return true;
}

}  // namespace

int64_t muxer_now_us() { return static_cast<int64_t>(kv::media::MediaClock::now() * 1000000.0); }

bool muxer_type_writes_file(int32_t type) { return type < 6 || type > 10; }

Muxer* muxer_allocate(const char* url, KVMuxerFormat type, const char* headers, const std::atomic<bool>* cancel) {
  // A program that links FFmpeg at start may come here without having
  // asked openMediaLibraries(), which routes the log.
  kv::media::routeFFmpegLog();
  if (avformat_network_init() < 0) {
    KVLOG_ERROR(KOVA_TAG_IOS, "Failed to initialize network environment!");
    return nullptr;
  }
  auto* m = new (std::nothrow) Muxer();
  if (!m) {
    avformat_network_deinit();
    return nullptr;
  }
  std::string target = url ? url : "";
  m->type = type;
  m->max_latency = (!target.empty() && target[0] == '/') ? 0x7FFFFFFF : 10000000;
  packet_queue_init(&m->queue);

  KVLOG_INFO(KOVA_TAG_IOS, "allocate_format(%p, %d, %s)", static_cast<void*>(m), static_cast<int>(type),
             target.c_str());
  // No FFmpeg output of this build may carry the RTSP or AirPlay types: they
  // would send to a fixed device address on the local network.
  int err = AVERROR_MUXER_NOT_FOUND;
  if (type != KVMuxerFormatRTSP && type != KVMuxerFormatAirPlay && type != KVMuxerFormatAirTunes)
    err = avformat_alloc_output_context2(&m->format_ctx, nullptr, formatNameFor(type), target.c_str());
  if (err < 0 || !m->format_ctx) {
    KVLOG_ERROR(KOVA_TAG_IOS, "allocate_format(%p, %d, %s)", static_cast<void*>(m), static_cast<int>(type),
                target.c_str());
    KVLOG_ERROR(KOVA_TAG_IOS, "avformat_alloc_output_context2 '%s'", target.c_str());
    muxer_release(m);
    return nullptr;
  }
  AVFormatContext* fmt = m->format_ctx;
  if (type == KVMuxerFormatHLS) {
    setOption(fmt, "hls_time", "1.0");
    setOption(fmt, "hls_list_size", "3");
    setOption(fmt, "hls_wrap", "16");  // gone from this FFmpeg: logged and left
  } else if (type == KVMuxerFormatFLVNoDelay) {
    setOption(fmt, "max_delay", "0");
  } else if ((type == KVMuxerFormatMP4 || type == KVMuxerFormatMOV) && isLocalPath(target.c_str())) {
    // A recording written as one moov at the end plays nothing when the
    // disk fills or the process dies first. Fragments (a moov up front,
    // then a moof and mdat per key frame or per second at most) leave a
    // file that plays up to its last complete fragment, and every player
    // reads the full duration of a file that was ended normally.
    // Each fragment goes to the file as soon as it is complete, not when
    // the I/O buffer happens to fill.
    setOption(fmt, "movflags", "frag_keyframe+empty_moov+default_base_moof");
    setOption(fmt, "frag_duration", kFragmentDuration);
    setOption(fmt, "flush_packets", "1");
    // Shifting every stream by the AAC priming (the default here) would
    // move all but the first video frame of a fragmented file by 23 ms.
    setOption(fmt, "avoid_negative_ts", "disabled");
  }
  std::string by = std::string("Kova for iOS | ") + kWebAddress;
  std::string pitch = std::string("Kova is the most professional iOS Screen Recorder! Get it from ") + kWebAddress;
  av_dict_set(&fmt->metadata, "title", "Screencasts - Kova Screen Recorder", 0);
  av_dict_set(&fmt->metadata, "author", by.c_str(), 0);
  av_dict_set(&fmt->metadata, "composer", by.c_str(), 0);
  av_dict_set(&fmt->metadata, "service_provider", by.c_str(), 0);
  av_dict_set(&fmt->metadata, "comment", pitch.c_str(), 0);
  av_dict_set(&fmt->metadata, "description", pitch.c_str(), 0);
  // FFmpeg 5.1's output formats are read-only, so AVFMT_TS_NONSTRICT cannot
  // be set on them; equal time stamps are refused by FFmpeg and logged.

  if (!(fmt->oformat->flags & AVFMT_NOFILE)) {
    AVIOInterruptCB cb{av_io_interrupt_cb, m};
    AVDictionary* opts = nullptr;
    av_dict_set(&opts, "timeout", kTimeout, 0);
    if (headers) av_dict_set(&opts, "headers", headers, 0);
    if (kvwp_is_url(target.c_str())) {
      KVWPContext* h = nullptr;
      m->open_cancel = cancel;
      err = kvwp_open(&h, target.c_str(), AVIO_FLAG_WRITE, &opts, &cb);
      m->open_cancel = nullptr;
      if (err >= 0) {
        fmt->pb = kvwp_avio_alloc(h);
        if (!fmt->pb) {
          kvwp_close(h);
          err = AVERROR(ENOMEM);
        } else {
          fmt->flags |= AVFMT_FLAG_CUSTOM_IO;
          m->kvwp = true;
        }
      }
    } else {
      av_dict_set(&opts, "headers", nullptr, 0);  // the header block is for the live peer only
      err = avio_open2(&fmt->pb, target.c_str(), AVIO_FLAG_WRITE, &cb, &opts);
    }
    av_dict_free(&opts);
    if (err < 0) {
      KVLOG_ERROR(KOVA_TAG_IOS, "Could not open '%s', (%d)%s", target.c_str(), err,
                  kv::media::avErrorText(err).c_str());
      muxer_release(m);
      return nullptr;
    }
    m->output_opened = true;
  }
  av_dump_format(fmt, 0, target.c_str(), 1);

  try {
    m->thread = std::thread(mux_thread, m);
  } catch (const std::exception& e) {
    KVLOG_ERROR(KOVA_TAG_IOS, "cannot start the muxing thread: %s", e.what());
    muxer_release(m);
    return nullptr;
  }
  return m;
}

int muxer_add_video(Muxer* m, bool encode, int width, int height, int bit_rate, const uint8_t* sps, size_t sps_size,
                    const uint8_t* pps, size_t pps_size, int rotation) {
  if (!m || !m->format_ctx) return -1;
  AVFormatContext* fmt = m->format_ctx;
  AVStream* st = avformat_new_stream(fmt, nullptr);
  if (!st) {
    KVLOG_ERROR(KOVA_TAG_IOS, "avformat_new_stream video");
    return -1;
  }
  int index = static_cast<int>(fmt->nb_streams) - 1;
  st->id = index;
  st->time_base = AVRational{1, 1000000};
  AVCodecParameters* par = st->codecpar;
  if (!encode) {
    par->codec_type = AVMEDIA_TYPE_VIDEO;
    par->codec_id = AV_CODEC_ID_H264;
    par->width = width;
    par->height = height;
    size_t extra = sps_size + pps_size;
    if (extra > 0) {
      par->extradata = static_cast<uint8_t*>(av_mallocz(extra + AV_INPUT_BUFFER_PADDING_SIZE));
      if (!par->extradata) {
        KVLOG_ERROR(KOVA_TAG_IOS, "OOM: muxer_add_video extradata");
        return -1;
      }
      if (sps_size) memcpy(par->extradata, sps, sps_size);
      if (pps_size) memcpy(par->extradata + sps_size, pps, pps_size);
      par->extradata_size = static_cast<int>(extra);
      m->video_extradata.assign(par->extradata, par->extradata + extra);
    }
    declareColours(par, sps, sps_size);
  } else {
    bool h264 = m->type == 1 || m->type == 5 || m->type == 6 || m->type == 8 || m->type == 10;
    const AVCodec* codec = avcodec_find_encoder(h264 ? AV_CODEC_ID_H264 : AV_CODEC_ID_MPEG4);
    auto* ve = codec ? new (std::nothrow) SVideoEncoder{av_frame_alloc(), avcodec_alloc_context3(codec)} : nullptr;
    if (!ve || !ve->picture || !ve->codec_ctx) {
      if (ve) {
        av_frame_free(&ve->picture);
        avcodec_free_context(&ve->codec_ctx);
        delete ve;
      }
      KVLOG_ERROR(KOVA_TAG_IOS, "muxer_add_video: no video encoder");
      return -1;
    }
    AVCodecContext* c = ve->codec_ctx;
    c->width = width;
    c->height = height;
    c->bit_rate = bit_rate;
    // MPEG-4 Part 2 caps the time base denominator at 65,535.
    c->time_base = h264 ? AVRational{1, 1000000} : AVRational{1, 60000};
    c->pix_fmt = AV_PIX_FMT_YUV420P;
    c->gop_size = 30;
    c->max_b_frames = 0;
    c->refs = 1;
    c->thread_count = 1;
    c->thread_type = FF_THREAD_SLICE;
    if (fmt->oformat->flags & AVFMT_GLOBALHEADER) c->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    int err = avcodec_open2(c, codec, nullptr);
    if (err < 0 || avcodec_parameters_from_context(par, c) < 0) {
      MUXER_LOG_FFERROR("avcodec_open2 video", err);
      av_frame_free(&ve->picture);
      avcodec_free_context(&ve->codec_ctx);
      delete ve;
      return -1;
    }
    m->video_encoder = ve;
    m->video_codec_tb = c->time_base;
  }
  av_dict_set_int(&st->metadata, "rotate", rotation, 0);
  // This FFmpeg's MP4 and MOV writers take rotation only as a display matrix.
  if (rotation % 360 != 0) {
    auto* matrix =
        reinterpret_cast<int32_t*>(av_stream_new_side_data(st, AV_PKT_DATA_DISPLAYMATRIX, 9 * sizeof(int32_t)));
    if (matrix) av_display_rotation_set(matrix, rotation);
  }
  m->video_index = index;
  m->state = MUXER_STATE_TRACKS;
  return index;
}

int muxer_add_audio(Muxer* m, int channels, int sample_rate, int bit_rate) {
  if (!m || !m->format_ctx) return -1;
  if (channels <= 0 || sample_rate <= 0) {
    KVLOG_ERROR(KOVA_TAG_IOS, "muxer_add_audio: bad input %d channels at %d Hz", channels, sample_rate);
    return -1;
  }
  AVFormatContext* fmt = m->format_ctx;
  {
    std::lock_guard<std::mutex> lock(m->frame_lock);
    m->last_audio_pts = -1;
  }
  if (m->audio_encoder) close_audio_codec(m);
  auto* ae = new (std::nothrow) AudioEncoder();
  if (!ae) return -1;
  ae->in_sample_rate = sample_rate;
  ae->in_channels = channels;
  AVChannelLayout layout;
  av_channel_layout_default(&layout, channels);
  ae->in_channel_layout = layout.order == AV_CHANNEL_ORDER_NATIVE ? layout.u.mask : 0;
  av_channel_layout_uninit(&layout);
  ae->in_sample_fmt = AV_SAMPLE_FMT_S16;
  ae->in_time_base = AVRational{1, 1000000};

  bool pcm = m->type == KVMuxerFormatAirPlay || m->type == KVMuxerFormatAirTunes;
  const AVCodec* codec = avcodec_find_encoder(pcm ? AV_CODEC_ID_PCM_S16LE : AV_CODEC_ID_AAC);
  if (!codec) {
    KVLOG_ERROR(KOVA_TAG_IOS, "codec");
    delete ae;
    return -1;
  }
  AVStream* st = avformat_new_stream(fmt, nullptr);
  if (!st) {
    KVLOG_ERROR(KOVA_TAG_IOS, "avformat_new_stream audio");
    delete ae;
    return -1;
  }
  int index = static_cast<int>(fmt->nb_streams) - 1;
  st->id = index;
  AVCodecContext* c = avcodec_alloc_context3(codec);
  if (!c) {
    delete ae;
    return -1;
  }
  ae->codec_ctx = c;
  c->profile = FF_PROFILE_AAC_LOW;
  c->sample_rate = 44100;
  av_channel_layout_default(&c->ch_layout, 2);
  // The native AAC encoder takes planar float only.
  c->sample_fmt = codec->sample_fmts ? codec->sample_fmts[0] : AV_SAMPLE_FMT_S16;
  c->bit_rate = bit_rate;
  c->time_base = AVRational{1, 44100};
  st->time_base = c->time_base;
  if (fmt->oformat->flags & AVFMT_GLOBALHEADER) c->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  int err = avcodec_open2(c, codec, nullptr);
  if (err < 0) {
    MUXER_LOG_FFERROR("avcodec_open2", err);
    m->audio_encoder = ae;
    close_audio_codec(m);
    return -1;
  }
  avcodec_parameters_from_context(st->codecpar, c);
  ae->frame_size = (codec->capabilities & AV_CODEC_CAP_VARIABLE_FRAME_SIZE) || c->frame_size <= 0 ? 1024
                                                                                                  : c->frame_size;
  ae->in_buffer_size = av_samples_get_buffer_size(nullptr, channels, ae->frame_size, AV_SAMPLE_FMT_S16, 1);
  m->audio_encoder = ae;
  if (!build_audio_graph(ae)) {
    close_audio_codec(m);
    return -1;
  }
  m->audio_index = index;
  m->state = MUXER_STATE_TRACKS;
  return index;
}

int muxer_get_audio_buffer_size(Muxer* m) { return m && m->audio_encoder ? m->audio_encoder->in_buffer_size : 0; }

bool muxer_start(Muxer* m) {
  if (!m || m->state.load() != MUXER_STATE_TRACKS) return false;
  // What the linked FFmpeg of the phone build stamped into every file.
  av_dict_set(&m->format_ctx->metadata, "encoding_tool", "Kova Screen Recorder for Android", 0);
  int err = avformat_write_header(m->format_ctx, nullptr);
  if (err < 0) {
    MUXER_LOG_FFERROR("avformat_write_header", err);
    return false;
  }
  m->header_written = true;
  m->state = MUXER_STATE_RUNNING;
  return true;
}

bool muxer_pause(Muxer* m) {
  if (m && m->state.load() == MUXER_STATE_RUNNING) {
    m->state = MUXER_STATE_TRACKS;
    m->paused_at = muxer_now_us();
  }
  return true;
}

size_t muxer_write_frame(Muxer* m, int stream_index, const uint8_t* bytes, size_t size, int64_t pts, bool key) {
  if (!m) return 0;
  bool video = stream_index == m->video_index;
  const char* kind = video ? "video" : "audio";
  KVLOG_VERBOSE(KOVA_TAG_IOS, "muxer_write_frame(%p, %d, %p, %zu, %lld, %s)", static_cast<void*>(m), stream_index,
                static_cast<const void*>(bytes), size, static_cast<long long>(pts), kind);
  if (m->state.load() != MUXER_STATE_RUNNING) {
    KVLOG_VERBOSE(KOVA_TAG_IOS, "muxer_write_frame paused!!!!");
    return 0;
  }
  if (stream_index < 0 || (stream_index != m->video_index && stream_index != m->audio_index) || !bytes || size == 0 ||
      size > static_cast<size_t>(INT32_MAX) - 1024 * 1024) {
    KVLOG_ERROR(KOVA_TAG_IOS, "muxer_write_frame(%p, %d, %p, %zu) bad frame", static_cast<void*>(m), stream_index,
                static_cast<const void*>(bytes), size);
    return 0;
  }
  size_t extra = video && !m->video_encoder ? m->video_extradata.size() : 0;
  if (video && (!key || m->video_encoder) &&
      packet_queue_size(&m->queue) + size + extra >= static_cast<uint64_t>(kTooSlowBytes)) {
    KVLOG_ERROR(KOVA_TAG_IOS, "muxer_write_frame(%p, %d, %p, %zu, %lld, %s) too slow!!!", static_cast<void*>(m),
                stream_index, static_cast<const void*>(bytes), size, static_cast<long long>(pts), kind);
    return 0;
  }

  std::lock_guard<std::mutex> lock(m->frame_lock);
  if (m->video_encoder) m->need_sync = 0;
  if (m->need_sync && video && !key) {
    KVLOG_ERROR(KOVA_TAG_IOS, "muxer_write_frame need sync!!!");
    return 0;
  }
  int64_t start = m->start_pts == AV_NOPTS_VALUE ? (pts > 0 ? pts : 0) : m->start_pts;
  int64_t rel = pts - start - m->pause_offset;
  AVRational codec_tb = video ? m->video_codec_tb
                              : (m->audio_encoder ? m->audio_encoder->in_time_base : AVRational{1, 1000000});
  rel = av_rescale_q(rel, AVRational{1, 1000000}, codec_tb);
  if (!video && rel <= m->last_audio_pts) {
    KVLOG_ERROR(KOVA_TAG_IOS, "muxer_write_frame audio pts %lld not after %lld, dropped", static_cast<long long>(rel),
                static_cast<long long>(m->last_audio_pts));
    return 0;
  }
  // Sound heard after the picture ended stays out: a buffer from then on is
  // dropped, one that reaches past it is cut there.
  size_t taken = size;
  if (!video && m->audio_end_pts != INT64_MAX && m->audio_encoder) {
    const AudioEncoder* ae = m->audio_encoder;
    const size_t frameBytes = static_cast<size_t>(ae->in_channels) * 2;
    const int64_t keep = pts >= m->audio_end_pts ? 0
                                                 : av_rescale(m->audio_end_pts - pts, ae->in_sample_rate, 1000000) *
                                                       static_cast<int64_t>(frameBytes);
    if (keep <= 0) {
      KVLOG_DEBUG(KOVA_TAG_IOS, "muxer_write_frame audio at %lld after the end %lld, dropped",
                  static_cast<long long>(pts), static_cast<long long>(m->audio_end_pts));
      return 0;
    }
    if (static_cast<uint64_t>(keep) < size) taken = static_cast<size_t>(keep);
  }

  bool withExtra = video && key && !m->video_encoder && extra > 0;
  size_t total = taken + (withExtra ? extra : 0);
  AVPacket* pkt = av_packet_alloc();
  if (!pkt || av_new_packet(pkt, static_cast<int>(total)) < 0) {
    KVLOG_ERROR(KOVA_TAG_IOS, "OOM: muxer_write_frame(%p, %d, %p, %zu)", static_cast<void*>(m), stream_index,
                static_cast<const void*>(bytes), size);
    av_packet_free(&pkt);
    return 0;
  }
  if (withExtra) memcpy(pkt->data, m->video_extradata.data(), extra);
  memcpy(pkt->data + (withExtra ? extra : 0), bytes, taken);
  if (video && key) pkt->flags |= AV_PKT_FLAG_KEY;
  pkt->pts = rel;
  pkt->stream_index = stream_index;
  int put = packet_queue_put(&m->queue, pkt);
  av_packet_free(&pkt);
  if (put != 0) {
    KVLOG_ERROR(KOVA_TAG_IOS, "OOM: muxer_write_frame(%p, %d, %p, %zu)", static_cast<void*>(m), stream_index,
                static_cast<const void*>(bytes), size);
    return 0;
  }
  // Only a queued frame counts as accepted.
  m->need_sync = 0;
  if (m->start_pts == AV_NOPTS_VALUE) m->start_pts = start;
  if (!video) m->last_audio_pts = rel;
  return size;
}

void muxer_end_audio_at(Muxer* m, int64_t pts) {
  if (!m) return;
  std::lock_guard<std::mutex> lock(m->frame_lock);
  m->audio_end_pts = pts;
}

int64_t muxer_refused_packets(Muxer* m) { return m ? m->refused_packets.load() : 0; }

bool muxer_release(Muxer* m, int64_t* refused_packets) {
  if (refused_packets) *refused_packets = 0;
  if (!m) return true;
  KVLOG_INFO(KOVA_TAG_IOS, "muxer_release...(%p)", static_cast<void*>(m));
  m->release_time = muxer_now_us();
  m->state = MUXER_STATE_RELEASING;
  packet_queue_end(&m->queue);
  if (m->thread.joinable()) m->thread.join();
  packet_queue_abort(&m->queue);
  packet_queue_release(&m->queue);
  close_audio_codec(m);
  close_video_encoder(m);
  if (refused_packets) *refused_packets = m->refused_packets.load();
  if (m->header_written)
    KVLOG_INFO(KOVA_TAG_IOS, "muxer_release(%p): %lld packets refused by the container", static_cast<void*>(m),
               static_cast<long long>(m->refused_packets.load()));

  AVFormatContext* fmt = m->format_ctx;
  if (fmt) {
    std::string url = fmt->url ? fmt->url : "";
    if (!(fmt->oformat->flags & AVFMT_NOFILE)) {
      if (fmt->pb && fmt->pb->error < 0) m->write_failed = true;
      if (m->kvwp) kvwp_avio_close(&fmt->pb);
      else if (avio_closep(&fmt->pb) < 0) m->write_failed = true;
    }
    // A full disk cuts a fragmented recording inside a box; what was
    // complete before it stays playable once the file ends where it did.
    if (m->write_failed && m->header_written && (m->type == KVMuxerFormatMP4 || m->type == KVMuxerFormatMOV) &&
        isLocalPath(url.c_str()))
      muxer_trim_to_complete_fragments(localFileName(url.c_str()));
    if (!m->header_written || fmt->nb_streams == 0) {
      bool writesFile = muxer_type_writes_file(m->type);
      KVLOG_ERROR(KOVA_TAG_IOS, "muxer_release %d:%d with corrupt file %s!", m->type, writesFile ? 1 : 0, url.c_str());
      // Only a local file this muxer created itself is removed: never a URL,
      // never a file it could not open.
      if (writesFile && m->output_opened && isLocalPath(url.c_str())) {
        std::string path = localFileName(url.c_str());
        KVLOG_INFO(KOVA_TAG_IOS, "Trying to delete the corrupt file %s", path.c_str());
        if (unlink(path.c_str()) == 0) {
          KVLOG_INFO(KOVA_TAG_IOS, "Succeed to delete %s!", path.c_str());
        } else {
          int e = errno;
          KVLOG_ERROR(KOVA_TAG_IOS, "Error on delete %s, %d, %s", path.c_str(), e, strerror(e));
        }
      }
    }
    avformat_free_context(fmt);
    m->format_ctx = nullptr;
  }
  if (m->listener) {
    if (m->listener->release) m->listener->release(m->listener->context);
    delete m->listener;
    m->listener = nullptr;
  }
  m->state = MUXER_STATE_RELEASED;
  delete m;
  avformat_network_deinit();
  KVLOG_INFO(KOVA_TAG_IOS, "muxer_release done!");
  return true;
}
