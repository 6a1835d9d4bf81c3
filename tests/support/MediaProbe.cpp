/*
 * Reads media through libavformat for tests, from a file or from a memory buffer served by the
 * memRead and memSeek callbacks. describe() turns an opened context into a MediaProbeResult: it
 * finds the stream info, copies container and stream fields, derives rotation, then demuxes every
 * packet and fills in stream durations the container leaves out. Each failure becomes text in
 * error instead of an exception. lastPictureAsPlayersShowIt separately decodes a file's video down
 * to its final frame and converts it to RGB24 with swscale, and hasH264AndAac is a gtest assertion
 * over a probe result.
 */
#include "MediaProbe.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>
#include <limits>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/display.h>
#include <libavutil/error.h>
#include <libswscale/swscale.h>
}

#include "platform/media/AVErrorText.h"

namespace kv::test {

namespace {

// An empty key with AV_DICT_IGNORE_SUFFIX matches every entry, and passing the previous entry
// moves on to the next one. Null values become "", and keys that differ only in case collapse to
// the last one because the map ignores case.
MetadataMap dictToMap(const AVDictionary* dict) {
  MetadataMap out;
  const AVDictionaryEntry* e = nullptr;
  while ((e = av_dict_get(dict, "", e, AV_DICT_IGNORE_SUFFIX))) out[e->key] = e->value ? e->value : "";
  return out;
}

std::string typeName(AVMediaType t) {
  switch (t) {
    case AVMEDIA_TYPE_VIDEO: return "video";
    case AVMEDIA_TYPE_AUDIO: return "audio";
    case AVMEDIA_TYPE_DATA: return "data";
    case AVMEDIA_TYPE_SUBTITLE: return "subtitle";
    case AVMEDIA_TYPE_ATTACHMENT: return "attachment";
    default: return "unknown";
  }
}

// Folds any angle into [0, 360): -90 gives fmod -90, then 270, and 450 gives 90. The last check
// turns a result within 1e-9 of 360, left by a tiny negative input, into 0.
double normaliseDegrees(double d) {
  d = std::fmod(d, 360.0);
  if (d < 0) d += 360.0;
  if (std::fabs(d - 360.0) < 1e-9) d = 0;
  return d;
}

// Read state for the custom I/O. data and size point into the caller's bytes, which must outlive
// the context; pos is the next byte to hand out.
struct MemoryReader {
  const uint8_t* data;
  size_t size;
  size_t pos = 0;
};

// Copies up to n bytes from pos and reports AVERROR_EOF rather than 0 at the end. For example,
// size 100, pos 90 and n 32768 copies 10 bytes, and the next call gets EOF.
int memRead(void* opaque, uint8_t* buf, int n) {
  auto* r = static_cast<MemoryReader*>(opaque);
  size_t left = r->size - r->pos;
  if (left == 0) return AVERROR_EOF;
  size_t take = std::min(left, static_cast<size_t>(n));
  std::memcpy(buf, r->data + r->pos, take);
  r->pos += take;
  return static_cast<int>(take);
}

int64_t memSeek(void* opaque, int64_t offset, int whence) {
  auto* r = static_cast<MemoryReader*>(opaque);
  // AVSEEK_FORCE is only a hint, so it is cleared before whence is compared. AVSEEK_SIZE reports
  // the total without moving.
  whence &= ~AVSEEK_FORCE;
  if (whence == AVSEEK_SIZE) return static_cast<int64_t>(r->size);
  int64_t base = 0;
  if (whence == SEEK_CUR) base = static_cast<int64_t>(r->pos);
  else if (whence == SEEK_END) base = static_cast<int64_t>(r->size);
  else if (whence != SEEK_SET) return AVERROR(EINVAL);
  int64_t target = base + offset;
  // A target outside [0, size] is refused. Seeking exactly to size is allowed, and the read that
  // follows gives EOF.
  if (target < 0 || target > static_cast<int64_t>(r->size)) return AVERROR(EINVAL);
  r->pos = static_cast<size_t>(target);
  return target;
}

// Reads everything from an opened context into a result.
MediaProbeResult describe(AVFormatContext* fmt) {
  MediaProbeResult res;
  // On failure the result carries only the error, with no streams or packets.
  int err = avformat_find_stream_info(fmt, nullptr);
  if (err < 0) {
    res.error = "cannot read stream info: " + kv::media::avErrorText(err);
    return res;
  }
  res.formatName = fmt->iformat && fmt->iformat->name ? fmt->iformat->name : "";
  // The container duration is in AV_TIME_BASE units. The > 0 test also drops AV_NOPTS_VALUE, which
  // is negative.
  res.durationSeconds = fmt->duration > 0 ? fmt->duration / double(AV_TIME_BASE) : 0;
  res.metadata = dictToMap(fmt->metadata);
  for (unsigned i = 0; i < fmt->nb_programs; ++i) res.programMetadata.push_back(dictToMap(fmt->programs[i]->metadata));

  for (unsigned i = 0; i < fmt->nb_streams; ++i) {
    AVStream* st = fmt->streams[i];
    const AVCodecParameters* par = st->codecpar;
    ProbedStream ps;
    ps.index = static_cast<int>(i);
    ps.type = typeName(par->codec_type);
    ps.codec = avcodec_get_name(par->codec_id);
    ps.sampleRate = par->sample_rate;
    ps.channels = par->ch_layout.nb_channels;
    ps.width = par->width;
    ps.height = par->height;
    ps.timeBaseNum = st->time_base.num;
    ps.timeBaseDen = st->time_base.den;
    // The stream duration is in its time base: 90000 ticks at 1/90000 give 1.0 s.
    if (st->duration > 0 && st->duration != AV_NOPTS_VALUE) ps.durationSeconds = st->duration * av_q2d(st->time_base);
    ps.metadata = dictToMap(st->metadata);
    if (par->extradata && par->extradata_size > 0)
      ps.extradata.assign(par->extradata, par->extradata + par->extradata_size);
    // The "rotate" tag wins over side data. It counts only if strtod consumed at least one
    // character, so "90" gives 90 and "abc" is ignored.
    auto rot = ps.metadata.find("rotate");
    if (rot != ps.metadata.end()) {
      char* end = nullptr;
      double v = std::strtod(rot->second.c_str(), &end);
      if (end && end != rot->second.c_str()) ps.rotation = normaliseDegrees(v);
    }
    // The display matrix angle is counterclockwise, so it is negated: 90 becomes -90, then 270
    // clockwise. The size check ensures a full 3×3 int32 matrix, and NaN means the matrix is no
    // plain rotation.
    if (!ps.rotation) {
      size_t size = 0;
      const uint8_t* matrix = av_stream_get_side_data(st, AV_PKT_DATA_DISPLAYMATRIX, &size);
      if (matrix && size >= 9 * sizeof(int32_t)) {
        double ccw = av_display_rotation_get(reinterpret_cast<const int32_t*>(matrix));
        if (!std::isnan(ccw)) ps.rotation = normaliseDegrees(-ccw);
      }
    }
    res.streams.push_back(std::move(ps));
  }

  // For each stream, the earliest time stamp and the latest end (time stamp plus a non-negative
  // duration), in its time base. The max/min starting values keep a stream with no timed packet
  // out of the fallback below.
  std::vector<int64_t> firstTs(fmt->nb_streams, std::numeric_limits<int64_t>::max());
  std::vector<int64_t> lastEnd(fmt->nb_streams, std::numeric_limits<int64_t>::min());
  AVPacket* pkt = av_packet_alloc();
  if (!pkt) {
    res.error = "out of memory";
    return res;
  }
  // Each packet's fields are copied, then it is unreferenced so pkt can be reused. Packets read
  // before an error stay in the result.
  while ((err = av_read_frame(fmt, pkt)) >= 0) {
    AVStream* st = fmt->streams[pkt->stream_index];
    ProbedPacket pp;
    pp.streamIndex = pkt->stream_index;
    pp.hasPts = pkt->pts != AV_NOPTS_VALUE;
    pp.hasDts = pkt->dts != AV_NOPTS_VALUE;
    if (pp.hasPts) {
      pp.pts = pkt->pts;
      pp.ptsSeconds = pkt->pts * av_q2d(st->time_base);
    }
    if (pp.hasDts) {
      pp.dts = pkt->dts;
      pp.dtsSeconds = pkt->dts * av_q2d(st->time_base);
    }
    pp.duration = pkt->duration;
    pp.size = pkt->size;
    pp.key = (pkt->flags & AV_PKT_FLAG_KEY) != 0;
    // Prefers pts and falls back to dts. A packet with neither is still listed but does not move
    // the span.
    int64_t ts = pp.hasPts ? pkt->pts : (pp.hasDts ? pkt->dts : AV_NOPTS_VALUE);
    if (ts != AV_NOPTS_VALUE) {
      size_t s = static_cast<size_t>(pkt->stream_index);
      firstTs[s] = std::min(firstTs[s], ts);
      lastEnd[s] = std::max(lastEnd[s], ts + std::max<int64_t>(pkt->duration, 0));
    }
    res.packets.push_back(pp);
    av_packet_unref(pkt);
  }
  av_packet_free(&pkt);
  // A clean end returns AVERROR_EOF. Any other code sets error but keeps the streams and packets
  // read so far, so ok() is false.
  if (err != AVERROR_EOF) res.error = "read error: " + kv::media::avErrorText(err);

  for (auto& ps : res.streams) {
    size_t s = static_cast<size_t>(ps.index);
    // Example: the first ts is 0 and the last packet has ts 3600 and duration 1800 at 1/90000, so
    // lastEnd is 5400 and the duration is 0.06 s.
    if (ps.durationSeconds <= 0 && lastEnd[s] > firstTs[s])
      ps.durationSeconds = (lastEnd[s] - firstTs[s]) * (double(ps.timeBaseNum) / ps.timeBaseDen);
  }
  return res;
}

}  // namespace

bool CaseInsensitiveLess::operator()(const std::string& a, const std::string& b) const {
  // Compares character by character after tolower. The cast to unsigned char keeps the argument in
  // tolower's range. "abc" < "ABD" because c < d once case is ignored.
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) < std::tolower(static_cast<unsigned char>(y));
  });
}

