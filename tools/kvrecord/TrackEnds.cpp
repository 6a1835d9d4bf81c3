/*
 * Finds where the first audio track and the first video track of a media file end, using
 * libavformat. It opens the file, reads its stream info, then demuxes every packet and keeps, per
 * track, the largest timestamp plus duration, in seconds. It gives a result only when both tracks
 * have at least one timed packet.
 */
#include "tools/kvrecord/TrackEnds.h"

#include <algorithm>
#include <limits>

extern "C" {
#include <libavformat/avformat.h>
}

namespace kv::kvrecord {

std::optional<TrackEnds> readTrackEnds(const std::string& path) {
  AVFormatContext* fmt = nullptr;
  if (avformat_open_input(&fmt, path.c_str(), nullptr, nullptr) < 0) return std::nullopt;
  std::optional<TrackEnds> out;
  AVPacket* pkt = av_packet_alloc();
  // When the packet cannot be allocated or the stream info fails, no stream is chosen, so no
  // packets are read and the result is empty.
  const bool read = pkt && avformat_find_stream_info(fmt, nullptr) >= 0;
  int audio = -1, video = -1;
  for (unsigned i = 0; read && i < fmt->nb_streams; ++i) {
    const AVMediaType type = fmt->streams[i]->codecpar->codec_type;
    if (type == AVMEDIA_TYPE_AUDIO && audio < 0) audio = static_cast<int>(i);
    if (type == AVMEDIA_TYPE_VIDEO && video < 0) video = static_cast<int>(i);
  }
  if (audio >= 0 && video >= 0) {
    // A sentinel meaning "no timed packet yet" for each track.
    constexpr double kNone = -std::numeric_limits<double>::infinity();
    double audioEnd = kNone, videoEnd = kNone;
    while (av_read_frame(fmt, pkt) >= 0) {
      // Packets without a pts fall back to the dts. Packets with neither are skipped.
      const int64_t ts = pkt->pts != AV_NOPTS_VALUE ? pkt->pts : pkt->dts;
      if (ts != AV_NOPTS_VALUE && (pkt->stream_index == audio || pkt->stream_index == video)) {
        // A negative duration counts as 0. For example, ts 9000 with duration 3000 in a 1/90000
        // time base ends at 12000/90000 ≈ 0.133 s.
        const double end = static_cast<double>(ts + std::max<int64_t>(pkt->duration, 0)) *
                           av_q2d(fmt->streams[pkt->stream_index]->time_base);
        double& last = pkt->stream_index == audio ? audioEnd : videoEnd;
        last = std::max(last, end);
      }
      av_packet_unref(pkt);
    }
    if (audioEnd != kNone && videoEnd != kNone) out = TrackEnds{audioEnd, videoEnd};
  }
  // The packet and the input are freed on every path after a successful open.
  av_packet_free(&pkt);
  avformat_close_input(&fmt);
  return out;
}

}  // namespace kv::kvrecord
