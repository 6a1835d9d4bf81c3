/*
 * Reads media files with FFmpeg, with every open bounded by a deadline through the interrupt
 * callback. openInput accepts only regular files over the file protocol whose stream info yields a
 * usable stream. readMediaFacts takes duration, displayed size, rotation and tags from the result.
 * readThumbnail decodes from a seek point up to the first frame at the target time, scales it to
 * BGRA within the box, then turns it with rotateImage. preferredLanguages reads the locale
 * environment, and pickTitle uses that list to choose among title tags.
 */
#include "VMediaKit/Core/MediaReader.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include <sys/stat.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/display.h>
#include <libavutil/imgutils.h>
#include <libswscale/swscale.h>
}

#include "platform/foundation/Log.h"
#include "platform/media/AVErrorText.h"
#include "platform/media/MediaLibraries.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace kv::vmediakit {

namespace {

// Returns nonzero once the deadline has passed, which makes FFmpeg abort the blocking call.
int interruptAtDeadline(void* opaque) { return Clock::now() > *static_cast<Clock::time_point*>(opaque); }

struct FormatCloser {
  // avformat_close_input takes a pointer to a pointer, so it is given the local copy.
  void operator()(AVFormatContext* f) const { avformat_close_input(&f); }
};
using FormatPtr = std::unique_ptr<AVFormatContext, FormatCloser>;

// Opens a regular file for demuxing; the deadline lives as long as the context
// may call back into it. Only the local file protocol is allowed, so a file
// that is really a playlist cannot make us open other addresses.
FormatPtr openInput(const fs::path& file, Clock::time_point* deadline) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return nullptr;  // no FIFOs or devices
  // FFmpeg may be missing or broken (it is opened on first use): no facts then.
  if (kv::media::openMediaLibraries()) return nullptr;
  AVFormatContext* fmt = avformat_alloc_context();
  if (!fmt) return nullptr;
  fmt->interrupt_callback.callback = interruptAtDeadline;
  fmt->interrupt_callback.opaque = deadline;
  AVDictionary* opts = nullptr;
  av_dict_set(&opts, "protocol_whitelist", "file", 0);
  // The "file:" prefix keeps a name containing ':' from being read as another protocol.
  std::string url = "file:" + file.string();
  int err = avformat_open_input(&fmt, url.c_str(), nullptr, &opts);
  av_dict_free(&opts);
  if (err < 0) {
    KV_LOG_DEBUG("Cannot open %s: %s", file.c_str(), kv::media::avErrorText(err).c_str());
    return nullptr;  // avformat_open_input frees fmt on failure
  }
  // Only takes ownership once the open succeeds, because a failed open has already freed fmt.
  FormatPtr ptr(fmt);
  err = avformat_find_stream_info(fmt, nullptr);
  if (err < 0) {
    KV_LOG_DEBUG("No stream information in %s: %s", file.c_str(), kv::media::avErrorText(err).c_str());
    return nullptr;
  }
  // A file that only looks like a format (noise can pass a weak probe)
  // has no stream whose parameters could be found: it is no media.
  bool usable = false;
  for (unsigned i = 0; i < fmt->nb_streams && !usable; ++i) {
    const AVCodecParameters* p = fmt->streams[i]->codecpar;
    usable = (p->codec_type == AVMEDIA_TYPE_VIDEO && p->width > 0 && p->height > 0) ||
             (p->codec_type == AVMEDIA_TYPE_AUDIO && p->sample_rate > 0 && p->ch_layout.nb_channels > 0);
  }
  if (!usable) {
    KV_LOG_DEBUG("No usable stream in %s", file.c_str());
    return nullptr;
  }
  return ptr;
}

// Skips attached pictures such as cover art; the first stream with a real size wins.
int videoStreamIndex(AVFormatContext* fmt) {
  for (unsigned i = 0; i < fmt->nb_streams; ++i) {
    AVStream* s = fmt->streams[i];
    if (s->codecpar->codec_type == AVMEDIA_TYPE_VIDEO && !(s->disposition & AV_DISPOSITION_ATTACHED_PIC) &&
        s->codecpar->width > 0 && s->codecpar->height > 0)
      return int(i);
  }
  return -1;
}

