// The kova-golive program against the stand-in service on 127.0.0.1 under
// an X display: a broadcast of a few seconds reaches the service's ingest
// as a stream with H.264 video and AAC audio; a sign-in or a server
// selection that fails ends the program with an error and sends nothing.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/MediaProbe.h"
#include "tests/support/PrivateDisplay.h"
#include "tests/support/TempDir.h"
#include "tools/service/KovaService.h"

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

constexpr const char* kApiKey = "5f0c6b1e9a2d4c3b8e7f6a5d4c3b2a19";
constexpr const char* kApiSecret = "a1b2c3d4e5f60718293a4b5c6d7e8f90";
constexpr const char* kPassword = "pw-7f3e1c9a";

struct ProgramRun {
  int status = -1;
  std::string output;
};

class GoLiveE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    KV_REQUIRE_X_DISPLAY();
    kv::service::ServiceOptions options;
    options.certDir = dir_ / "certs";
    options.streamsDir = dir_ / "streams";
    service_ = std::make_unique<kv::service::KovaService>(options);
    // The first server is the one "closest" picks.
    service_->state().seed(nlohmann::json::parse(R"({
      "servers": [{"id": "lo", "label": "Loopback", "region": "local"},
                  {"id": "eu", "label": "Europe", "region": "eu"}]})"));
    kv::service::Account demo;
    demo.username = "demo";
    demoId_ = service_->state().addAccount(demo, kPassword);
    service_->state().setApiCredentials(kApiKey, kApiSecret);
    service_->start();
  }
  void TearDown() override {
    if (service_) service_->stop();
  }

  // Runs the program with the API settings and the password in its
  // environment, as scripts/run.sh does.
  ProgramRun golive(const std::string& password, const std::string& extraArgs) {
    std::string command = "env KOVA_API_URL='" + service_->baseURL() + "' KOVA_API_KEY='" + kApiKey +
                          "' KOVA_API_SECRET='" + kApiSecret + "' KOVA_USER=demo KOVA_PASSWORD='" + password +
                          "' KOVA_CA_FILE='" + service_->certificates().caFile + "' timeout -s KILL 150 " +
                          KV_GOLIVE_PROGRAM + " " + extraArgs;
    // Without a sound server of the test run, the tone stands in for the microphone.
    const char* pulse = std::getenv("KV_TEST_PULSE");
    if (!(pulse && std::string(pulse) == "1")) command += " --tone";
    ProgramRun run;
    run.status = kv::test::runCommand(command, &run.output);
    return run;
  }

  std::vector<fs::path> streams() const {
    std::vector<fs::path> files;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(service_->streamsDir(), ec))
      if (e.path().extension() == ".ts") files.push_back(e.path());
    return files;
  }

  kv::test::TempDir dir_{"kvgolive"};
  std::unique_ptr<kv::service::KovaService> service_;
  std::string demoId_;
};

TEST_F(GoLiveE2E, BroadcastsTheDisplayAndTheMicrophoneToTheSelectedServer) {
  const ProgramRun run = golive(kPassword, "--seconds 3 --resolution 360 --bitrate 800");
  ASSERT_EQ(run.status, 0) << run.output;
  for (const char* line : {"state: 0x2 starting", "state: 0x4 recording", "state: 0x8 stopping", "state: 0x10 stopped",
                           "server: Loopback (region local)"})
    EXPECT_NE(run.output.find(line), std::string::npos) << line << "\n" << run.output;
  // Nothing secret on the program's output.
  const std::string token = service_->state().account(demoId_)->token;
  for (const std::string& secret : {std::string(kApiSecret), std::string(kPassword), token})
    EXPECT_EQ(run.output.find(secret), std::string::npos) << run.output;

  const auto files = streams();
  ASSERT_EQ(files.size(), 1u) << run.output;
  // The stream became the demo account's cast on the server "closest" picked,
  // and the ingest has seen its end.
  const std::string castId = files[0].stem().string();
  for (int i = 0; i < 500; ++i) {
    auto cast = service_->state().cast(castId);
    if (cast && !cast->live) break;
    std::this_thread::sleep_for(20ms);
  }
  const auto cast = service_->state().cast(castId);
  ASSERT_TRUE(cast.has_value());
  EXPECT_EQ(cast->userId, demoId_);
  EXPECT_EQ(cast->serverId, "lo");
  EXPECT_FALSE(cast->live);

  const auto probe = kv::test::probeMediaFile(files[0].string());
  const kv::test::ProbedStream* video = nullptr;
  const kv::test::ProbedStream* audio = nullptr;
  ASSERT_TRUE(kv::test::hasH264AndAac(probe, &video, &audio));
  EXPECT_EQ(std::min(video->width, video->height), 360);
  EXPECT_GT(video->durationSeconds, 1.5);
  EXPECT_FALSE(probe.packetsOf(audio->index).empty());
}

// Each ends before a recorder exists (the last before any request): an error message, a non-zero status,
// no state report and no stream.
TEST_F(GoLiveE2E, AFailedSignInOrServerSelectionSendsNothing) {
  struct Case {
    const char* name;
    std::string password;
    std::string args;
    const char* message;
  } cases[] = {
      {"wrong password", "not-the-password", "--seconds 3", "sign-in failed"},
      {"unknown region", kPassword, "--seconds 3 --region mars", "Can't find live server!"},
      {"no password", "", "--seconds 3", "missing --password"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ProgramRun run = golive(c.password, c.args);
    EXPECT_NE(run.status, 0) << run.output;
    EXPECT_NE(run.output.find(c.message), std::string::npos) << run.output;
    EXPECT_EQ(run.output.find("state:"), std::string::npos) << run.output;
    EXPECT_TRUE(streams().empty());
  }
}

}  // namespace
