/*
 * Builds test media in memory: H.264 of a moving YUV 4:2:0 pattern encoded by libx264 through
 * libavcodec, and 16-bit sine tones. makeSyntheticH264 opens the encoder with a global header and
 * reads SPS and PPS from its extradata, whether that holds an avcC record or start-code units. It
 * builds an avcC record itself when the encoder gave none, then sends frames one at a time and
 * drains packets after each send and after the final flush. Each packet is split into NAL units,
 * parameter sets and delimiters are dropped, and the rest are repacked with 4-byte length
 * prefixes.
 */
#include "SyntheticMedia.h"

#include <cmath>
#include <cstring>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/error.h>
#include <libavutil/frame.h>
#include <libavutil/opt.h>
}

#include "platform/media/AVErrorText.h"

namespace kv::test {

namespace {

// True when the buffer begins with 00 00 00 01 or 00 00 01; anything else is treated as
// length-prefixed.
bool looksAnnexB(const uint8_t* d, size_t n) {
  return (n >= 4 && d[0] == 0 && d[1] == 0 && d[2] == 0 && d[3] == 1) ||
         (n >= 3 && d[0] == 0 && d[1] == 0 && d[2] == 1);
}

// The parser is chosen from the leading bytes alone, so callers need not know which form the
// encoder produced.
std::vector<std::vector<uint8_t>> splitAny(const uint8_t* d, size_t n) {
  return looksAnnexB(d, n) ? splitAnnexB(d, n) : splitAvcc(d, n);
}

// Writes all three planes of a YUV420P frame. Luma is a gradient that shifts by 4 per frame plus a
// square of level 235; with the default 160x96 the square is 24 pixels wide, at x = (index*3) %
// 136 and y = (index*2) % 72. The half-size U plane varies with x and V with y, both within
// 96..159.
void fillPattern(AVFrame* f, int index) {
  // Diagonal gradient that slides, plus a bright square moving across.
  for (int y = 0; y < f->height; ++y) {
    // Rows are addressed through linesize because planes may be padded beyond the width.
    uint8_t* row = f->data[0] + y * f->linesize[0];
    for (int x = 0; x < f->width; ++x) row[x] = static_cast<uint8_t>((x + y + index * 4) & 0xff);
  }
  int box = std::max(8, f->height / 4);
  int bx = (index * 3) % std::max(1, f->width - box);
  int by = (index * 2) % std::max(1, f->height - box);
  // The row length is clamped for frames narrower than the square: width 2 and height 96 give box
  // 24, bx 0 and a 2-byte fill.
  for (int y = by; y < by + box && y < f->height; ++y)
    std::memset(f->data[0] + y * f->linesize[0] + bx, 235, static_cast<size_t>(std::min(box, f->width - bx)));
  for (int y = 0; y < f->height / 2; ++y) {
    uint8_t* u = f->data[1] + y * f->linesize[1];
    uint8_t* v = f->data[2] + y * f->linesize[2];
    for (int x = 0; x < f->width / 2; ++x) {
      u[x] = static_cast<uint8_t>(128 + ((x + index) & 0x3f) - 32);
      v[x] = static_cast<uint8_t>(128 + ((y + index * 2) & 0x3f) - 32);
    }
  }
}

}  // namespace

// Searches only for 00 00 01; bytes before the first start code are skipped, and units that are
// empty after trimming are dropped. Example: 00 00 00 01 67 AA 00 00 00 01 68 BB finds a code at
// 1, then at 7, trims the zero at 6, and yields [67 AA] and [68 BB].
std::vector<std::vector<uint8_t>> splitAnnexB(const uint8_t* d, size_t n) {
  std::vector<std::vector<uint8_t>> out;
  size_t i = 0;
  // Returns n with a code length of 0 when no start code remains, which ends the loop.
  auto findStart = [&](size_t from, size_t* codeLen) -> size_t {
    for (size_t k = from; k + 3 <= n; ++k) {
      if (d[k] == 0 && d[k + 1] == 0 && d[k + 2] == 1) {
        *codeLen = 3;
        return k;
      }
    }
    *codeLen = 0;
    return n;
  };
  size_t len = 0;
  i = findStart(0, &len);
  while (i < n) {
    size_t begin = i + len;
    size_t nextLen = 0;
    size_t next = findStart(begin, &nextLen);
    size_t end = next;
    // A 4-byte start code leaves a zero byte that belongs to it; so does
    // trailing zero padding.
    while (end > begin && d[end - 1] == 0) --end;
    if (end > begin) out.emplace_back(d + begin, d + end);
    i = next;
    len = nextLen;
  }
  return out;
}

// Each unit needs a 4-byte big-endian length. A short header, a zero length or a length past the
// end discards all units parsed so far. Example: 00 00 00 02 65 88 gives [65 88]; 00 00 00 05 65
// 88 gives nothing.
std::vector<std::vector<uint8_t>> splitAvcc(const uint8_t* d, size_t n) {
  std::vector<std::vector<uint8_t>> out;
  size_t i = 0;
  while (i < n) {
    if (n - i < 4) return {};
    size_t len = (size_t(d[i]) << 24) | (size_t(d[i + 1]) << 16) | (size_t(d[i + 2]) << 8) | d[i + 3];
    i += 4;
    // Comparing against n - i rather than i + len keeps the test from overflowing.
    if (len == 0 || len > n - i) return {};
    out.emplace_back(d + i, d + i + len);
    i += len;
  }
  return out;
}

SyntheticVideo makeSyntheticH264(const SyntheticVideoOptions& opts) {
  SyntheticVideo out;
  out.width = opts.width;
  out.height = opts.height;
  out.fps = opts.fps;
  // 4:2:0 chroma halves both dimensions, so odd sizes are refused. A frameCount of 0 passes and
  // yields parameter sets with no frames.
  if (opts.width <= 0 || opts.height <= 0 || (opts.width & 1) || (opts.height & 1) || opts.fps <= 0 ||
      opts.frameCount < 0 || opts.gop <= 0) {
    out.error = "bad synthetic video options";
    return out;
  }
  const AVCodec* codec = avcodec_find_encoder_by_name("libx264");
  if (!codec) {
    out.error = "libx264 encoder not available";
    return out;
  }
  AVCodecContext* ctx = avcodec_alloc_context3(codec);
  AVFrame* frame = av_frame_alloc();
  AVPacket* pkt = av_packet_alloc();
  auto cleanup = [&] {
    av_packet_free(&pkt);
    av_frame_free(&frame);
    avcodec_free_context(&ctx);
  };
  if (!ctx || !frame || !pkt) {
    out.error = "out of memory";
    cleanup();
    return out;
  }
  ctx->width = opts.width;
  ctx->height = opts.height;
  ctx->pix_fmt = AV_PIX_FMT_YUV420P;
  // A time base of 1/fps makes pts a frame index, which the drain divides by fps to get seconds.
  ctx->time_base = AVRational{1, opts.fps};
  ctx->framerate = AVRational{opts.fps, 1};
  ctx->gop_size = opts.gop;
  // Equal GOP and minimum interval, together with scenecut=0, put key frames only at multiples of
  // gop.
  ctx->keyint_min = opts.gop;
  ctx->max_b_frames = 0;
  ctx->thread_count = 1;
  // The global header puts SPS and PPS in extradata, which is where they are read from below.
  ctx->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  ctx->color_primaries = static_cast<AVColorPrimaries>(opts.colourPrimaries);
  ctx->color_trc = static_cast<AVColorTransferCharacteristic>(opts.colourTransfer);
  ctx->colorspace = static_cast<AVColorSpace>(opts.colourMatrix);
  ctx->color_range = static_cast<AVColorRange>(opts.colourRange);
  av_opt_set(ctx->priv_data, "profile", "main", 0);
  av_opt_set(ctx->priv_data, "preset", "veryfast", 0);
  av_opt_set(ctx->priv_data, "tune", "zerolatency", 0);
  // Key frames only where the GOP says, so tests can predict them.
  av_opt_set(ctx->priv_data, "x264-params", "scenecut=0:bframes=0:sliced-threads=0:log=-1", 0);
  int err = avcodec_open2(ctx, codec, nullptr);
  if (err < 0) {
    out.error = "cannot open libx264: " + kv::media::avErrorText(err);
    cleanup();
    return out;
  }

  // Parameter sets from the global header, whatever its form.
  if (ctx->extradata && ctx->extradata_size > 0) {
    const uint8_t* ed = ctx->extradata;
    size_t en = static_cast<size_t>(ctx->extradata_size);
    std::vector<std::vector<uint8_t>> nals;
    // An avcC record starts with configurationVersion 1, while a start-code stream starts with 0.
    if (en > 0 && ed[0] == 1) {
      // Already an avcC record.
      out.avcC.assign(ed, ed + en);
      // Layout: 5 header bytes, then the SPS count in the low 5 bits of byte 5, each SPS behind a
      // 2-byte length, then a PPS count byte and PPS entries the same way.
      if (en >= 8) {
        size_t i = 5;
        int nsps = ed[i++] & 0x1f;
        for (int k = 0; k < nsps && i + 2 <= en; ++k) {
          size_t l = (size_t(ed[i]) << 8) | ed[i + 1];
          i += 2;
          // A length that runs past the end stops parsing and keeps the units already read.
          if (i + l > en) break;
          nals.emplace_back(ed + i, ed + i + l);
          i += l;
        }
        if (i < en) {
          int npps = ed[i++];
          for (int k = 0; k < npps && i + 2 <= en; ++k) {
            size_t l = (size_t(ed[i]) << 8) | ed[i + 1];
            i += 2;
            if (i + l > en) break;
            nals.emplace_back(ed + i, ed + i + l);
            i += l;
          }
        }
      }
    } else {
      nals = splitAny(ed, en);
    }
    // The NAL type is the low 5 bits of the first byte; only the first SPS (7) and the first PPS
    // (8) are kept.
    for (auto& n : nals) {
      if (n.empty()) continue;
      int t = n[0] & 0x1f;
      if (t == 7 && out.sps.empty()) out.sps = n;
      if (t == 8 && out.pps.empty()) out.pps = n;
    }
  }
  // At least 4 SPS bytes are needed because bytes 1 to 3 (profile, compatibility, level) go into a
  // built avcC.
  if (out.sps.size() < 4 || out.pps.empty()) {
    out.error = "encoder gave no parameter sets";
    cleanup();
    return out;
  }
  if (out.avcC.empty()) {
    auto& a = out.avcC;
    // 0xff carries reserved bits and a length size of 4 bytes; 0xe1 carries reserved bits and one
    // SPS. A 10-byte SPS is then written with the length bytes 00 0A.
    a = {1, out.sps[1], out.sps[2], out.sps[3], 0xff, 0xe1};
    a.push_back(static_cast<uint8_t>(out.sps.size() >> 8));
    a.push_back(static_cast<uint8_t>(out.sps.size() & 0xff));
    a.insert(a.end(), out.sps.begin(), out.sps.end());
    a.push_back(1);
    a.push_back(static_cast<uint8_t>(out.pps.size() >> 8));
    a.push_back(static_cast<uint8_t>(out.pps.size() & 0xff));
    a.insert(a.end(), out.pps.begin(), out.pps.end());
  }

  frame->format = ctx->pix_fmt;
  frame->width = ctx->width;
  frame->height = ctx->height;
  if ((err = av_frame_get_buffer(frame, 0)) < 0) {
    out.error = "cannot allocate frame: " + kv::media::avErrorText(err);
    cleanup();
    return out;
  }

  // Pulls every ready packet, one SyntheticFrame each; EAGAIN (more input needed) and EOF (after
  // the flush) are normal ends.
  auto drain = [&]() -> bool {
    while (true) {
      int r = avcodec_receive_packet(ctx, pkt);
      if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) return true;
      if (r < 0) {
        out.error = "encode failed: " + kv::media::avErrorText(r);
        return false;
      }
      SyntheticFrame sf;
      sf.key = (pkt->flags & AV_PKT_FLAG_KEY) != 0;
      // Example: fps 30, startPts 1.0 and packet pts 45 give 2.5 seconds.
      sf.pts = opts.startPts + double(pkt->pts) / opts.fps;
      for (auto& n : splitAny(pkt->data, static_cast<size_t>(pkt->size))) {
        if (n.empty()) continue;
        int t = n[0] & 0x1f;
        // SPS, PPS and access unit delimiters (7, 8, 9) are left out because the parameter sets
        // travel in avcC.
        if (t == 7 || t == 8 || t == 9) continue;
        uint32_t len = static_cast<uint32_t>(n.size());
        // A big-endian 4-byte length, matching the length size declared in avcC.
        uint8_t prefix[4] = {uint8_t(len >> 24), uint8_t(len >> 16), uint8_t(len >> 8), uint8_t(len)};
        sf.avcc.insert(sf.avcc.end(), prefix, prefix + 4);
        sf.avcc.insert(sf.avcc.end(), n.begin(), n.end());
        sf.nalUnits.push_back(std::move(n));
      }
      // Unreferenced so the same packet can receive the next one.
      av_packet_unref(pkt);
      out.frames.push_back(std::move(sf));
    }
  };