// Clockwise display rotation of the stream: its display matrix, else its
// "rotate" tag.
int streamRotation(AVStream* s) {
  double degrees = 0;
  size_t size = 0;
  const uint8_t* matrix = av_stream_get_side_data(s, AV_PKT_DATA_DISPLAYMATRIX, &size);
  // A display matrix is 3x3 int32, so shorter side data is ignored.
  if (matrix && size >= 9 * sizeof(int32_t)) {
    // av_display_rotation_get gives counterclockwise degrees, or NaN for a degenerate matrix, so
    // the value is negated.
    double ccw = av_display_rotation_get(reinterpret_cast<const int32_t*>(matrix));
    if (!std::isnan(ccw)) degrees = -ccw;
  } else if (AVDictionaryEntry* e = av_dict_get(s->metadata, "rotate", nullptr, 0)) {
    degrees = std::atof(e->value);
  }
  // Rounds to a quarter turn. For example, ccw 90 gives -90, then lround(-1)*90 % 360 = -90, plus
  // 360 = 270; a tag of 450 gives 90.
  int r = int(std::lround(degrees / 90.0)) * 90 % 360;
  return r < 0 ? r + 360 : r;
}

std::string lower(std::string s) {
  for (auto& c : s) c = char(std::tolower((unsigned char)c));
  return s;
}

// Three-letter codes (both forms where they differ) of common languages.
std::vector<std::string> languageCodes(const std::string& lang) {
  static const std::map<std::string, std::vector<std::string>> table = {
      {"en", {"eng"}}, {"de", {"deu", "ger"}}, {"fr", {"fra", "fre"}}, {"es", {"spa"}},        {"it", {"ita"}},
      {"pt", {"por"}}, {"nl", {"nld", "dut"}}, {"ru", {"rus"}},        {"zh", {"zho", "chi"}}, {"ja", {"jpn"}},
      {"ko", {"kor"}}, {"sv", {"swe"}},        {"da", {"dan"}},        {"nb", {"nob", "nor"}}, {"no", {"nor"}},
      {"fi", {"fin"}}, {"pl", {"pol"}},        {"cs", {"ces", "cze"}}, {"tr", {"tur"}},        {"el", {"ell", "gre"}},
      {"ar", {"ara"}}, {"he", {"heb"}},        {"hi", {"hin"}},        {"th", {"tha"}},        {"vi", {"vie"}},
      {"uk", {"ukr"}}, {"hu", {"hun"}},        {"ro", {"ron", "rum"}}, {"id", {"ind"}},        {"ms", {"msa", "may"}},
  };
  // The given code is tried first: "de" gives {"de", "deu", "ger"}, and an unknown "xx" gives
  // {"xx"}.
  std::vector<std::string> codes{lang};
  if (auto it = table.find(lang); it != table.end()) codes.insert(codes.end(), it->second.begin(), it->second.end());
  return codes;
}

}  // namespace

std::vector<std::string> preferredLanguages() {
  std::vector<std::string> out;
  auto add = [&](std::string tag) {
    // "de_DE.UTF-8@euro" -> "de"
    tag = tag.substr(0, tag.find_first_of("_.@-"));
    tag = lower(tag);
    // "C" and "POSIX" name no language.
    if (tag.empty() || tag == "c" || tag == "posix") return;
    // Duplicates keep their first, more preferred position.
    if (std::find(out.begin(), out.end(), tag) == out.end()) out.push_back(tag);
  };
  auto env = [](const char* name) -> std::string {
    const char* v = getenv(name);
    return v ? v : "";
  };
  std::string list = env("LANGUAGE");
  // LANGUAGE is a colon list, most preferred first; empty parts are dropped by add. "fr:en" gives
  // fr, en.
  for (size_t start = 0; start < list.size();) {
    size_t end = list.find(':', start);
    if (end == std::string::npos) end = list.size();
    add(list.substr(start, end - start));
    start = end + 1;
  }
  // Only the first of these that is set is used, after the LANGUAGE entries: LANG=de_DE.UTF-8
  // alone gives {"de"}.
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"})
    if (std::string v = env(name); !v.empty()) {
      add(v);
      break;
    }
  return out;
}

