// The user's broadcast or local recording, apart from any screen. A session
// selects the streaming server of the chosen region, checks the address the
// service names, builds the live header block, makes, configures and starts
// one recorder with the typed settings, keeps the recording's action (which
// moves the finished file) in the registry, and resumes and pauses the cast
// activity reporter. A view sends it intents (start a broadcast, start a
// recording, stop) and observes its updates; it never touches the recorder.
//
// Everything runs on the main thread: intents, the service's answers and
// the recorder's reports (the recording's action forwards them here).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/core/KVRecorderSettings.h"
#include "recording_kit/KVRecorder.h"

class KTServer;
class KVCastAnalysis;
class KVHomeActions;

class KVCastSession : public KVRecorderDelegate, public std::enable_shared_from_this<KVCastSession> {
 public:
  // Why nothing started, or why a recording ended early.
  enum class Failure {
    None,
    NoLiveServer,  // no server for the region, or one whose address is no live server
    NoConnection,  // the start or the connection failed; a header value does not fit
    Interrupted,   // the recording was interrupted
    NoFile,        // no new recording file could be named
    NoLibrary,     // a media library is missing or broken (detail names it)
  };

  // What a view is told, as it happens.
  struct Update {
    enum class Kind {
      SelectingServer,  // the service is asked for a server
      SelectionEnded,   // its answer came or no longer counts
      StartFailed,      // nothing was started (failure says why)
      Started,          // a recorder was asked to start
      Report,           // a recorder's report (report); reset follows when it ends the recording
      Reset,            // back to idle
    };
    Kind kind;
    int32_t report = 0;
    bool live = false;  // a broadcast, as it was when the update began
    Failure failure = Failure::None;
    bool animated = true;  // whether the view's indicators may fade
    std::string detail;    // NoLibrary: what is missing
  };
  using Observer = std::function<void(const Update&)>;

  // Actions go into `actions`; the reporter is the shared one unless set.
  static std::shared_ptr<KVCastSession> make(std::shared_ptr<KVHomeActions> actions);
  // Pauses the reporter when this session resumed it, and stops the
  // recorder it holds (its action still finishes the file).
  ~KVCastSession() override;

  void setObserver(Observer observer) { observer_ = std::move(observer); }
  KVCastAnalysis* reporter() const { return reporter_; }
  // Before the first recording (a test's own reporter).
  void setReporter(KVCastAnalysis* reporter) { reporter_ = reporter; }

  // ---- Intents ----
  // Asks for the server of the stored region, then starts on it. One start
  // at a time: ignored while a server is being selected or a recorder is held.
  void startBroadcast();
  // Starts a local recording into a new file of "Documents/Recordings".
  void startRecording();
  // Makes, configures and starts one recorder for url.
  void start(const std::string& url, const KVRecorderSettings& settings);
  // The user gave up waiting for the server: the selection ends (no
  // failure: the user chose it) and the service's answer, whenever it
  // comes, starts nothing. Nothing happens unless a server is being selected.
  void cancelStart();
  // Asks the held recorder to stop and drops it; its reports still come.
  void stop();
  // Stops whatever is held or starting and forgets a server selection in
  // flight (sign-out, a failed account check, quitting).
  void stopEverything();

  // ---- Reports ----
  // recorder:stateChanged:, forwarded by the recording's action.
  void recorder(KVRecorder& recorder, int32_t state) override;
  // The session's reaction to a state, then the view's.
  void applyRecorderState(int32_t state);
  // Back to idle: reporter paused, nothing held.
  void reset();
  // Pauses the reporter, only when it reports this session's recording: the
  // reporter is shared by every session, and an old session must not pause
  // the reports of a newer one.
  void pauseReporter();

  // ---- State ----
  bool isLive() const { return live_; }
  void setLive(bool live) { live_ = live; }
  bool isSelectingServer() const { return selectingServer_; }
  const std::shared_ptr<KVRecorder>& heldRecorder() const { return recorder_; }
  const std::string& outURL() const { return outURL_; }
  // Media-clock seconds at which the recording began; 0 when none runs.
  double startTimestamp() const { return startTimestamp_; }

  // ---- The preference dictionary (the home screen's operations on it) ----
  // The settings, then "url", "headers" (none when a value would break a
  // header line) and "isLive".
  static nlohmann::json preference(const std::string& url, const nlohmann::json& settings, bool live);
  // Sets the recorder up from a preference dictionary, read as typed settings.
  static void configure(KVRecorder& recorder, const nlohmann::json& preference,
                        std::weak_ptr<KVRecorderDelegate> target);

  // ---- Rules ----
  // The region asked for: the stored "broadcast_server", else "closest".
  static std::string serverRegion();
  // The live header block; none when a value would break a header line (a
  // CR, LF or NUL in it).
  static std::optional<std::string> headerBlock(const std::string& userAgent, const std::string& accept,
                                                const std::string& apiKey, const std::string& apiSecret,
                                                const std::string& userID, const std::string& userToken);
  // The block of this edition's API values and the signed-in account.
  static std::optional<std::string> accountHeaderBlock();
  // Only a "kvwp" address with a host may become the live output.
  static bool isLiveServerAddress(const std::string& address);
  // The live output: the server's address, "&", the device parameters.
  static std::string liveOutputURL(const std::string& serverAddress);
  // The viewer application's URL that opens the user's live stream; the id
  // is percent-encoded.
  static std::string viewerURL(const std::string& scheme, const std::string& userID);
  // That URL for this edition's viewer and the signed-in account.
  static std::string accountViewerURL();
  // The signed-in account's web page ("" when none).
  static std::string accountWebURL();

  struct Token {};
  KVCastSession(Token, std::shared_ptr<KVHomeActions> actions);

 private:
  void didSelectServer(const std::shared_ptr<KTServer>& server);
  // Opens the media libraries ahead (they load on first use); false, after
  // failing the start with what is missing, when one cannot be.
  bool openMediaLibraries();
  void failStart(Failure failure, const std::string& detail = "");
  void notify(const Update& update);

  std::shared_ptr<KVHomeActions> actions_;
  KVCastAnalysis* reporter_;
  Observer observer_;
  bool live_ = false;
  bool selectingServer_ = false;
  uint64_t selection_ = 0;  // the server selection whose answer counts
  std::shared_ptr<KVRecorder> recorder_;
  std::string outURL_;
  double startTimestamp_ = 0;
};
