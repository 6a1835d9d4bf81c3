// An unbounded FIFO of FFmpeg packets between the producers (microphone and
// video threads) and the muxing thread.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

extern "C" {
#include <libavcodec/packet.h>
}

struct PacketNode {
  AVPacket* pkt;
  PacketNode* next;
};

struct PacketQueue {
  PacketNode* first_pkt = nullptr;
  PacketNode* last_pkt = nullptr;
  bool abort_request = false;
  uint64_t size = 0;  // total payload bytes
  uint32_t nb_packets = 0;
  std::condition_variable cond;
  std::mutex mutex;
};

void packet_queue_init(PacketQueue* q);
// Moves pkt into the queue: on 0 the caller's packet is left blank and
// the queue holds the only reference to the payload (a payload that was
// not refcounted is copied first). On 1 (out of memory) pkt is kept.
int packet_queue_put(PacketQueue* q, AVPacket* pkt);
// 0: a packet was moved into pkt; 1: empty and not blocking; -1: aborted.
int packet_queue_get(PacketQueue* q, AVPacket* pkt, int block);
void packet_queue_flush(PacketQueue* q);
void packet_queue_abort(PacketQueue* q);
// Appends the end marker.
void packet_queue_end(PacketQueue* q);
void packet_queue_release(PacketQueue* q);

// The queued payload bytes, read as one value.
uint64_t packet_queue_size(PacketQueue* q);
// Whether a packet taken from a queue is the end marker.
bool packet_queue_is_end(const AVPacket* pkt);