std::optional<std::string> pickTitle(const std::map<std::string, std::string>& tags,
                                     const std::vector<std::string>& languages) {
  std::map<std::string, std::string> titles;  // lower-case key -> text
  for (const auto& [key, value] : tags) {
    std::string k = lower(key);
    // Keys are compared in lower case. With "Title" and "title" both present, map order puts
    // "Title" first and emplace keeps its value.
    if (k == "title" || k.rfind("title-", 0) == 0) titles.emplace(k, value);
  }
  for (const auto& lang : languages)
    for (const auto& code : languageCodes(lower(lang)))
      if (auto it = titles.find("title-" + code); it != titles.end() && !it->second.empty()) return it->second;
  if (auto it = titles.find("title"); it != titles.end() && !it->second.empty()) return it->second;
  // The last fallback goes by key order, so "title-de" comes before "title-en".
  for (const auto& [key, value] : titles)
    if (!value.empty()) return value;
  return std::nullopt;
}

std::optional<MediaFacts> readMediaFacts(const fs::path& file, std::chrono::milliseconds deadline) {
  Clock::time_point due = Clock::now() + deadline;
  FormatPtr fmt = openInput(file, &due);
  if (!fmt) return std::nullopt;
  MediaFacts facts;
  if (fmt->duration != AV_NOPTS_VALUE && fmt->duration > 0) {
    // The container duration is in AV_TIME_BASE units, which are microseconds.
    facts.duration = double(fmt->duration) / AV_TIME_BASE;
  } else {
    for (unsigned i = 0; i < fmt->nb_streams; ++i) {
      AVStream* s = fmt->streams[i];
      if (s->duration != AV_NOPTS_VALUE && s->duration > 0)
        facts.duration = std::max(facts.duration.value_or(0), s->duration * av_q2d(s->time_base));
    }
  }
  if (int v = videoStreamIndex(fmt.get()); v >= 0) {
    AVStream* s = fmt->streams[v];
    facts.rotation = streamRotation(s);
    facts.width = s->codecpar->width;
    facts.height = s->codecpar->height;
    // A 1920x1080 stream turned 90 degrees is shown as 1080x1920.
    if (facts.rotation == 90 || facts.rotation == 270) std::swap(facts.width, facts.height);
  }
  const AVDictionaryEntry* e = nullptr;
  while ((e = av_dict_get(fmt->metadata, "", e, AV_DICT_IGNORE_SUFFIX))) facts.tags[e->key] = e->value;
  return facts;
}

VImageRef rotateImage(const VImage& src, int degrees) {
  // Normalises the angle: -90 becomes 270. Any angle other than a quarter turn falls to the
  // default case and copies the image unturned.
  degrees = ((degrees % 360) + 360) % 360;
  bool swap = degrees == 90 || degrees == 270;
  auto dst = VImage::make(swap ? src.height : src.width, swap ? src.width : src.height);
  for (int y = 0; y < src.height; ++y) {
    for (int x = 0; x < src.width; ++x) {
      int dx = x, dy = y;
      switch (degrees) {
        case 90:
          // A clockwise quarter turn sends source (x, y) to (h-1-y, x). In a 4x2 image, pixel
          // (0,0) goes to (1,0), the top-right corner of the 2x4 result.
          dx = src.height - 1 - y;
          dy = x;
          break;
        case 180:
          dx = src.width - 1 - x;
          dy = src.height - 1 - y;
          break;
        case 270:
          dx = y;
          dy = src.width - 1 - x;
          break;
        default: break;
      }
      // Copies four bytes, one BGRA pixel.
      std::memcpy(dst->pixel(dx, dy), src.pixel(x, y), 4);
    }
  }
  return dst;
}

