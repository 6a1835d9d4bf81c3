// The "kvwp" live transport: request building and framing, then real TLS
// WebSocket connections to the loopback ingest peer.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "MuxerTestUtil.h"
#include "platform/dispatch/MainQueue.h"
#include "platform/media/FFmpegLog.h"
#include "recording_kit/KVRecorder.h"
#include "recording_kit/Muxer/kvwp.h"
#include "tests/support/LogCapture.h"
#include "tests/support/MediaProbe.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestCA.h"
#include "tests/support/TlsServer.h"
#include "tools/ingest/IngestServer.h"

extern "C" {
#include <libavutil/base64.h>
#include <libavutil/log.h>
}

using namespace kv::test;
using kv::ingest::Answer;
using kv::ingest::IngestServer;
using kv::ingest::UpgradeRequest;

namespace {

// The application's header block, as the home screen builds it.
const char* kAppHeaders =
    "User-Agent: TamoTV/Client/Recorder/\r\n"
    "Accept: application/json\r\n"
    "X-Kova-API-Key: key-123\r\n"
    "X-Kova-API-Secret: secret-456\r\n"
    "X-Kova-User-ID: 77\r\n"
    "X-Kova-User-Token: token-789\r\n";

// How many bytes a Base64 text decodes to; -1 when it is not Base64.
int decodedSize(const std::string& text) {
  // The buffer gets four bytes more than the text, which is ample because Base64 decodes to fewer
  // bytes than it has characters. av_base64_decode returns the decoded byte count, or a negative
  // value for invalid input.
  std::vector<uint8_t> out(text.size() + 4);
  return av_base64_decode(out.data(), text.c_str(), static_cast<int>(out.size()));
}

// ---- request and frame layout -------------------------------------------

TEST(KvwpRequest, KeysAreFreshSixteenByteValuesAndAcceptValuesFollowTheRfc) {
  // The worked example of RFC 6455 1.3.
  EXPECT_EQ(kvwp_accept_for_key("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
  // Two separate calls must give different keys. 16 bytes encode to ceil(16/3)*4 = 24 Base64
  // characters, ending in two padding signs, which is why both the length and the decoded size are
  // checked.
  std::string a = kvwp_make_key(), b = kvwp_make_key();
  EXPECT_EQ(a.size(), 24u);
  EXPECT_EQ(decodedSize(a), 16) << a;
  EXPECT_EQ(decodedSize(b), 16) << b;
  EXPECT_NE(a, b);
  // The key is cut out of a built request. 19 is the length of "Sec-WebSocket-Key: ", and the
  // value runs to the next CRLF.
  std::string r = kvwp_build_request("/", "h", nullptr);
  size_t at = r.find("Sec-WebSocket-Key: ");
  ASSERT_NE(at, std::string::npos);
  EXPECT_EQ(decodedSize(r.substr(at + 19, r.find("\r\n", at) - at - 19)), 16) << r;
  // When a fourth argument is given, the request carries that key in place of a fresh one.
  EXPECT_NE(kvwp_build_request("/", "h", nullptr, "dGhlIHNhbXBsZSBub25jZQ==")
                .find("Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"),
            std::string::npos);
}

// One row per header block, with whether kvwp_has_header should find a Host line in it.
struct HasHeaderCase {
  const char* block;
  bool expected;
};

TEST(KvwpRequest, HasHeaderMatchesWholeNamesAtLineStartsInAnyCase) {
  const HasHeaderCase cases[] = {
      {"Host: a\r\n", true},
      {"host: a\r\n", true},
      {"X-One: 1\r\nHOST: a\r\n", true},
      {"X-Forwarded-Host: a\r\n", false},  // a name that merely ends in Host
      {"X-One: 1\r\nX-Host: a\r\n", false},
      {"Host:a\r\n", false},  // no blank after the colon
      {"", false},
      {nullptr, false},
  };
  // A null block is shown as "(null)" in the failure message, since streaming a null char pointer
  // is undefined.
  for (const auto& c : cases) EXPECT_EQ(kvwp_has_header(c.block, "Host"), c.expected) << (c.block ? c.block : "(null)");
}

TEST(KvwpRequest, DefaultLinesComeFirstAndOnlyWhereTheBlockLacksThem) {
  // The request line and the four fixed upgrade lines come in this order, then the key. The Host
  // line follows the key, and the caller's block is appended verbatim and closed by one empty
  // line. rfind(..., 0) tests a prefix.
  std::string r = kvwp_build_request("/live?a=1", "example:8443", kAppHeaders);
  EXPECT_EQ(r.rfind("GET /live?a=1 HTTP/1.1\r\n"
                    "Upgrade: websocket\r\n"
                    "Connection: Upgrade\r\n"
                    "Sec-WebSocket-Protocol: kvwp\r\n"
                    "Sec-WebSocket-Version: 13\r\n"
                    "Sec-WebSocket-Key: ",
                    0),
            0u)
      << r;
  EXPECT_NE(r.find("\r\nHost: example:8443\r\n" + std::string(kAppHeaders) + "\r\n"), std::string::npos) << r;
  // The default User-Agent value must not appear when the block supplies a User-Agent line.
  EXPECT_EQ(r.find("Kova/"), std::string::npos);  // the block's own User-Agent wins

  // An empty path is sent as "/". With no block, the default User-Agent line comes straight after
  // the request line, and the head still ends in an empty line.
  std::string bare = kvwp_build_request("", "h", nullptr);
  EXPECT_EQ(bare.rfind("GET / HTTP/1.1\r\nUser-Agent: Kova/\r\n", 0), 0u) << bare;
  EXPECT_EQ(bare.substr(bare.size() - 4), "\r\n\r\n");
}

TEST(KvwpRequest, ABlockWithoutItsFinalLineEndStillEndsTheHead) {
  // "X-One: 1\r\n\r\n" is 12 bytes: the builder supplies the block's missing CRLF, then the blank
  // line that ends the head.
  std::string r = kvwp_build_request("/", "h", "X-One: 1");
  EXPECT_EQ(r.substr(r.size() - 12), "X-One: 1\r\n\r\n");
}

TEST(KvwpRequest, ALongBlockIsSentWhole) {
  // A 9000-byte value must appear whole and be followed by the blank line, so no part of a long
  // block may be dropped.
  std::string block = "X-Big: " + std::string(9000, 'v') + "\r\n";
  std::string r = kvwp_build_request("/", "h", block.c_str());
  EXPECT_NE(r.find(block + "\r\n"), std::string::npos);
}

TEST(KvwpRequest, RedactionHidesSecretValuesOnly) {
  // Only the values of the API key, secret and user token become "<redacted>". Header names stay,
  // and the user ID value is kept.
  std::string shown = kvwp_redact(kvwp_build_request("/", "h", kAppHeaders));
  for (const char* secret : {"key-123", "secret-456", "token-789"}) EXPECT_EQ(shown.find(secret), std::string::npos);
  EXPECT_NE(shown.find("X-Kova-API-Secret: <redacted>\r\n"), std::string::npos);
  EXPECT_NE(shown.find("X-Kova-User-ID: 77\r\n"), std::string::npos);
}

// Expected header bytes that precede the payload for one payload size.
struct FrameCase {
  size_t size;
  std::vector<uint8_t> header;
};

TEST(KvwpFrame, LengthFormsFollowThePayloadSize) {
  // 0x82 is a final binary frame. The second byte sets the mask bit 0x80 and holds the length: up
  // to 125 inline (0xFD = 0x80|125), 126 to 65535 as 0xFE plus two big-endian length bytes, and
  // larger as 0xFF plus eight. 70000 = 0x11170, so its eight bytes end 0x01 0x11 0x70. The last
  // four header bytes are the masking key.
  const FrameCase cases[] = {
      {0, {0x82, 0x80, 0, 0, 0, 0}},
      {125, {0x82, 0xFD, 0, 0, 0, 0}},
      {126, {0x82, 0xFE, 0x00, 0x7E, 0, 0, 0, 0}},
      {65535, {0x82, 0xFE, 0xFF, 0xFF, 0, 0, 0, 0}},
      {65536, {0x82, 0xFF, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0}},
      {70000, {0x82, 0xFF, 0, 0, 0, 0, 0, 1, 0x11, 0x70, 0, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> payload(c.size, 0x5A);
    std::string f = kvwp_frame(payload.data(), payload.size());
    // Total size is exactly header plus payload, so the frame carries no extra bytes.
    ASSERT_EQ(f.size(), c.header.size() + c.size) << c.size;
    // The header length is cast to a signed type for the iterator arithmetic.
    EXPECT_EQ(std::vector<uint8_t>(f.begin(), f.begin() + static_cast<long>(c.header.size())), c.header) << c.size;
    EXPECT_EQ(f.substr(c.header.size()), std::string(c.size, 'Z')) << c.size;  // zero mask: payload unchanged
  }
}

// ---- against the loopback ingest peer -----------------------------------

class KvwpPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    // The transport is pointed at the test CA so TLS checks accept the loopback peers'
    // certificates. TearDown undoes this so that later tests do not inherit it.
    kvwp_set_ca_file(TestCA::shared().caFile());
    av_log_set_callback(av_log_android_callback);  // as the muxer core installs it
  }
  void TearDown() override { kvwp_set_ca_file(""); }

  // Opens the transport with the muxer core's options; nullptr on failure
  // (the error code in *err).
  KVWPContext* open(const std::string& url, const char* headers = kAppHeaders, int* err = nullptr) {
    // This "timeout" of 3000000 is the 3 s wait that the never-answering peer test measures.
    AVDictionary* opts = nullptr;
    av_dict_set(&opts, "timeout", "3000000", 0);
    if (headers) av_dict_set(&opts, "headers", headers, 0);
    KVWPContext* h = nullptr;
    // The dictionary is freed right after the call in every case. *err gets the raw code so that
    // tests can compare it with AVERROR(EIO), AVERROR(ETIMEDOUT) and so on. A negative code yields
    // nullptr.
    int e = kvwp_open(&h, url.c_str(), AVIO_FLAG_WRITE, &opts, nullptr);
    av_dict_free(&opts);
    if (err) *err = e;
    return e < 0 ? nullptr : h;
  }

  // This is the process-wide CA that SetUp also uses, so servers built from its files are trusted.
  const TestCA& ca_ = TestCA::shared();
};

TEST_F(KvwpPeer, UpgradeCarriesTheHeaderBlockVerbatimAfterTheMissingDefaults) {
  // The peer records the head it received. The expected block is rebuilt from the key the peer
  // saw, which is random per connection, and from its port. The app block must then follow byte
  // for byte.
  IngestServer peer(ca_.certFile(), ca_.keyFile());
  KVWPContext* h = open(peer.url("/live?cast=9&d=x"));
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(h->http_code, 101);
  // Closing without any write means the peer should see a close frame and no binary frames.
  kvwp_close(h);
  ASSERT_TRUE(peer.waitForEnded(1, std::chrono::seconds(10)));

  auto s = peer.sessions();
  ASSERT_EQ(s.size(), 1u);
  const UpgradeRequest& r = s[0].request;
  EXPECT_EQ(r.requestLine, "GET /live?cast=9&d=x HTTP/1.1");
  std::string expected =
      "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Protocol: kvwp\r\n"
      "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: " +
      r.field("Sec-WebSocket-Key") + "\r\nHost: 127.0.0.1:" + std::to_string(peer.port()) + "\r\n" + kAppHeaders;
  EXPECT_EQ(r.headerBlock, expected);
  EXPECT_EQ(r.field("Sec-WebSocket-Key").size(), 24u);
  // Counted once because the block's own User-Agent replaced the default.
  EXPECT_EQ(r.count("User-Agent"), 1u);
  EXPECT_TRUE(s[0].upgraded);
  EXPECT_TRUE(s[0].closeReceived);
  EXPECT_TRUE(s[0].binaryFrames.empty());
}

TEST_F(KvwpPeer, EachConnectionSendsAFreshKeyOfSixteenBytes) {
  IngestServer peer(ca_.certFile(), ca_.keyFile());
  // Two opens go to the same peer, and their keys are compared afterwards.
  for (int i = 0; i < 2; ++i) {
    KVWPContext* h = open(peer.url());
    ASSERT_NE(h, nullptr) << i;
    kvwp_close(h);
  }
  ASSERT_TRUE(peer.waitForEnded(2, std::chrono::seconds(10)));
  auto s = peer.sessions();
  ASSERT_EQ(s.size(), 2u);
  for (const auto& session : s) {
    EXPECT_EQ(decodedSize(session.request.field("Sec-WebSocket-Key")), 16) << session.request.head;
    EXPECT_TRUE(session.upgraded);
  }
  EXPECT_NE(s[0].request.field("Sec-WebSocket-Key"), s[1].request.field("Sec-WebSocket-Key"));
}

struct KeyCase {
  const char* key;
  bool upgraded;
};

TEST_F(KvwpPeer, ThePeerAnswersFourHundredToAKeyThatIsNotSixteenBytes) {
  // A key in the caller's block replaces the generated one, so the peer sees exactly one. The peer
  // answers 400 unless the key decodes to 16 bytes, and the open then fails.
  const KeyCase cases[] = {
      {"a292YS1saXZlLXRyYW5zcHQ=", false},  // 17 bytes
      {"MTIzNDU2Nzg5MDEyMzQ1", false},      // 15 bytes
      {"not base64 at all!!!!!==", false},
      {"dGhlIHNhbXBsZSBub25jZQ==", true},  // 16 bytes
  };
  for (const auto& c : cases) {
    // A fresh peer per case, so sessions()[0] is this case's connection.
    IngestServer peer(ca_.certFile(), ca_.keyFile());
    std::string block = std::string("Sec-WebSocket-Key: ") + c.key + "\r\n" + kAppHeaders;
    KVWPContext* h = open(peer.url(), block.c_str());
    EXPECT_EQ(h != nullptr, c.upgraded) << c.key;
    kvwp_close(h);
    ASSERT_TRUE(peer.waitForEnded(1, std::chrono::seconds(10)));
    auto s = peer.sessions();
    ASSERT_EQ(s.size(), 1u);
    EXPECT_EQ(s[0].request.count("Sec-WebSocket-Key"), 1u);
    EXPECT_EQ(s[0].upgraded, c.upgraded) << c.key;
    EXPECT_EQ(s[0].answer.status, c.upgraded ? 101 : 400) << c.key;
  }
}

// A peer that answers 101 with header lines of the test's making.
struct UpgradeAnswerCase {
  const char* name;
  bool rightAccept;
  const char* acceptLine;  // used when not the right one; null for none
  const char* protocolLine;
  bool opens;
};

TEST_F(KvwpPeer, TheAnswerMustEchoTheKeyAndNameTheSubProtocol) {
  const UpgradeAnswerCase cases[] = {
      {"valid", true, nullptr, "Sec-WebSocket-Protocol: kvwp\r\n", true},
      {"valid, other letter case of names", true, nullptr, "sec-websocket-protocol: kvwp\r\n", true},
      {"accept of another key", false, "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n",
       "Sec-WebSocket-Protocol: kvwp\r\n", false},
      {"no accept", false, nullptr, "Sec-WebSocket-Protocol: kvwp\r\n", false},
      {"another sub-protocol", true, nullptr, "Sec-WebSocket-Protocol: chat\r\n", false},
      {"no sub-protocol", true, nullptr, "", false},
  };
  for (const auto& c : cases) {
    // The handler reads the head, takes the client's key and writes a 101 answer whose accept and
    // protocol lines come from the case row. The fixed accept in the third row belongs to the RFC
    // example key, not to the fresh key that was sent, so it does not match.
    TlsServer peer(ca_.certFile(), ca_.keyFile(), [&](TlsStream& s) {
      std::string head = s.readHead();
      size_t at = head.find("Sec-WebSocket-Key: ");
      std::string key = at == std::string::npos ? "" : head.substr(at + 19, head.find("\r\n", at) - at - 19);
      std::string answer = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n";
      if (c.rightAccept) answer += "Sec-WebSocket-Accept: " + kvwp_accept_for_key(key) + "\r\n";
      else if (c.acceptLine) answer += c.acceptLine;
      // An empty protocolLine leaves the header out, and the added CRLF ends the head.
      answer += std::string(c.protocolLine) + "\r\n";
      s.writeAll(answer);
      char sink[256];
      // Draining until the client closes keeps the connection open while the client judges the
      // answer.
      while (s.read(sink, sizeof sink) > 0) {
      }
    });
    int err = 0;
    KVWPContext* h = open("kvwp://127.0.0.1:" + std::to_string(peer.port()) + "/live", kAppHeaders, &err);
    // Lowercase header names still open; each rejected answer surfaces as AVERROR(EIO).
    EXPECT_EQ(h != nullptr, c.opens) << c.name;
    if (!c.opens) {
      EXPECT_EQ(err, AVERROR(EIO)) << c.name;
    }
    kvwp_close(h);
  }
}

// A peer whose answer never ends: what it keeps sending after the request.
enum class Endless { Lines, NoLineFeed, OneByteEveryTwoSeconds };

// The handler runs on the server's thread. The flags are atomic because the test thread reads
// gotRequest_ and the destructor writes done_ while the handler is running.
class EndlessPeer {
 public:
  EndlessPeer(const TestCA& ca, Endless kind)
      : server_(ca.certFile(), ca.keyFile(), [this, kind](TlsStream& s) {
          s.readHead();
          gotRequest_ = true;
          std::string start = "HTTP/1.1 101 Switching Protocols\r\n";
          // The status line goes out one byte at a time, then 'x' forever. Each pause is 40 × 50
          // ms = 2 s, split into 50 ms slices so that a set done_ ends it quickly.
          if (kind == Endless::OneByteEveryTwoSeconds) {
            for (size_t i = 0; !done_; ++i) {
              char c = i < start.size() ? start[i] : 'x';
              if (!s.writeAll(&c, 1)) return;
              for (int k = 0; k < 40 && !done_; ++k) std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
            return;
          }
          if (!s.writeAll(start)) return;
          // Lines keeps sending valid header lines, while NoLineFeed sends 1000-byte runs with no
          // line end. Both stop once done_ is set or a write fails.
          std::string chunk = kind == Endless::Lines ? "X-Pad: 0123456789abcdef\r\n" : std::string(1000, 'y');
          while (!done_ && s.writeAll(chunk)) {
          }
        }) {}
  ~EndlessPeer() {
    // done_ is set before stop() so the handler's loops end and stop() can return.
    done_ = true;
    server_.stop();
  }
  std::string url() const { return "kvwp://127.0.0.1:" + std::to_string(server_.port()) + "/live"; }
  bool gotRequest() const { return gotRequest_; }

 private:
  // Declared before server_, so both flags exist before the server and its handler can touch them.
  std::atomic<bool> done_{false};
  std::atomic<bool> gotRequest_{false};
  TlsServer server_;
};

TEST_F(KvwpPeer, AnAnswerHeadPastItsSizeLimitFailsTheOpen) {
  // Whether the head grows by complete lines or by one unbroken line, the open must stop at the
  // 16384-byte cap, return AVERROR(EIO) and log the limit.
  for (Endless kind : {Endless::Lines, Endless::NoLineFeed}) {
    LogCapture log;
    EndlessPeer peer(ca_, kind);
    int err = 0;
    EXPECT_EQ(open(peer.url(), kAppHeaders, &err), nullptr);
    EXPECT_EQ(err, AVERROR(EIO));
    EXPECT_TRUE(log.contains("Response head longer than 16384 bytes")) << static_cast<int>(kind);
  }
}

TEST_F(KvwpPeer, APeerThatKeepsTricklingIsCutOffByTheHandshakeTimeout) {
  EndlessPeer peer(ca_, Endless::OneByteEveryTwoSeconds);
  AVDictionary* opts = nullptr;
  av_dict_set(&opts, "timeout", "3000000", 0);
  av_dict_set(&opts, "headers", kAppHeaders, 0);
  // With a byte every 2 s, the 3 s per-read "timeout" never expires. The 3 s "handshake_timeout"
  // bounds the whole upgrade wait and ends it with AVERROR(ETIMEDOUT) after the request went out.
  av_dict_set(&opts, "handshake_timeout", "3000000", 0);
  KVWPContext* h = nullptr;
  int err = kvwp_open(&h, peer.url().c_str(), AVIO_FLAG_WRITE, &opts, nullptr);
  av_dict_free(&opts);
  EXPECT_EQ(err, AVERROR(ETIMEDOUT));
  EXPECT_EQ(h, nullptr);
  EXPECT_TRUE(peer.gotRequest());
}

TEST_F(KvwpPeer, TheCallersInterruptEndsTheUpgradeWait) {
  EndlessPeer peer(ca_, Endless::OneByteEveryTwoSeconds);
  struct Flag {
    const EndlessPeer* peer;
    // Returns 1 as soon as the peer has read the request, so the interrupt fires in the middle of
    // the upgrade wait.
    static int check(void* opaque) { return static_cast<Flag*>(opaque)->peer->gotRequest() ? 1 : 0; }
  } flag{&peer};
  const AVIOInterruptCB cb{Flag::check, &flag};
  AVDictionary* opts = nullptr;
  av_dict_set(&opts, "timeout", "3000000", 0);
  // A 600 s handshake_timeout keeps the time limit out of the way, so only the interrupt ends the
  // wait, with AVERROR_EXIT.
  av_dict_set(&opts, "handshake_timeout", "600000000", 0);
  KVWPContext* h = nullptr;
  int err = kvwp_open(&h, peer.url().c_str(), AVIO_FLAG_WRITE, &opts, &cb);
  av_dict_free(&opts);
  EXPECT_EQ(err, AVERROR_EXIT);
  EXPECT_EQ(h, nullptr);
}

TEST_F(KvwpPeer, TheCallersHostLineReplacesTheDefault) {
  IngestServer peer(ca_.certFile(), ca_.keyFile());
  // A lowercase "host" line in the block counts as a Host header, so the default is left out and
  // the peer sees only the caller's value.
  std::string block = std::string("host: 127.0.0.1\r\n") + kAppHeaders;
  KVWPContext* h = open(peer.url("/"), block.c_str());
  ASSERT_NE(h, nullptr);
  kvwp_close(h);
  ASSERT_TRUE(peer.waitForEnded(1, std::chrono::seconds(10)));
  auto r = peer.sessions()[0].request;
  EXPECT_EQ(r.count("Host"), 1u);
  EXPECT_EQ(r.field("Host"), "127.0.0.1");
}

TEST_F(KvwpPeer, EachWriteIsOneBinaryFrameWhateverItsSize) {
  IngestServer peer(ca_.certFile(), ca_.keyFile());
  KVWPContext* h = open(peer.url());
  ASSERT_NE(h, nullptr);
  // The sizes cover every length form: 1 and 125 inline, 126 and 65535 with two length bytes,
  // 65536 and 200000 with eight.
  std::vector<size_t> sizes = {1, 125, 126, 65535, 65536, 200000};
  for (size_t i = 0; i < sizes.size(); ++i) {
    std::vector<uint8_t> payload(sizes[i]);
    // The byte k*7+i differs between frames (i) and within a frame (k), so any shift or mix-up
    // shows. The check below samples every 997th byte.
    for (size_t k = 0; k < payload.size(); ++k) payload[k] = static_cast<uint8_t>(k * 7 + i);
    EXPECT_EQ(kvwp_write(h, payload.data(), static_cast<int>(payload.size())), static_cast<int>(payload.size()));
  }
  kvwp_close(h);
  ASSERT_TRUE(peer.waitForEnded(1, std::chrono::seconds(10)));
  auto s = peer.sessions()[0];
  // One binary frame per write, of that write's size, means writes are neither split nor merged.
  ASSERT_EQ(s.binaryFrames.size(), sizes.size());
  for (size_t i = 0; i < sizes.size(); ++i) {
    ASSERT_EQ(s.binaryFrames[i].size(), sizes[i]);
    for (size_t k = 0; k < sizes[i]; k += 997)
      ASSERT_EQ(static_cast<uint8_t>(s.binaryFrames[i][k]), static_cast<uint8_t>(k * 7 + i)) << i << "/" << k;
  }
  EXPECT_TRUE(s.closeReceived);
  EXPECT_EQ(s.otherFrames, 0u);
}

struct AnswerCase {
  int status;
  bool httpErrorLogged;
};

TEST_F(KvwpPeer, AnythingButOneHundredOneFailsTheOpenWithoutACloseFrame) {
  // Statuses 404 and 500 log "HTTP error N". 401, 407 and 200 do not, but still appear as
  // "answered N". All of them fail with AVERROR(EIO).
  const AnswerCase cases[] = {{401, false}, {407, false}, {404, true}, {500, true}, {200, false}};
  for (const auto& c : cases) {
    LogCapture log;
    IngestServer peer(ca_.certFile(), ca_.keyFile(), [&](const UpgradeRequest&) { return Answer::reject(c.status); });
    int err = 0;
    EXPECT_EQ(open(peer.url(), kAppHeaders, &err), nullptr) << c.status;
    EXPECT_EQ(err, AVERROR(EIO)) << c.status;
    EXPECT_EQ(log.contains("HTTP error " + std::to_string(c.status)), c.httpErrorLogged) << c.status;
    // Every status is named, the ones that are no HTTP error too.
    EXPECT_TRUE(c.httpErrorLogged || log.contains("answered " + std::to_string(c.status))) << c.status;
    ASSERT_TRUE(peer.waitForEnded(1, std::chrono::seconds(10)));
    auto s = peer.sessions();
    ASSERT_EQ(s.size(), 1u);
    // With no upgrade there is nothing to close, so the peer must see neither a close frame nor
    // data.
    EXPECT_FALSE(s[0].closeReceived);
    EXPECT_TRUE(s[0].binaryFrames.empty());
  }
}

TEST_F(KvwpPeer, RedirectsAreFollowedToTheNewLocation) {
  IngestServer target(ca_.certFile(), ca_.keyFile());
  IngestServer first(ca_.certFile(), ca_.keyFile(), [&](const UpgradeRequest& r) {
    // The relative 301 is resolved against the current URL, so the second request reaches this
    // same server at /relative?x=1. That request then gets an absolute 307 to the target's /moved.
    if (r.target == "/start") return Answer::redirect("/relative?x=1", 301);  // resolved against the URL in use
    return Answer::redirect(target.url("/moved"), 307);
  });
  KVWPContext* h = open(first.url("/start"));
  ASSERT_NE(h, nullptr);
  kvwp_close(h);
  ASSERT_TRUE(target.waitForEnded(1, std::chrono::seconds(10)));
  auto hops = first.sessions();
  ASSERT_EQ(hops.size(), 2u);
  EXPECT_EQ(hops[1].request.target, "/relative?x=1");
  auto s = target.sessions();
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0].request.target, "/moved");
  // The caller's header block still ends the head after two hops.
  EXPECT_EQ(s[0].request.headerBlock.substr(s[0].request.headerBlock.size() - strlen(kAppHeaders)), kAppHeaders);
  EXPECT_TRUE(s[0].closeReceived);
}

TEST_F(KvwpPeer, EightRedirectsAreFollowedAndANinthFails) {
  for (int redirects : {8, 9}) {
    IngestServer peer(ca_.certFile(), ca_.keyFile());
    peer.setPolicy([&](const UpgradeRequest& r) {
      // Targets look like "/rN", and substr(2) reads N. For 8, /r0 to /r7 redirect and /r8
      // accepts: 9 sessions, and the open succeeds. For 9, /r0 to /r8 redirect and the client
      // gives up rather than request /r9: again 9 sessions, and the open fails.
      int n = std::stoi(r.target.substr(2));
      return n < redirects ? Answer::redirect(peer.url("/r" + std::to_string(n + 1))) : Answer::accept();
    });
    KVWPContext* h = open(peer.url("/r0"));
    EXPECT_EQ(h != nullptr, redirects == 8) << redirects;
    kvwp_close(h);
    ASSERT_TRUE(peer.waitForEnded(9, std::chrono::seconds(20)));
    EXPECT_EQ(peer.sessionCount(), 9u) << redirects;
  }
}

TEST_F(KvwpPeer, ARedirectOffTheSecureSchemeIsRefused) {
  IngestServer peer(ca_.certFile(), ca_.keyFile());
  // http and tcp locations leave the TLS scheme, so they must not be followed.
  for (std::string location : {"http://127.0.0.1:" + std::to_string(peer.port()) + "/plain",
                               "tcp://127.0.0.1:" + std::to_string(peer.port()) + "/plain"}) {
    // Taken before each case; exactly one new session afterwards means the new location was never
    // requested.
    size_t before = peer.sessionCount();
    peer.setPolicy([&](const UpgradeRequest&) { return Answer::redirect(location); });
    EXPECT_EQ(open(peer.url()), nullptr) << location;
    ASSERT_TRUE(peer.waitForEnded(before + 1, std::chrono::seconds(10)));
    // Give a wrong follow-up time to arrive before counting.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(peer.sessionCount(), before + 1) << location;
  }
}

TEST_F(KvwpPeer, AnUntrustedCertificateFailsTheOpen) {
  // A second CA, whose files SetUp did not hand to the transport.
  TestCA other;  // a CA the client does not trust
  IngestServer peer(other.certFile(), other.keyFile());
  EXPECT_EQ(open(peer.url()), nullptr);
  kvwp_set_ca_file("");  // the system store does not know the test CA either
  EXPECT_EQ(open(peer.url()), nullptr);
  // Both attempts reached the peer as connections, so it records two sessions, each with an empty
  // head.
  ASSERT_TRUE(peer.waitForEnded(2, std::chrono::seconds(10)));
  for (const auto& s : peer.sessions()) {
    EXPECT_FALSE(s.upgraded);
    EXPECT_TRUE(s.request.head.empty());  // nothing was sent over the unchecked connection
  }
}

TEST_F(KvwpPeer, AnUnreachablePortFailsWithinTheTimeout) {
  auto started = std::chrono::steady_clock::now();
  // unusedLoopbackPort supplies a port with no listener. The 30 s bound only catches a hang, not
  // the exact timeout.
  EXPECT_EQ(open("kvwp://127.0.0.1:" + std::to_string(unusedLoopbackPort()) + "/live"), nullptr);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
}

TEST_F(KvwpPeer, APeerThatNeverAnswersFailsAfterTheTimeout) {
  std::atomic<bool> release{false};
  // The handler reads the request, then keeps the connection silent until release is set, so only
  // the client's timeout can end the wait.
  TlsServer silent(ca_.certFile(), ca_.keyFile(), [&](TlsStream& s) {
    s.readHead();
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  });
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(open("kvwp://127.0.0.1:" + std::to_string(silent.port()) + "/live"), nullptr);
  auto took = std::chrono::steady_clock::now() - started;
  // Released only after timing, so the handler stays silent for the whole open and can then end.
  release = true;
  EXPECT_GE(took, std::chrono::milliseconds(2500));  // the 3 s "timeout" ended the wait
  EXPECT_LT(took, std::chrono::seconds(60));
}

// ---- the muxer core over kvwp -------------------------------------------

TEST_F(KvwpPeer, ALiveMuxerSendsAnMpegTsStreamThatDemuxes) {
  // 60 frames, all of which must later be accepted and demuxed.
  SyntheticVideoOptions o;
  o.frameCount = 60;
  SyntheticVideo v = makeSyntheticH264(o);
  ASSERT_TRUE(v.ok()) << v.error;
  IngestServer peer(ca_.certFile(), ca_.keyFile());
  // Saved so the debug level set below can be restored after release.
  int oldLevel = av_log_get_level();
  {
    // The core sets FFmpeg's level once, on its first allocation: that is
    // done with a throw-away file muxer, so the debug level set next holds
    // while the live muxer opens its transport.
    TempDir dir;
    muxer_release(muxer_allocate((dir / "warm-up.ts").c_str(), KVMuxerFormatMPEGTS, nullptr));
  }
  av_log_set_level(AV_LOG_DEBUG);  // the request line is a debug line
  LogCapture log;

  // A kvwp URL makes this a live muxer, with the app block as its request headers.
  Muxer* m = muxer_allocate(peer.url("/live?cast=1").c_str(), KVMuxerFormatMPEGTS, kAppHeaders);
  ASSERT_NE(m, nullptr);
  int a = muxer_add_audio(m, 1, 44100, 64000);
  int vi = addVideoTrack(m, v, 0);
  ASSERT_GE(a, 0);
  ASSERT_GE(vi, 0);
  ASSERT_TRUE(muxer_start(m));
  FeedResult fed = feedMedia(m, vi, a, v, 2.0, 1000000);
  // Every video frame must be accepted.
  EXPECT_EQ(fed.videoAccepted, v.frames.size());
  EXPECT_TRUE(muxer_release(m));
  av_log_set_level(oldLevel);
  ASSERT_TRUE(peer.waitForEnded(1, std::chrono::seconds(20)));

  auto s = peer.sessions();
  ASSERT_EQ(s.size(), 1u);
  EXPECT_TRUE(s[0].upgraded);
  EXPECT_TRUE(s[0].closeReceived);
  ASSERT_GE(s[0].binaryFrames.size(), 2u);
  // The output is not seekable, so FFmpeg flushes after every packet it
  // writes: each flush is one frame of whole 188-byte TS packets, at most
  // one 32 KiB I/O buffer.
  for (size_t i = 0; i < s[0].binaryFrames.size(); ++i) {
    EXPECT_EQ(s[0].binaryFrames[i].size() % 188, 0u) << i;
    EXPECT_LE(s[0].binaryFrames[i].size(), 32768u) << i;
  }

  // The binary frames, joined into one stream, must demux as MPEG-TS with H.264 and AAC, a
  // two-channel audio track and one video packet per input frame.
  MediaProbeResult r = probeMediaBuffer(s[0].stream(), "mpegts");
  const ProbedStream* vs = nullptr;
  const ProbedStream* as = nullptr;
  ASSERT_TRUE(hasH264AndAac(r, &vs, &as));
  EXPECT_EQ(as->channels, 2);
  EXPECT_EQ(r.packetsOf(vs->index).size(), v.frames.size());

  // The secrets never reach the log; the rest of the request does.
  bool sawRequest = false;
  // Every captured line is checked for all three secret values. The debug request line must still
  // appear, which shows that redaction, not a missing log line, hides them.
  for (const auto& line : log.lines()) {
    for (const char* secret : {"key-123", "secret-456", "token-789"})
      EXPECT_EQ(line.find(secret), std::string::npos) << line;
    sawRequest |= line.find("request: GET /live?cast=1 HTTP/1.1") != std::string::npos;
  }
  EXPECT_TRUE(sawRequest);
}

TEST_F(KvwpPeer, ACancelEndsALiveMuxersOpen) {
  EndlessPeer peer(ca_, Endless::OneByteEveryTwoSeconds);
  LogCapture log;
  std::atomic<bool> cancel{false};
  // A non-null sentinel, so the check below shows that the thread really stored nullptr.
  Muxer* m = reinterpret_cast<Muxer*>(1);
  // muxer_allocate blocks in the upgrade on its own thread; its last argument is the cancel flag.
  std::thread opening([&] { m = muxer_allocate(peer.url().c_str(), KVMuxerFormatMPEGTS, kAppHeaders, &cancel); });
  while (!peer.gotRequest()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // Set only after the peer has the request, so the cancel lands during the upgrade wait.
  cancel = true;
  opening.join();
  EXPECT_EQ(m, nullptr);
  EXPECT_FALSE(log.contains("No upgrade within")) << "the cancel, not the time-out, ended it";
}

TEST_F(KvwpPeer, AStopWhileTheLiveOutputUpgradesEndsInStopped) {
  EndlessPeer peer(ca_, Endless::OneByteEveryTwoSeconds);
  LogCapture log;
  // Installed before the recorder starts, so its main-queue work, including the delegate calls,
  // runs inside runUntil and runFor on this thread.
  auto main = std::make_shared<kv::dispatch::PumpedMainQueue>();
  kv::dispatch::MainQueue::install(main);
  struct States : KVRecorderDelegate {
    // Records every state the recorder reports, in order.
    void recorder(KVRecorder&, int32_t state) override { seen.push_back(state); }
    bool has(int32_t state) const { return std::find(seen.begin(), seen.end(), state) != seen.end(); }
    std::vector<int32_t> seen;
  };
  auto states = std::make_shared<States>();
  auto recorder = KVRecorder::recorderWithOutURL(peer.url());
  recorder->setDelegate(states);
  recorder->setHeaders(kAppHeaders);
  recorder->startRecording();
  // The queue is pumped until the request has reached the peer. The stop then comes while the open
  // is still blocked.
  ASSERT_TRUE(main->runUntil([&] { return peer.gotRequest(); }, std::chrono::seconds(30)));
  recorder->stopRecording();
  EXPECT_TRUE(main->runUntil([&] { return states->has(KVRecorderStateStopped); }, std::chrono::seconds(60)));
  // Recording must never be reported, since the upgrade never completed.
  EXPECT_FALSE(states->has(KVRecorderStateRecording));
  EXPECT_FALSE(log.contains("No upgrade within")) << "the stop, not the time-out, ended the open";
  recorder.reset();
  // The queue is pumped briefly after the recorder is dropped, giving main-queue work from its
  // teardown a chance to run.
  main->runFor(std::chrono::milliseconds(20));
}

TEST_F(KvwpPeer, ALiveOutputThatBreaksIsReportedOnceNotPerFrame) {
  SyntheticVideoOptions o;
  o.frameCount = 60;
  SyntheticVideo v = makeSyntheticH264(o);
  ASSERT_TRUE(v.ok()) << v.error;
  std::atomic<bool> hungUp{false};
  // Upgrades properly, then goes away.
  TlsServer peer(ca_.certFile(), ca_.keyFile(), [&](TlsStream& s) {
    // The handler completes a valid upgrade, then closes the connection.
    std::string head = s.readHead();
    size_t at = head.find("Sec-WebSocket-Key: ");
    std::string key = at == std::string::npos ? "" : head.substr(at + 19, head.find("\r\n", at) - at - 19);
    s.writeAll(
        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Accept: " +
        kvwp_accept_for_key(key) + "\r\nSec-WebSocket-Protocol: kvwp\r\n\r\n");
    s.close();
    hungUp = true;
  });
  LogCapture log;
  Muxer* m = muxer_allocate(("kvwp://127.0.0.1:" + std::to_string(peer.port()) + "/live").c_str(), KVMuxerFormatMPEGTS,
                            kAppHeaders);
  ASSERT_NE(m, nullptr);
  int a = muxer_add_audio(m, 1, 44100, 64000);
  int vi = addVideoTrack(m, v, 0);
  ASSERT_TRUE(muxer_start(m));
  while (!hungUp) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  feedMedia(m, vi, a, v, 2.0, 1000000);
  EXPECT_TRUE(muxer_release(m));
  size_t errors = 0, quieter = 0;
  // Each log message about av_interleaved_write_frame is sorted by level: one must be at error
  // level, and the rest at a quieter level.
  for (const auto& message : log.messages()) {
    if (message.text.find("av_interleaved_write_frame") == std::string::npos) continue;
    (message.flag == kv::log::kError ? errors : quieter)++;
  }
  EXPECT_EQ(errors, 1u);
  EXPECT_GT(quieter, 0u) << "the later failures are still there at debug level";
}

TEST_F(KvwpPeer, AFailedLiveOpenIsReportedAndDeletesNothing) {
  // The peer rejects with 401, so the live open fails; allocation returns nullptr and logs the
  // URL.
  IngestServer peer(ca_.certFile(), ca_.keyFile(), [](const UpgradeRequest&) { return Answer::reject(401); });
  LogCapture log;
  EXPECT_EQ(muxer_allocate(peer.url().c_str(), KVMuxerFormatMPEGTS, kAppHeaders), nullptr);
  EXPECT_TRUE(log.contains("Could not open '" + peer.url() + "'"));
  // Nothing may be deleted when a live open fails.
  EXPECT_FALSE(log.contains("Trying to delete"));
}

}  // namespace
