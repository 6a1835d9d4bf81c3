/*
 * Keeps a FIFO of AVPacket references, guarded by a mutex, between threads that put and a reader
 * that gets, with each node owning a packet of its own. A put moves the caller's payload into a
 * fresh packet and appends a node. A get unlinks the head under the lock and moves it into the
 * reader's packet, waiting on the condition variable when it blocks. One end packet, made once for
 * the whole process and never freed, is appended by packet_queue_end as a marker. It reaches the
 * reader as a blank packet whose opaque points at kEndData, and the abort flag makes every get
 * return -1 until init clears it.
 */
#include "recording_kit/Muxer/packet_queue.h"

#include "recording_kit/KVLog.h"

namespace {

// Only its address matters: packet_queue_is_end compares pointers, never the text.
const char kEndData[] = "queue_pkt_end_data";
AVPacket* g_endPacket = nullptr;
std::once_flag g_endOnce;

// Run through g_endOnce, so all queues share this one packet; if the allocation fails the pointer
// stays null and packet_queue_end aborts the queue instead.
void makeEndPacket() {
  g_endPacket = av_packet_alloc();
  if (g_endPacket) g_endPacket->opaque = const_cast<char*>(kEndData);
}

void freeNode(PacketNode* node) {
  // The shared end packet belongs to no node, so for it only the node is deleted.
  if (node->pkt != g_endPacket) av_packet_free(&node->pkt);
  delete node;
}

}  // namespace

void packet_queue_init(PacketQueue* q) {
  std::call_once(g_endOnce, makeEndPacket);
  // Init is the only place abort_request is reset; nodes still linked are not freed here,
  // packet_queue_flush or packet_queue_release frees them.
  std::lock_guard<std::mutex> lock(q->mutex);
  q->first_pkt = q->last_pkt = nullptr;
  q->abort_request = false;
  q->size = 0;
  q->nb_packets = 0;
}

// Returns 1 only when no node can be allocated; the queue is then unchanged and `owned` is still
// the caller's. The wake-up is sent after the lock is released.
static int packet_queue_append(PacketQueue* q, AVPacket* owned) {
  auto* node = new (std::nothrow) PacketNode{owned, nullptr};
  if (!node) return 1;
  {
    std::lock_guard<std::mutex> lock(q->mutex);
    if (q->last_pkt) q->last_pkt->next = node;
    else q->first_pkt = node;
    q->last_pkt = node;
    q->nb_packets++;
    q->size += static_cast<uint64_t>(owned->size);
  }
  q->cond.notify_all();
  return 0;
}

int packet_queue_put(PacketQueue* q, AVPacket* pkt) {
  // Putting the shared end packet itself counts as a request to end, so it is never moved from or
  // queued as data.
  if (pkt == g_endPacket) {
    packet_queue_end(q);
    return 0;
  }
  AVPacket* owned = av_packet_alloc();
  if (!owned) return 1;
  if (pkt->buf) {
    // The queue takes the caller's reference: no other thread keeps a hold
    // on the payload the muxing thread reads.
    av_packet_move_ref(owned, pkt);
  } else {
    // A payload the caller owns itself is copied, then let go of.
    if (av_packet_ref(owned, pkt) < 0) {
      av_packet_free(&owned);
      return 1;
    }
    av_packet_unref(pkt);
  }
  if (packet_queue_append(q, owned) != 0) {
    // Given back as it came, so that a failed put loses nothing.
    av_packet_move_ref(pkt, owned);
    av_packet_free(&owned);
    return 1;
  }
  return 0;
}

int packet_queue_get(PacketQueue* q, AVPacket* pkt, int block) {
  std::unique_lock<std::mutex> lock(q->mutex);
  // The abort flag is checked before the head on every pass, so an abort wins over packets still
  // queued; cond.wait releases the lock while sleeping and retakes it.
  for (;;) {
    if (q->abort_request) return -1;
    PacketNode* node = q->first_pkt;
    if (node) {
      q->first_pkt = node->next;
      if (!q->first_pkt) q->last_pkt = nullptr;
      q->nb_packets--;
      q->size -= static_cast<uint64_t>(node->pkt->size);
      // Whatever pkt held is released first, so its old payload is not lost when the queued one is
      // moved in.
      av_packet_unref(pkt);
      // The marker is not moved out: the shared packet stays blank for other queues, and the
      // reader gets a blank packet tagged through opaque.
      if (node->pkt == g_endPacket) {
        pkt->opaque = const_cast<char*>(kEndData);
        delete node;
      } else {
        av_packet_move_ref(pkt, node->pkt);
        freeNode(node);
      }
      return 0;
    }
    if (!block) return 1;
    q->cond.wait(lock);
  }
}

void packet_queue_flush(PacketQueue* q) {
  std::lock_guard<std::mutex> lock(q->mutex);
  PacketNode* node = q->first_pkt;
  while (node) {
    PacketNode* next = node->next;
    freeNode(node);
    node = next;
  }
  q->first_pkt = q->last_pkt = nullptr;
  q->nb_packets = 0;
  q->size = 0;
}

void packet_queue_abort(PacketQueue* q) {
  KVLOG_INFO(KOVA_TAG_IOS, "packet_queue_abort...(%p)", static_cast<void*>(q));
  {
    std::lock_guard<std::mutex> lock(q->mutex);
    q->abort_request = true;
  }
  q->cond.notify_all();
  KVLOG_INFO(KOVA_TAG_IOS, "packet_queue_abortend(%p)", static_cast<void*>(q));
}

void packet_queue_end(PacketQueue* q) {
  KVLOG_INFO(KOVA_TAG_IOS, "packet_queue_end...(%p) size=%ld", static_cast<void*>(q),
             static_cast<long>(packet_queue_size(q)));
  std::call_once(g_endOnce, makeEndPacket);
  if (!g_endPacket || packet_queue_append(q, g_endPacket) != 0) {
    // Without a marker the reader could wait for ever: abort instead.
    KVLOG_ERROR(KOVA_TAG_IOS, "packet_queue_end cannot queue the end marker, aborting (%p)", static_cast<void*>(q));
    packet_queue_abort(q);
  }
  KVLOG_INFO(KOVA_TAG_IOS, "packet_queue_end end(%p)", static_cast<void*>(q));
}

void packet_queue_release(PacketQueue* q) {
  KVLOG_INFO(KOVA_TAG_IOS, "packet_queue_release...(%p) size=%ld", static_cast<void*>(q),
             static_cast<long>(packet_queue_size(q)));
  packet_queue_flush(q);
  KVLOG_INFO(KOVA_TAG_IOS, "packet_queue_release end(%p)", static_cast<void*>(q));
}

uint64_t packet_queue_size(PacketQueue* q) {
  std::lock_guard<std::mutex> lock(q->mutex);
  return q->size;
}

bool packet_queue_is_end(const AVPacket* pkt) { return pkt && pkt->opaque == static_cast<const void*>(kEndData); }