// The pointer refers into streams and is valid only while the result lives unchanged.
const ProbedStream* MediaProbeResult::firstStream(const std::string& type) const {
  for (const auto& s : streams)
    if (s.type == type) return &s;
  return nullptr;
}

std::vector<ProbedPacket> MediaProbeResult::packetsOf(int streamIndex) const {
  std::vector<ProbedPacket> out;
  for (const auto& p : packets)
    if (p.streamIndex == streamIndex) out.push_back(p);
  return out;
}

MediaProbeResult probeMediaFile(const std::string& path) {
  AVFormatContext* fmt = nullptr;
  // libavformat frees the context when opening fails, so that path has nothing to close.
  int err = avformat_open_input(&fmt, path.c_str(), nullptr, nullptr);
  if (err < 0) {
    MediaProbeResult res;
    res.error = "cannot open " + path + ": " + kv::media::avErrorText(err);
    return res;
  }
  // describe() never closes the context, so it is closed here whatever error describe() set.
  MediaProbeResult res = describe(fmt);
  avformat_close_input(&fmt);
  return res;
}

MediaProbeResult probeMediaBuffer(const std::vector<uint8_t>& bytes, const std::string& formatHint) {
  MediaProbeResult res;
  if (bytes.empty()) {
    res.error = "empty buffer";
    return res;
  }
  const AVInputFormat* ifmt = nullptr;
  // An unknown hint fails before anything is allocated. An empty hint leaves libavformat to probe
  // the content.
  if (!formatHint.empty()) {
    ifmt = av_find_input_format(formatHint.c_str());
    if (!ifmt) {
      res.error = "unknown format " + formatHint;
      return res;
    }
  }
  MemoryReader reader{bytes.data(), bytes.size()};
  const int bufSize = 32768;
  // The buffer comes from av_malloc because the I/O context may replace it. It is later freed
  // through io->buffer, not through buf.
  auto* buf = static_cast<uint8_t*>(av_malloc(bufSize));
  AVIOContext* io = buf ? avio_alloc_context(buf, bufSize, 0, &reader, memRead, nullptr, memSeek) : nullptr;
  AVFormatContext* fmt = io ? avformat_alloc_context() : nullptr;
  if (!fmt) {
    // Without io the buffer is owned by nobody else and is freed directly. avio_context_free
    // accepts a null io.
    if (io) av_freep(&io->buffer);
    else av_free(buf);
    avio_context_free(&io);
    res.error = "out of memory";
    return res;
  }
  fmt->pb = io;
  // This flag tells avformat_close_input to leave pb alone, so io is freed below on both paths.
  fmt->flags |= AVFMT_FLAG_CUSTOM_IO;
  int err = avformat_open_input(&fmt, nullptr, ifmt, nullptr);
  if (err < 0) {
    // avformat_open_input frees fmt on failure, not the custom I/O.
    res.error = "cannot open buffer: " + kv::media::avErrorText(err);
  } else {
    res = describe(fmt);
    avformat_close_input(&fmt);
  }
  // Runs after success and failure alike, while reader, on the stack, is still alive.
  av_freep(&io->buffer);
  avio_context_free(&io);
  return res;
}

