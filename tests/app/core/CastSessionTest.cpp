// The cast session without a screen: the typed settings and their one rule
// for out-of-range values, the live header block, the live-address and
// viewer rules, server selection by region against the stand-in service on
// 127.0.0.1, and which session may pause the shared activity reporter.
#include <climits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/Setting.h"
#include "app/core/KVCastSession.h"
#include "app/core/KVRecorderSettings.h"
#include "recording_kit/KVScreenCapture.h"
#include "tests/app/HomeFixture.h"

using namespace std::chrono_literals;
using json = nlohmann::json;

namespace kv::test {
namespace {

using Update = KVCastSession::Update;
using Failure = KVCastSession::Failure;

// One update as a word, for comparing what a view was told in order.
std::string word(const Update& u) {
  // Kinds that carry no failure return at once; StartFailed and Report fall through to build a
  // base word and append their failure. For example, a Report with report 32768 and
  // Failure::NoConnection becomes "report:32768(no-connection)".
  switch (u.kind) {
    case Update::Kind::SelectingServer: return "selecting";
    case Update::Kind::SelectionEnded: return "selected";
    case Update::Kind::Started: return u.live ? "started-live" : "started-local";
    case Update::Kind::Reset: return "reset";
    case Update::Kind::StartFailed:
    case Update::Kind::Report: break;
  }
  std::string w = u.kind == Update::Kind::StartFailed ? "failed" : "report:" + std::to_string(u.report);
  // Failure::None leaves the base word bare, so a plain "report:2" in an expected list means a
  // report with no failure attached.
  switch (u.failure) {
    case Failure::None: return w;
    case Failure::NoLiveServer: return w + "(no-server)";
    case Failure::NoConnection: return w + "(no-connection)";
    case Failure::Interrupted: return w + "(interrupted)";
    case Failure::NoFile: return w + "(no-file)";
  }
  // Reached when the failure matches none of the cases above; the base word is returned without a
  // suffix.
  return w;
}

class CastSessionTest : public HomeFixture {
 protected:
  // gtest runs the constructor before SetUp, so the flag is already set when the fixture prepares
  // itself.
  CastSessionTest() { withScreen = false; }

  // A session on the fixture's registry and reporter that writes down its updates.
  std::shared_ptr<KVCastSession> makeSession() {
    // Each session runs on the fixture's action registry. Its observer appends one word per
    // update, so a test compares the whole sequence a view was told, in order.
    auto session = KVCastSession::make(actions);
    session->setReporter(reporter.get());
    session->setObserver([this](const Update& u) { told.push_back(word(u)); });
    return session;
  }
  static void store(const json& value, const char* key) {
    // A null value removes the key, so the setting reads as never stored. Any other JSON type
    // (string, bool, double) is written as is, which lets the tables feed untyped values.
    if (value.is_null()) kv::foundation::UserDefaults::standard()->removeObjectForKey(key);
    else kv::foundation::UserDefaults::standard()->setObject(value, key);
  }

  // Shared by every session the fixture makes; tests with several cases clear it per case.
  std::vector<std::string> told;
};

// ---------------------------------------------------------------------------
// Settings

TEST_F(CastSessionTest, StoredNumbersReadByOneRuleForBothKindsAndBothRoads) {
  // One stored value goes under all four keys. As the rows show, a string is read by its leading
  // integer, true becomes 1, and a double is truncated. Resolution is clamped to INT_MAX, while
  // the bit rate becomes 0 once kbps times 1000 leaves 32 bits: 2147483 times 1000 is 2147483000
  // and fits, but 2147484 times 1000 is 2147484000 and does not.
  struct Case {
    json stored;  // null: nothing stored
    int32_t resolution;
    int32_t bitRateKbps;
  };
  // clang-format off
  const Case cases[] = {
      {nullptr,       0,       0},
      {720,           720,     720},
      {"720",         720,     720},
      {" 12abc",      12,      12},
      {true,          1,       1},
      {12.9,          12,      12},
      {"x",           0,       0},
      {-5,            0,       0},        // no setting: the kit's default
      {1e12,          INT_MAX, 0},        // clamped; INT_MAX kbit/s pass 32 bits of bit/s
      {"99999999999", INT_MAX, 0},
      {2147483,       2147483, 2147483},  // the largest bit rate whose bit/s fit
      {2147484,       2147484, 0},
  };
  // clang-format on
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored.dump());
    // Writing the same value to both kinds and both settings lets one row check the broadcast and
    // recording roads together.
    for (const char* key :
         {"broadcast_video_resolution", "record_video_resolution", "broadcast_video_bitrate", "record_video_bitrate"})
      store(c.stored, key);
    const KVRecorderSettings live = KVRecorderSettings::broadcast();
    const KVRecorderSettings local = KVRecorderSettings::recording();
    for (const KVRecorderSettings* s : {&live, &local}) {
      EXPECT_EQ(s->resolution, c.resolution);
      EXPECT_EQ(s->bitRateKbps, c.bitRateKbps);
      // The picture is square at the stored resolution. averageBitRate is in bit/s, and the
      // expectation widens to int64 before multiplying, so the test's own arithmetic cannot
      // overflow.
      const KVRecorder::Settings r = s->recorderSettings("");
      EXPECT_EQ(r.width, c.resolution);
      EXPECT_EQ(r.height, c.resolution);
      EXPECT_EQ(r.averageBitRate, int64_t{c.bitRateKbps} * 1000);
    }
    // The preference dictionaries read back to the same settings.
    json livePreference = Setting::getBroadcastingPrefer();
    // The broadcasting dictionary is marked live before it is read back; the recording dictionary
    // is compared exactly as returned.
    livePreference["isLive"] = true;
    EXPECT_EQ(KVRecorderSettings::fromPreference(livePreference), live);
    EXPECT_EQ(KVRecorderSettings::fromPreference(Setting::getRecordingPrefer()), local);
  }
}