  for (int i = 0; i < opts.frameCount; ++i) {
    // The encoder may still hold a reference to the previous buffers, so a writable buffer is
    // needed before they are overwritten.
    if ((err = av_frame_make_writable(frame)) < 0) {
      out.error = "frame not writable: " + kv::media::avErrorText(err);
      cleanup();
      return out;
    }
    fillPattern(frame, i);
    frame->pts = i;
    if ((err = avcodec_send_frame(ctx, frame)) < 0) {
      out.error = "encode failed: " + kv::media::avErrorText(err);
      cleanup();
      return out;
    }
    if (!drain()) {
      cleanup();
      return out;
    }
  }
  // A null frame flushes the encoder. A drain failure here leaves its message in out.error and
  // keeps the frames already made.
  avcodec_send_frame(ctx, nullptr);
  drain();
  cleanup();
  return out;
}

std::vector<int16_t> makeSineTone(double frequency, size_t sampleCount, int sampleRate, double amplitude) {
  std::vector<int16_t> out(sampleCount);
  // Radians per sample; 441 Hz at 44100 gives a period of 100 samples.
  const double step = 2.0 * M_PI * frequency / sampleRate;
  for (size_t i = 0; i < sampleCount; ++i)
    out[i] = static_cast<int16_t>(std::lround(std::sin(step * double(i)) * amplitude * 32767.0));
  return out;
}

std::vector<int16_t> makeSineToneSeconds(double frequency, double seconds, int sampleRate, double amplitude) {
  // Example: 0.5 seconds at 44100 Hz rounds to 22050 samples.
  return makeSineTone(frequency, static_cast<size_t>(std::llround(seconds * sampleRate)), sampleRate, amplitude);
}

std::vector<uint8_t> sineToneBytes(double frequency, size_t sampleCount, int sampleRate, double amplitude) {
  auto s = makeSineTone(frequency, sampleCount, sampleRate, amplitude);
  std::vector<uint8_t> out(s.size() * 2);
  for (size_t i = 0; i < s.size(); ++i) {
    // The cast keeps the two's-complement bits, and writing the low byte first gives S16LE on any
    // host: -2 becomes FE FF.
    auto v = static_cast<uint16_t>(s[i]);
    out[2 * i] = static_cast<uint8_t>(v & 0xff);
    out[2 * i + 1] = static_cast<uint8_t>(v >> 8);
  }
  return out;
}

}  // namespace kv::test