MediaProbeResult probeMediaBuffer(const std::string& bytes, const std::string& formatHint) {
  return probeMediaBuffer(std::vector<uint8_t>(bytes.begin(), bytes.end()), formatHint);
}

::testing::AssertionResult hasH264AndAac(const MediaProbeResult& probe, const ProbedStream** video,
                                         const ProbedStream** audio) {
  // Checks the probe error, then that both streams exist, then their codec names, and reports the
  // first failure. The out-pointers are written only on success.
  if (!probe.ok()) return ::testing::AssertionFailure() << probe.error;
  const ProbedStream* v = probe.firstStream("video");
  const ProbedStream* a = probe.firstStream("audio");
  if (!v) return ::testing::AssertionFailure() << "no video stream";
  if (!a) return ::testing::AssertionFailure() << "no audio stream";
  if (v->codec != "h264") return ::testing::AssertionFailure() << "video is " << v->codec << ", not h264";
  if (a->codec != "aac") return ::testing::AssertionFailure() << "audio is " << a->codec << ", not aac";
  if (video) *video = v;
  if (audio) *audio = a;
  return ::testing::AssertionSuccess();
}

std::string DeclaredColours::text() const {
  // For example, "primaries 1, transfer 1, matrix 1, range 1".
  return "primaries " + std::to_string(primaries) + ", transfer " + std::to_string(transfer) + ", matrix " +
         std::to_string(matrix) + ", range " + std::to_string(range);
}