TEST_F(CastSessionTest, ABroadcastIsMpegTsTurnedByTheCaptureAFileKeepsItsContainerAndRotates) {
  struct Case {
    json format;
    // The string "3" expects MP4, while 0 and null expect MOV, and so does RTSP.
    KVMuxerFormat local;
  } cases[] = {
      {KVMuxerFormatMP4, KVMuxerFormatMP4},  {"3", KVMuxerFormatMP4},
      {KVMuxerFormatMOV, KVMuxerFormatMOV},  {0, KVMuxerFormatMOV},
      {KVMuxerFormatRTSP, KVMuxerFormatMOV}, {nullptr, KVMuxerFormatMOV},
  };
  // Orientations are stored once, outside the loop, because each case changes only the format
  // keys.
  store(2, "broadcast_video_orientation");
  store(2, "record_video_orientation");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.format.dump());
    store(c.format, "record_video_format");
    store(c.format, "broadcast_video_format");  // no such setting: never read
    // Whatever format is stored, the live output is MPEG-TS, keeps orientation 2 with no rotation,
    // and passes the header block through verbatim.
    const KVRecorder::Settings live = KVRecorderSettings::broadcast().recorderSettings("H: 1\r\n");
    EXPECT_EQ(live.muxerFormat, KVMuxerFormatMPEGTS);
    EXPECT_EQ(live.orientation, 2);
    EXPECT_EQ(live.rotation, 0);
    EXPECT_EQ(live.headers, "H: 1\r\n");
    // The local file instead gets orientation 0 and the rotation that the capture's helper derives
    // from orientation 2.
    const KVRecorder::Settings local = KVRecorderSettings::recording().recorderSettings("");
    EXPECT_EQ(local.muxerFormat, c.local);
    EXPECT_EQ(local.orientation, 0);
    EXPECT_EQ(local.rotation, KVScreenCapture::calcRotaionByOrientaion(2));
  }
}

// ---------------------------------------------------------------------------
// Rules

TEST_F(CastSessionTest, TheHeaderBlockNamesTheEditionAndTheAccountAndRefusesLineBreaks) {
  // The block is built from the stored account and edition values as CRLF-terminated lines in a
  // fixed order.
  EXPECT_EQ(KVCastSession::accountHeaderBlock(),
            "User-Agent: TamoTV/Client/Recorder/\r\nAccept: application/vnd.kovatv+json; version=1\r\n"
            "X-Kova-API-Key: 0123456789abcdef0123456789abcdef\r\nX-Kova-API-Secret: "
            "fedcba9876543210fedcba9876543210\r\nX-Kova-User-ID: demo\r\nX-Kova-User-Token: tok-demo-5f2c\r\n");
  // The NUL case is built with an explicit length of 3; a plain literal would end at the NUL and
  // leave just "a".
  for (const std::string bad : {std::string("a\rb"), std::string("a\nb"), std::string("a\0b", 3)}) {
    // Each of the six fields is spoiled in turn while the others stay valid, so any single bad
    // field must make headerBlock return no value.
    for (int field = 0; field < 6; ++field) {
      SCOPED_TRACE(field);
      std::vector<std::string> v = {"ua", "acc", "k", "s", "id", "tok"};
      v[field] = bad;
      EXPECT_FALSE(KVCastSession::headerBlock(v[0], v[1], v[2], v[3], v[4], v[5]).has_value());
    }
  }
  // A token carrying CRLF makes the account's block empty rather than letting it add a header
  // line.
  storeAccount("demo", "t\r\nX-Extra: 1");
  EXPECT_FALSE(KVCastSession::accountHeaderBlock().has_value());
}

