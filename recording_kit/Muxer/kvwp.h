// "kvwp": the live output transport. A send-only WebSocket client over TLS:
// the open sends an HTTP/1.1 upgrade with the caller's header lines, every
// buffer the output layer flushes goes out as one binary frame, and the
// close sends a close frame. FFmpeg 5.1 has no public way to register a URL
// protocol, so the transport is exposed as a custom AVIOContext whose write
// callback is kvwp_write, over a lower "tls://" (or "tcp://") connection
// opened with avio_open2.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" {
#include <libavformat/avio.h>
#include <libavutil/dict.h>
#include <libavutil/log.h>
}

#define KVWP_BUFFER_SIZE 4096
#define KVWP_MAX_REDIRECTS 8
// The most bytes an answer's head may take before the open fails.
#define KVWP_MAX_HEAD_SIZE 16384
// How long the whole open (connect, TLS, upgrade, redirects) may take, in
// microseconds; the "handshake_timeout" option overrides it.
#define KVWP_HANDSHAKE_TIMEOUT 10000000

// The transport's private record, one per open connection.
struct KVWPContext {
  const AVClass* av_class;
  AVIOContext* lower;                // the TLS (or TCP) connection
  uint8_t buffer[KVWP_BUFFER_SIZE];  // response bytes read so far
  uint8_t* buf_ptr;                  // next unread byte
  uint8_t* buf_end;                  // end of the bytes read
  int32_t line_count;
  int32_t http_code;
  char* location;                      // the URL in use; replaced by a redirect
  char* headers;                       // the caller's header block ("headers" option)
  AVIOInterruptCB interrupt_callback;  // what the lower connection checks
  AVDictionary* lower_options;         // passed to every lower connection
  // Not in the record's published order: what this port needs besides.
  AVIOInterruptCB caller_interrupt;  // the caller's own callback
  int64_t handshake_timeout;         // microseconds ("handshake_timeout")
  int64_t deadline;                  // relative clock, 0 once upgraded
  int timed_out;                     // the deadline ended a wait
  int interrupted;                   // the caller's callback ended a wait
  int head_size;                     // bytes of the answer's head read so far
  char key[32];                      // Sec-WebSocket-Key of the request in flight
  char* accept;                      // the answer's Sec-WebSocket-Accept
  char* protocol;                    // the answer's Sec-WebSocket-Protocol
};

// Opens the transport to url ("kvwp://host[:port]/path?query"). Options:
// "headers" (the header block: lines ending in CR LF), "location",
// "handshake_timeout" (microseconds for the whole open); every other entry
// (e.g. "timeout") is passed to the lower connection. The interrupt
// callback may be null; it is checked throughout the connect and the
// upgrade, as later while writing. The open fails unless the peer answers
// 101 with the Sec-WebSocket-Accept of the key sent and the "kvwp"
// sub-protocol. Returns 0 and the context, or a negative FFmpeg error code:
// AVERROR_EXIT when interrupted, AVERROR(ETIMEDOUT) past the handshake
// time-out (nothing is left open).
int kvwp_open(KVWPContext** out, const char* url, int flags, AVDictionary** options,
              const AVIOInterruptCB* interrupt_callback);

// Sends buf as one binary frame. opaque is the KVWPContext. Returns the
// lower connection's result (size on success) or a negative error code.
int kvwp_write(void* opaque, uint8_t* buf, int size);

// Sends the close frame when upgraded, closes the lower connection and frees
// the context. Always 0.
int kvwp_close(KVWPContext* h);

// A write-only, non-seekable I/O context whose flushed buffers go out as
// frames of h. Null when out of memory (h stays open).
AVIOContext* kvwp_avio_alloc(KVWPContext* h);
// Flushes and frees *pb, then closes its transport; *pb becomes null.
void kvwp_avio_close(AVIOContext** pb);

// True for a URL of the scheme "kvwp" (any letter case).
bool kvwp_is_url(const char* url);

// The CA file that the TLS check trusts instead of the system's trust store
// (empty: the system's store). Certificates and host names are checked
// either way. Process-wide; for tests and the stand-in service.
void kvwp_set_ca_file(const std::string& path);
std::string kvwp_ca_file();

// The upgrade request for a path and header block, as it would be sent
// (exposed for tests). The request is built to size; no limit applies.
// key is the Sec-WebSocket-Key value; null makes a fresh one.
std::string kvwp_build_request(const char* path, const char* host, const char* headers, const char* key = nullptr);
// A fresh Sec-WebSocket-Key: the Base64 text of 16 random bytes.
std::string kvwp_make_key();
// The Sec-WebSocket-Accept value a peer answers to key (RFC 6455 4.2.2).
std::string kvwp_accept_for_key(const std::string& key);
// Whether the header block carries a line of this name.
bool kvwp_has_header(const char* headers, const char* name);
// The request with the values of secret header lines replaced by "<redacted>".
std::string kvwp_redact(const std::string& request);
// One binary frame for a payload of size bytes (header and payload).
std::string kvwp_frame(const uint8_t* buf, size_t size);
