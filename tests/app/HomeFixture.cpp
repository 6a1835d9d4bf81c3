/*
 * Sets up, for each home-screen test, an in-process service seeded with a demo account and two
 * servers. It points the HTTP client and the kvwp muxer at that service's CA and resets the
 * process-wide account, REST default and API key before configuring them again. It stores the demo
 * account and, unless asked not to, builds the home screen. TearDown undoes this in roughly the
 * reverse order: it deletes the screen, waits for the recording actions, then drops overrides and
 * globals before stopping the service. The helpers swap in a refusing muxer factory, synthetic
 * picture and sound sources, and read toasts and indicators off the screen.
 */
#include "tests/app/HomeFixture.h"

#include <cstdlib>

#include <nlohmann/json.hpp>

#include "NLUtility/Store/NLCache.h"
#include "app/Config.h"
#include "app/KVBox.h"

namespace kv::test {

void HomeFixture::SetUp() {
  GuiTest::SetUp();
  // The edition's API values for the header block (read once per process).
  setenv("KOVA_API_KEY", kHomeApiKey, 1);
  setenv("KOVA_API_SECRET", kHomeApiSecret, 1);
  setenv("KOVA_API_URL", "https://127.0.0.1", 1);

  kv::service::ServiceOptions options;
  options.certDir = root().path() / "service";
  options.streamsDir = root().path() / "streams";
  service = std::make_unique<kv::service::KovaService>(options);
  service->state().seed(nlohmann::json::parse(R"({
    "api_key": "0123456789abcdef0123456789abcdef", "api_secret": "fedcba9876543210fedcba9876543210",
    "servers": [{"id": "lo", "label": "Loopback", "region": "local"},
                {"id": "eu", "label": "Europe", "region": "eu"}],
    "accounts": [{"id": "demo", "username": "demo", "email": "demo@kova.invalid", "password": "pw-3b1e",
                  "token": "tok-demo-5f2c"}]})"));
  service->start();
  const std::string ca = service->certificates().caFile;
  kv::net::HttpClient::setCAFile(ca);
  kvwp_set_ca_file(ca);
  // Reset before setup so a previous test's account, REST default or key cannot carry over into
  // this one.
  KTAccount::resetCurrentForTesting();
  KTRestfulKova::resetDefForTesting();
  KTRestfulBase::resetAPIKeyForTesting();
  KTRestfulBase::setupAPIKey(kHomeApiKey, kHomeApiSecret, service->baseURL(), Config::def()->apiAccept(),
                             Config::def()->apiUserAgent());
  // kHomeToken equals the seeded demo account's token, so requests made by the client authenticate
  // against the service as that account.
  storeAccount("demo", kHomeToken);

  // The capture hint's alert has tests of its own; here it would stand in
  // front of the alerts these tests click.
  NLCache::setObject(true, KVBox::kDontHintKey);
  // One action list serves every screen makeHome builds; the poster appends each report with its
  // working flag to reports for the tests to inspect.
  actions = std::make_shared<KVHomeActions>();
  reporter = std::make_unique<KVCastAnalysis>();
  reporter->setPoster(
      [this](std::shared_ptr<KTCastRealtime> info, bool working) { reports.emplace_back(working, std::move(info)); });
  if (withScreen) makeHome();
}

void HomeFixture::TearDown() {
  delete nav;  // the screen stops what it holds
  nav = nullptr;
  home = nullptr;
  // Waits only after the screen is gone, because deleting it is what stops the recorders whose
  // actions are waited on.
  waitActionsDone();
  reporter.reset();
  refusingMuxers.reset();
  display.reset();
  kv::media::SyntheticTone::install(nullptr);
  // Lets queued events run before the globals they may still use are reset.
  qtPump(std::chrono::milliseconds(50));
  KTRestfulKova::resetDefForTesting();
  KTAccount::resetCurrentForTesting();
  KTRestfulBase::resetAPIKeyForTesting();
  // An empty path clears the CA file set in SetUp.
  kv::net::HttpClient::setCAFile("");
  kvwp_set_ca_file("");
  service->stop();
  GuiTest::TearDown();
}

void HomeFixture::makeHome() {
  // On the first call nav is null and the delete does nothing.
  delete nav;
  nav = new kv::qt::NavigationStack;
  nav->setObjectName("homeNavigation");
  home = new KVHomeController(actions);
  home->setCastAnalysis(reporter.get());
  nav->push(home, "Kova Recorder");
  // The ripple tests rely on this 400-wide size to get a row radius above 120.
  nav->resize(400, 560);
  nav->show();
  qtPump(std::chrono::milliseconds(20));
}

void HomeFixture::storeAccount(const std::string& id, const std::string& token) {
  auto account = KTAccount::fromDictionary<KTAccount>(
      nlohmann::json{{"id", id}, {"token", token}, {"username", "demo"}, {"web_url", "https://127.0.0.1/users/" + id}});
  KTAccount::saveMemo(account);
  KTRestfulKova::def()->updateUserID(id, token);  // as the launch's account check does
}

void HomeFixture::refuseOutputs() {
  // The lambda holds its own copy of the shared record, so it stays valid for as long as the
  // factory exists.
  auto record = opened;
  refusingMuxers.emplace(KVRecorder::muxerFactorySlot(),
                         [record](int32_t, int32_t, const std::string& url, const std::string& headers,
                                  std::function<void()>) -> std::shared_ptr<KVMuxer> {
                           // Locked because count() reads the list from the test thread.
                           std::lock_guard lock(record->mutex);
                           record->outputs.emplace_back(url, headers);
                           // Returning no muxer makes the recorder's start fail at once, after the
                           // output has been recorded.
                           return nullptr;
                         });
}

void HomeFixture::useSyntheticSources() {
  surface = std::make_shared<kv::media::SyntheticSurface>(480, 360);
  auto s = surface;
  display.reset();
  // Each call to the factory hands back the same surface, so tests can make it fail through the
  // surface field.
  display.emplace(kv::media::DisplaySource::factorySlot(), [s] { return s; });
  tone = std::make_shared<kv::media::SyntheticTone>();
  kv::media::SyntheticTone::install(tone);
  auto defaults = kv::foundation::UserDefaults::standard();
  defaults->setObject(KVMuxerFormatMP4, "record_video_format");
  // The 360 resolution here is the shorter side that expectPlayableInDocuments checks.
  defaults->setObject(360, "record_video_resolution");
  defaults->setObject(600, "record_video_bitrate");
  defaults->setObject(360, "broadcast_video_resolution");
  defaults->setObject(600, "broadcast_video_bitrate");
}

std::vector<std::string> HomeFixture::toasts() const {
  std::vector<std::string> out;
  for (auto* hud : nav->findChildren<kv::qt::ProgressHUD*>("toast"))
    if (!hud->isHiding()) out.push_back(hud->labelText().toStdString());
  return out;
}

bool HomeFixture::hasIndicator() const {
  for (auto* hud : kv::qt::ProgressHUD::allHUDsForView(home))
    if (hud->mode() == kv::qt::ProgressHUD::Mode::Indeterminate) return true;
  return false;
}

bool HomeFixture::waitActionsDone(std::chrono::milliseconds limit) {
  // Returns false if the list is still non-empty when the limit runs out.
  return qtWaitUntil([this] { return actions->empty(); }, limit);
}

std::vector<std::filesystem::path> HomeFixture::filesIn(const std::filesystem::path& dir) {
  std::vector<std::filesystem::path> out;
  std::error_code ec;
  // With the error code, a missing folder gives an empty list instead of throwing; only regular
  // files at the top level are listed.
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec))
    if (entry.is_regular_file()) out.push_back(entry.path());
  return out;
}

}  // namespace kv::test