TEST_F(CastSessionTest, OnlyAKvwpAddressWithAHostIsALiveServer) {
  const struct {
    const char* address;
    bool ok;
  } table[] = {
      {"kvwp://127.0.0.1:4433/live/lo?region=local", true},
      {"KVWP://ingest.example.com/live", true},
      {"kvwp:///live", false},
      {"file:///tmp/x.ts", false},
      {"/tmp/x.ts", false},
      {"https://ingest.example.com/live", false},
      {"http://ingest.example.com/live", false},
      {"", false},
  };
  for (const auto& c : table) EXPECT_EQ(KVCastSession::isLiveServerAddress(c.address), c.ok) << c.address;
  // When the address already has a query, the device parameters are joined with '&'.
  EXPECT_EQ(KVCastSession::liveOutputURL("kvwp://h/live?a=1"),
            "kvwp://h/live?a=1&" + KTDevice::currentDevice()->toURLParameterString());
  // The user id is percent-encoded ('&' to %26, '=' to %3D, space to %20), so it cannot add query
  // parameters of its own.
  EXPECT_EQ(KVCastSession::viewerURL("tamotv", "a&b=c d"),
            "tamotv://open?user_id=a%26b%3Dc%20d&goto=video_chat&live=1");
}

// ---------------------------------------------------------------------------
// Server selection and starts

TEST_F(CastSessionTest, ABroadcastStartsOnTheServerOfTheStoredRegion) {
  // With outputs refused, each start that finds a server ends with a no-connection report and a
  // reset, as the expected lists show.
  refuseOutputs();
  const auto servers = service->state().servers();
  struct Case {
    const char* name;
    json region;         // null: none stored
    std::string server;  // "" when none is found
    std::vector<std::string> told;
  } table[] = {
      {"no region stored: the closest",
       nullptr,
       "lo",
       {"selecting", "started-live", "selected", "report:2", "report:32768(no-connection)", "reset"}},
      {"a stored region",
       "eu",
       "eu",
       {"selecting", "started-live", "selected", "report:2", "report:32768(no-connection)", "reset"}},
      {"a region with no server", "mars", "", {"selecting", "failed(no-server)"}},
  };
  for (const auto& c : table) {
    SCOPED_TRACE(c.name);
    told.clear();
    opened->outputs.clear();
    // A null region removes broadcast_server, so the first case runs with nothing stored.
    store(c.region, "broadcast_server");
    auto session = makeSession();
    session->startBroadcast();
    EXPECT_TRUE(session->isSelectingServer());
    // During selection the session already counts as live.
    EXPECT_TRUE(session->isLive());
    // These calls must add no updates, because the wait below requires told to equal the expected
    // list exactly.
    session->startBroadcast();  // one selection at a time
    session->startRecording();
    ASSERT_TRUE(qtWaitUntil([&] { return told == c.told && actions->empty(); })) << ::testing::PrintToString(told);
    // After the reset the session holds no recorder and no output address.
    EXPECT_FALSE(session->isSelectingServer());
    EXPECT_FALSE(session->isLive());
    EXPECT_EQ(session->heldRecorder(), nullptr);
    EXPECT_TRUE(session->outURL().empty());
    if (c.server.empty()) {
      EXPECT_EQ(opened->count(), 0u);
      continue;
    }
    ASSERT_EQ(opened->count(), 1u);
    std::string address;
    // If the expected id is missing from the list, address stays empty and the comparison below
    // fails.
    for (const auto& s : servers)
      if (s.id == c.server) address = service->state().ingestAddress(s);
    EXPECT_EQ(opened->outputs[0].first, KVCastSession::liveOutputURL(address));
    EXPECT_EQ(opened->outputs[0].second, KVCastSession::accountHeaderBlock());
  }
}

