// What the home-screen tests share: the stand-in service in-process (REST
// API and "kvwp" ingest on 127.0.0.1 with a CA made for the test), a
// signed-in account, the service client set up for them, synthetic display
// and tone sources, and a home screen in a navigation stack (unless the
// fixture is asked for none).
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <QAbstractButton>
#include <QApplication>

#include "KTComm/RESTful/KTRestfulKova.h"
#include "KTComm/RESTful/Models/KTModels.h"
#include "app/KVCastAnalysis.h"
#include "app/KVHomeAction.h"
#include "app/KVHomeCell.h"
#include "app/KVHomeController.h"
#include "platform/foundation/AppPaths.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/media/DisplaySource.h"
#include "platform/net/HttpClient.h"
#include "platform/qt/NavigationStack.h"
#include "platform/qt/ProgressHUD.h"
#include "platform/testing/SyntheticSurface.h"
#include "platform/testing/SyntheticTone.h"
#include "recording_kit/KVRecorder.h"
#include "recording_kit/Muxer/kvwp.h"
#include "tests/support/qt/GuiTest.h"
#include "tools/service/KovaService.h"

namespace kv::test {

constexpr const char* kHomeApiKey = "0123456789abcdef0123456789abcdef";
constexpr const char* kHomeApiSecret = "fedcba9876543210fedcba9876543210";
constexpr const char* kHomeToken = "tok-demo-5f2c";

// What the recorders were asked to open: a muxer factory that records the
// output and the header block and then refuses, so the start fails at once.
struct OpenedOutputs {
  std::mutex mutex;
  std::vector<std::pair<std::string, std::string>> outputs;  // url, headers
  size_t count() {
    std::lock_guard lock(mutex);
    return outputs.size();
  }
};

class HomeFixture : public GuiTest {
 protected:
  void SetUp() override;
  void TearDown() override;

  // A new home screen (the old one goes first).
  void makeHome();
  // Stores the signed-in account as the client would after a sign-in.
  static void storeAccount(const std::string& id, const std::string& token);
  // The muxer factory above, in place of FFmpeg's.
  void refuseOutputs();
  // The synthetic display (small) and tone in place of X11 and the microphone.
  void useSyntheticSources();

  // Texts of the toasts laid over the navigation stack now.
  std::vector<std::string> toasts() const;
  bool hasIndicator() const;
  std::string rowTitle(int section) const { return home->cell(section)->title().toStdString(); }
  // Clicks the row with the mouse, where a person would (false when it is not on screen).
  bool clickRow(int section) { return clickAt(home->cell(section)); }
  // Waits until every recording's action has finished (file moved).
  bool waitActionsDone(std::chrono::milliseconds limit = std::chrono::seconds(60));
  // Files at the top level of Documents and in Documents/Recordings.
  static std::vector<std::filesystem::path> filesIn(const std::filesystem::path& dir);

  // Whether SetUp makes a home screen (the session's own tests make none).
  bool withScreen = true;
  std::unique_ptr<kv::service::KovaService> service;
  std::shared_ptr<KVHomeActions> actions;
  std::unique_ptr<KVCastAnalysis> reporter;
  std::vector<std::pair<bool, std::shared_ptr<KTCastRealtime>>> reports;
  kv::qt::NavigationStack* nav = nullptr;
  KVHomeController* home = nullptr;
  std::shared_ptr<OpenedOutputs> opened = std::make_shared<OpenedOutputs>();
  std::optional<kv::foundation::Backends::Override<KVRecorder::MuxerFactory>> refusingMuxers;
  std::shared_ptr<kv::media::SyntheticSurface> surface;
  std::shared_ptr<kv::media::SyntheticTone> tone;
  std::optional<kv::foundation::Backends::Override<kv::media::DisplaySource::Factory>> display;
};

}  // namespace kv::test