VImageRef readThumbnail(const fs::path& file, double atSeconds, int maxWidth, int maxHeight,
                        std::chrono::milliseconds deadline) {
  Clock::time_point due = Clock::now() + deadline;
  FormatPtr fmt = openInput(file, &due);
  if (!fmt) return nullptr;
  int vi = videoStreamIndex(fmt.get());
  if (vi < 0) return nullptr;
  AVStream* stream = fmt->streams[vi];
  const AVCodec* codec = avcodec_find_decoder(stream->codecpar->codec_id);
  if (!codec) return nullptr;
  std::unique_ptr<AVCodecContext, void (*)(AVCodecContext*)> dec(avcodec_alloc_context3(codec),
                                                                 [](AVCodecContext* c) { avcodec_free_context(&c); });
  if (!dec || avcodec_parameters_to_context(dec.get(), stream->codecpar) < 0) return nullptr;
  dec->thread_count = 1;  // the pool bounds the work, not the decoder
  if (avcodec_open2(dec.get(), codec, nullptr) < 0) return nullptr;

  int64_t start = stream->start_time != AV_NOPTS_VALUE ? stream->start_time : 0;
  // Converts to the stream time base from its start: 2 s with time base 1/1000 and start 0 gives
  // 2000.
  int64_t target = start + av_rescale_q(int64_t(atSeconds * AV_TIME_BASE), AV_TIME_BASE_Q, stream->time_base);
  // AVSEEK_FLAG_BACKWARD lands on a keyframe at or before the target, so decoding forward can
  // reach it.
  if (av_seek_frame(fmt.get(), vi, target, AVSEEK_FLAG_BACKWARD) < 0)
    av_seek_frame(fmt.get(), vi, start, AVSEEK_FLAG_BACKWARD);  // decode from the start instead

  std::unique_ptr<AVFrame, void (*)(AVFrame*)> frame(av_frame_alloc(), [](AVFrame* f) { av_frame_free(&f); });
  std::unique_ptr<AVFrame, void (*)(AVFrame*)> best(av_frame_alloc(), [](AVFrame* f) { av_frame_free(&f); });
  std::unique_ptr<AVPacket, void (*)(AVPacket*)> pkt(av_packet_alloc(), [](AVPacket* p) { av_packet_free(&p); });
  if (!frame || !best || !pkt) return nullptr;
  bool haveFrame = false, reached = false, draining = false;
  while (!reached && Clock::now() <= due) {
    if (!draining) {
      int err = av_read_frame(fmt.get(), pkt.get());
      if (err < 0) {
        // A null packet at end of input flushes the frames the decoder still holds.
        draining = true;
        avcodec_send_packet(dec.get(), nullptr);
      } else {
        // Packets of other streams are dropped.
        if (pkt->stream_index == vi) avcodec_send_packet(dec.get(), pkt.get());
        av_packet_unref(pkt.get());
      }
    }
    for (;;) {
      int err = avcodec_receive_frame(dec.get(), frame.get());
      // A negative result means the decoder needs more input, or is empty after draining.
      if (err < 0) break;
      // The frame at or after the time; a shorter video gives its last frame.
      av_frame_unref(best.get());
      av_frame_move_ref(best.get(), frame.get());
      haveFrame = true;
      int64_t pts = best->best_effort_timestamp;
      if (pts != AV_NOPTS_VALUE && pts >= target) {
        reached = true;
        break;
      }
    }
    // Once the decoder is drained without reaching the target, the last kept frame is used.
    if (draining && !reached) break;
  }
  // A passed deadline gives null even when a frame was decoded.
  if (!haveFrame || Clock::now() > due) return nullptr;

  int rotation = streamRotation(stream);
  bool swap = rotation == 90 || rotation == 270;
  double shownW = swap ? best->height : best->width;
  double shownH = swap ? best->width : best->height;
  // The scale never exceeds 1, so small frames are not enlarged. A 1920x1080 frame turned 90
  // degrees is shown as 1080x1920; a 320x320 box gives scale 1/6 and 180x320 on screen. It is
  // scaled to 320x180 first, then turned.
  double scale = std::min({1.0, maxWidth / shownW, maxHeight / shownH});
  int outW = std::max(1, int(std::lround(shownW * scale)));
  int outH = std::max(1, int(std::lround(shownH * scale)));
  int scaledW = swap ? outH : outW;
  int scaledH = swap ? outW : outH;

  // SWS_AREA suits downscaling.
  SwsContext* sws = sws_getContext(best->width, best->height, AVPixelFormat(best->format), scaledW, scaledH,
                                   AV_PIX_FMT_BGRA, SWS_AREA, nullptr, nullptr, nullptr);
  if (!sws) return nullptr;
  auto img = VImage::make(scaledW, scaledH);
  // BGRA is packed, so only one plane is used.
  uint8_t* dstData[4] = {img->bytes.data(), nullptr, nullptr, nullptr};
  int dstStride[4] = {img->stride, 0, 0, 0};
  int rows = sws_scale(sws, best->data, best->linesize, 0, best->height, dstData, dstStride);
  sws_freeContext(sws);
  if (rows <= 0) return nullptr;
  // Turning after scaling moves fewer pixels.
  return rotation ? rotateImage(*img, rotation) : img;
}

}  // namespace kv::vmediakit