TEST_F(CastSessionTest, AnAnswerThatNoLongerCountsStartsNothing) {
  refuseOutputs();
  struct Case {
    const char* name;
    std::function<void(std::shared_ptr<KVCastSession>&)> meanwhile;
    std::vector<std::string> told;
  } table[] = {
      {"stopped", [](auto& s) { s->stopEverything(); }, {"selecting", "selected"}},
      // The user's own Cancel of the wait: no failure is told.
      {"cancelled", [](auto& s) { s->cancelStart(); }, {"selecting", "selected"}},
      {"another account", [](auto&) { storeAccount("someone-else", "tok-2"); }, {"selecting", "selected"}},
      {"the session went", [](auto& s) { s.reset(); }, {"selecting"}},
  };
  for (const auto& c : table) {
    SCOPED_TRACE(c.name);
    // Restored on every case, because the "another account" case replaces it.
    storeAccount("demo", kHomeToken);
    told.clear();
    auto session = makeSession();
    session->startBroadcast();
    // Runs right after startBroadcast, while isSelectingServer would still be true.
    c.meanwhile(session);
    ASSERT_TRUE(qtWaitUntil([&] { return told == c.told; }, 10s)) << ::testing::PrintToString(told);
    qtPump(300ms);  // the answer, when it comes after all
    // Checked again after the pump, so an answer arriving late must add nothing to told.
    EXPECT_EQ(told, c.told);
    EXPECT_EQ(opened->count(), 0u);
    EXPECT_TRUE(actions->empty());
    // In "the session went" case the pointer is null and the check is skipped.
    if (session) EXPECT_FALSE(session->isSelectingServer() || session->heldRecorder());
  }
}

TEST_F(CastSessionTest, AHeaderValueWithALineBreakStopsABroadcastButNotALocalFile) {
  refuseOutputs();
  storeAccount("demo", "t\r\nX-Extra: 1");
  auto session = makeSession();
  KVRecorderSettings live = KVRecorderSettings::broadcast();
  // The failure is checked without waiting: the start is refused before anything is opened.
  session->start("kvwp://127.0.0.1:9/live?x=1", live);
  EXPECT_EQ(told, std::vector<std::string>{"failed(no-connection)"});
  EXPECT_EQ(session->heldRecorder(), nullptr);

  told.clear();
  const std::string file = (root().path() / "local.MOV").string();
  // A local recording is opened with empty headers, so the broken token does not affect it.
  session->start(file, KVRecorderSettings::recording());
  ASSERT_TRUE(qtWaitUntil([&] { return actions->empty() && opened->count() == 1; }));
  EXPECT_EQ(opened->outputs[0], std::make_pair(file, std::string()));
  EXPECT_EQ(told, (std::vector<std::string>{"started-local", "report:2", "report:32768(no-connection)", "reset"}));
}

// ---------------------------------------------------------------------------
// The shared reporter

TEST_F(CastSessionTest, OnlyTheSessionWhoseRecordingIsReportedPausesTheReporter) {
  auto idle = KVRecorder::recorderWithOutURL("/dev/null");  // reports only; never started
  // Drives a session through Starting and then Recording, so the reporter counts it as recording.
  auto record = [&](KVCastSession& s) {
    s.recorder(*idle, KVRecorderStateStarting);
    s.recorder(*idle, KVRecorderStateRecording);
  };
  struct Case {
    const char* name;
    std::function<void(std::shared_ptr<KVCastSession>& a, std::shared_ptr<KVCastSession>& b)> steps;
    bool paused;
  } table[] = {
      {"A records; B, which never did, goes", [&](auto& a, auto& b) { record(*a), b.reset(); }, false},
      {"A records; B resets", [&](auto& a, auto& b) { record(*a), b->reset(); }, false},
      {"A records; A goes", [&](auto& a, auto&) { record(*a), a.reset(); }, true},
      {"A records; A is interrupted", [&](auto& a, auto&) { record(*a), a->recorder(*idle, 0x40); }, true},
      {"A records, then B; A goes", [&](auto& a, auto& b) { record(*a), record(*b), a.reset(); }, false},
      {"A records and stops, B records; A goes",
       [&](auto& a, auto& b) { record(*a), a->recorder(*idle, 0x10), record(*b), a.reset(); }, false},
  };
  for (const auto& c : table) {
    SCOPED_TRACE(c.name);
    // Fresh sessions for each case share the fixture's single reporter.
    auto a = makeSession();
    auto b = makeSession();
    c.steps(a, b);
    EXPECT_EQ(reporter->isPaused(), c.paused);
    a.reset();
    b.reset();
    // Once both sessions are gone, the reporter is paused in every case.
    EXPECT_TRUE(reporter->isPaused()) << "nothing records any more";
  }
}

}  // namespace
}  // namespace kv::test
