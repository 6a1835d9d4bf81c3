// The realtime notification socket on the road the application takes: the
// host named by the edition file's "realtimeHost", handed over at start-up,
// and the stand-in service's realtime server behind it (the one `make run`
// starts).
#include <chrono>
#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "KTComm/RESTful/KTRestfulKova.h"
#include "KTComm/Realtime/KTRealtime.h"
#include "app/Config.h"
#include "app/EditionFile.h"
#include "platform/dispatch/MainQueue.h"
#include "platform/foundation/AppPaths.h"
#include "platform/net/HttpClient.h"
#include "tests/support/TempDir.h"
#include "tools/service/KovaService.h"

using namespace std::chrono_literals;
using nlohmann::json;

namespace kv::test {
namespace {

// These match the api_key and api_secret seeded into the service in SetUp, and the edition file
// carries them, so the client's requests use credentials the service was given.
constexpr const char* kApiKey = "0123456789abcdef0123456789abcdef";
constexpr const char* kApiSecret = "fedcba9876543210fedcba9876543210";

// Each test gets a pumped main queue, a home under a temporary directory, and a local service
// seeded with one account; the client singletons are reset so no host or token from an earlier
// test is reused.
class RealtimeHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Installed first so callbacks posted by the clients run only while the test pumps the queue.
    kv::dispatch::MainQueue::install(queue_);
    kv::foundation::AppPaths::setRoot(dir_.path() / "home");
    kv::service::ServiceOptions options;
    options.certDir = dir_.path() / "service";
    options.ingest = false;
    service_ = std::make_unique<kv::service::KovaService>(options);
    service_->state().seed(json::parse(R"({
      "api_key": "0123456789abcdef0123456789abcdef", "api_secret": "fedcba9876543210fedcba9876543210",
      "accounts": [{"id": "demo", "username": "demo", "email": "demo@kova.invalid", "password": "pw-3b1e",
                    "token": "tok-demo-5f2c"}]})"));
    service_->start();
    KTRestfulKova::resetDefForTesting();
    KTRealtime::resetDefForTesting();
  }
  // The realtime client is reset before the service stops, and the queue runs briefly so work
  // posted while closing is handled; then every global that SetUp or setupServiceClient set is
  // cleared.
  void TearDown() override {
    KTRealtime::resetDefForTesting();
    queue_->runFor(50ms);
    service_->stop();
    KTRestfulKova::resetDefForTesting();
    KTRestfulBase::resetAPIKeyForTesting();
    KTRealtime::setupHost("");
    kv::net::HttpClient::setCAFile("");
    kv::foundation::AppPaths::setRoot({});
    kv::dispatch::MainQueue::install(nullptr);
  }
  // Returns false once 30 s pass without the condition holding, so an assertion fails instead of
  // the test hanging.
  bool pump(const std::function<bool()>& until) { return queue_->runUntil(until, 30s); }

  TempDir dir_{"kvrealtimehost"};
  std::shared_ptr<kv::dispatch::PumpedMainQueue> queue_ = std::make_shared<kv::dispatch::PumpedMainQueue>();
  std::unique_ptr<kv::service::KovaService> service_;
};

TEST_F(RealtimeHostTest, TheSocketConnectsToTheHostOfTheEditionFile) {
  const auto file = dir_ / "edition.json";
  // The file names the service's base URL, its credentials, the CA file of its own certificates
  // and its realtime host, so the test follows the whole road from file to socket.
  writeFile(file, json{{"apiBaseUrl", service_->baseURL()},
                       {"apiKey", kApiKey},
                       {"apiSecret", kApiSecret},
                       {"caFile", service_->certificates().caFile},
                       {"realtimeHost", service_->realtimeHost()}}
                      .dump());
  auto config = Config::makeEdition("TamoRecorder");
  config->setup(EditionFile::read(file));
  EXPECT_EQ(config->realtimeHost(), service_->realtimeHost());
  std::string problem;
  // problem receives the reason when the clients cannot be set up.
  ASSERT_TRUE(setupServiceClient(*config, &problem)) << problem;
  EXPECT_EQ(KTRealtime::host(), service_->realtimeHost());

  // Signed in: the service's account, by its id and token.
  KTRestfulKova::def()->updateUserID("demo", "tok-demo-5f2c");
  int connects = 0;
  std::vector<KTError> failures;
  std::vector<kv::net::SocketIOPacket> events;
  auto realtime = KTRealtime::def();
  realtime->setReceivePacketsblk(
      [&](const KTRealtime::SocketClient&, const kv::net::SocketIOPacket& p) { events.push_back(p); });
  realtime->connectSuccess([&](const KTRealtime::SocketClient&) { ++connects; },
                           [&](const KTRealtime::SocketClient&, const KTError& e) { failures.push_back(e); });
  // Waits for either outcome, so a refused connection ends the wait at once.
  ASSERT_TRUE(pump([&] { return connects == 1 || !failures.empty(); }));
  // The streamed message is built only when the assertion fails, so failures holds at least one
  // entry whenever failures[0] is read.
  ASSERT_TRUE(failures.empty()) << failures[0].description();
  // Joins before sending; the service answers with a "msg" event carrying the text, the room and
  // the signed-in account's name.
  realtime->joinRoom("r1");
  realtime->sendMessage("hello", "r1");
  ASSERT_TRUE(pump([&] { return !events.empty(); }));
  EXPECT_EQ(events[0].name, "msg");
  ASSERT_EQ(events[0].args.size(), 1u);
  EXPECT_EQ(events[0].args[0]["text"], "hello");
  EXPECT_EQ(events[0].args[0]["room"], "r1");
  EXPECT_EQ(events[0].args[0]["user"]["name"], "demo");

  // A token the service does not know is refused at the handshake.
  KTRestfulKova::def()->updateUserID("demo", "tok-wrong");
  // Cleared so the wait below sees only the failure of the new attempt.
  failures.clear();
  realtime->connectSuccess([&](const KTRealtime::SocketClient&) { ++connects; },
                           [&](const KTRealtime::SocketClient&, const KTError& e) { failures.push_back(e); });
  ASSERT_TRUE(pump([&] { return !failures.empty(); }));
  EXPECT_EQ(failures[0].userInfo.at("status"), "401");
}

// Reads the edition file installed in the build named by KV_BUILD_DIR; the test fails when that
// variable is unset.
TEST(RealtimeHostDefault, TheInstalledEditionFileNamesARealtimeHost) {
  const char* build = std::getenv("KV_BUILD_DIR");
  ASSERT_TRUE(build);
  const auto edition = EditionFile::read(std::filesystem::path(build) / "app" / "Resources" / "edition.json");
  EXPECT_FALSE(edition.value("realtimeHost").empty());
}

}  // namespace
}  // namespace kv::test