std::array<int, 3> PlayerPicture::at(int x, int y) const {
  // Outside the picture it gives -1s, which no real 0–255 channel can be. Rows are packed at 3
  // bytes a pixel: with width 4, (1, 2) starts at byte 27.
  if (x < 0 || y < 0 || x >= width || y >= height) return {-1, -1, -1};
  const uint8_t* p = rgb.data() + (static_cast<size_t>(y) * width + x) * 3;
  return {p[0], p[1], p[2]};
}

PlayerPicture lastPictureAsPlayersShowIt(const std::string& path) {
  PlayerPicture out;
  AVFormatContext* fmt = nullptr;
  int err = avformat_open_input(&fmt, path.c_str(), nullptr, nullptr);
  if (err < 0) {
    out.error = "cannot open " + path + ": " + kv::media::avErrorText(err);
    return out;
  }
  // What the container itself says, before any decoding fills it in.
  for (unsigned i = 0; i < fmt->nb_streams; ++i) {
    // Only the first video stream in stream order is read, before stream info or decoding can
    // change its parameters.
    const AVCodecParameters* par = fmt->streams[i]->codecpar;
    if (par->codec_type != AVMEDIA_TYPE_VIDEO) continue;
    out.container = {par->color_primaries, par->color_trc, par->color_space, par->color_range};
    break;
  }
  // A failed stream info gives index -1, which leads to the "no decodable video" path below.
  const int index = avformat_find_stream_info(fmt, nullptr) < 0
                        ? -1
                        : av_find_best_stream(fmt, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
  const AVCodec* codec = index >= 0 ? avcodec_find_decoder(fmt->streams[index]->codecpar->codec_id) : nullptr;
  AVCodecContext* ctx = codec ? avcodec_alloc_context3(codec) : nullptr;
  // One branch cleans up every failure: a null ctx is accepted by avcodec_free_context.
  if (!ctx || avcodec_parameters_to_context(ctx, fmt->streams[index]->codecpar) < 0 ||
      avcodec_open2(ctx, codec, nullptr) < 0) {
    out.error = "no decodable video in " + path;
    avcodec_free_context(&ctx);
    avformat_close_input(&fmt);
    return out;
  }
  AVPacket* pkt = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  AVFrame* last = av_frame_alloc();
  // Each received frame replaces last, so once decoding ends last holds the final picture in
  // output order.
  auto drain = [&] {
    while (avcodec_receive_frame(ctx, frame) >= 0) {
      av_frame_unref(last);
      av_frame_move_ref(last, frame);
    }
  };
  while (av_read_frame(fmt, pkt) >= 0) {
    // Packets of other streams are skipped. A packet the decoder refuses is dropped without
    // stopping the read.
    if (pkt->stream_index == index && avcodec_send_packet(ctx, pkt) >= 0) drain();
    av_packet_unref(pkt);
  }
  // A null packet flushes the decoder so frames held back for reordering come out; without it the
  // true last picture could be missing.
  if (avcodec_send_packet(ctx, nullptr) >= 0) drain();
  // An empty data[0] means no frame was ever received.
  if (!last->data[0]) {
    out.error = "no picture decoded from " + path;
  } else {
    out.frames = {last->color_primaries, last->color_trc, last->colorspace, last->color_range};
    out.width = last->width;
    out.height = last->height;
    int matrix = last->colorspace;
    // 1920×1080 picks BT.709. 720×576 and 1024×576 pick BT.601, since neither is wider than 1024
    // nor taller than 576.
    if (matrix == AVCOL_SPC_UNSPECIFIED)
      matrix = last->width > 1024 || last->height > 576 ? SWS_CS_ITU709 : SWS_CS_ITU601;
    // Keeps the size and only converts to packed RGB24. Full horizontal chroma interpolation and
    // accurate rounding keep pixel values exact enough to compare.
    SwsContext* sws = sws_getContext(last->width, last->height, AVPixelFormat(last->format), last->width, last->height,
                                     AV_PIX_FMT_RGB24, SWS_BICUBIC | SWS_ACCURATE_RND | SWS_FULL_CHR_H_INT, nullptr,
                                     nullptr, nullptr);
    if (!sws) {
      out.error = "cannot convert the picture";
    } else {
      // Source range is full only when the frame says JPEG range, and limited otherwise,
      // unspecified included. The output is full-range RGB with brightness 0 and contrast and
      // saturation at 1 << 16, that is 1.0 in 16.16 fixed point.
      sws_setColorspaceDetails(sws, sws_getCoefficients(matrix), last->color_range == AVCOL_RANGE_JPEG,
                               sws_getCoefficients(SWS_CS_DEFAULT), 1, 0, 1 << 16, 1 << 16);
      out.rgb.resize(static_cast<size_t>(out.width) * out.height * 3);
      uint8_t* dst[4] = {out.rgb.data(), nullptr, nullptr, nullptr};
      // The stride is width × 3 with no padding, matching the layout at() reads.
      int dstStride[4] = {out.width * 3, 0, 0, 0};
      sws_scale(sws, last->data, last->linesize, 0, last->height, dst, dstStride);
      sws_freeContext(sws);
    }
  }
  av_frame_free(&last);
  av_frame_free(&frame);
  av_packet_free(&pkt);
  avcodec_free_context(&ctx);
  avformat_close_input(&fmt);
  return out;
}

}  // namespace kv::test
