// The application's start-up logs why it refuses an edition file: logging
// is set up before the edition file is read. The real kova-recorder runs
// offscreen with an edition file nested beyond the JSON cap; its log must
// say so, and the process must still be running.
#include <poll.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "tests/app/AppProcess.h"
#include "tests/support/TempDir.h"

namespace kv::test {
namespace {

TEST(EditionLog, ADeepEditionFileIsRefusedInTheLogAndTheApplicationRuns) {
  ASSERT_TRUE(std::filesystem::exists(builtApp())) << builtApp();
  TempDir dir("kveditionlog");
  const auto edition = dir / "edition.json";
  writeFile(edition, R"({"apiBaseUrl":)" + std::string(100'000, '[') + std::string(100'000, ']') + "}");

  std::vector<std::string> extra{"KOVA_EDITION_FILE=" + edition.string()};
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR")) extra.push_back(std::string("XDG_RUNTIME_DIR=") + runtime);
  AppProcess app;
  ASSERT_TRUE(startApp(app, appEnvironment(dir.path(), {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME"}, extra)));

  std::string log;
  bool refused = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!refused && std::chrono::steady_clock::now() < deadline) {
    pollfd p{app.out, POLLIN, 0};
    if (poll(&p, 1, 200) <= 0) continue;
    char buf[4096];
    ssize_t n = read(app.out, buf, sizeof buf);
    if (n < 0 && errno == EAGAIN) continue;
    if (n <= 0) break;
    log.append(buf, static_cast<size_t>(n));
    refused = log.find("is nested deeper than 128 levels") != std::string::npos;
  }
  // Still running once the refusal is logged: the file did not end it.
  usleep(300 * 1000);
  int status = 0;
  const bool running = !appEnded(app, &status);
  stopApp(app);
  EXPECT_TRUE(refused) << log.substr(0, 4000);
  EXPECT_NE(log.find(edition.string()), std::string::npos) << "the refusal names the file";
  EXPECT_TRUE(running) << log.substr(0, 4000);
}

}  // namespace
}  // namespace kv::test
