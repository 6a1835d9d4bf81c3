// Shared set-up of the media-library kit's tests: a pumped main queue, the
// application's folders under a temporary root, and media files made once
// per test process with the ffmpeg command.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <random>
#include <set>
#include <string>

#include "VMediaKit/Core/VMediaTypes.h"
#include "platform/dispatch/MainQueue.h"
#include "platform/foundation/AppPaths.h"
#include "tests/support/TempDir.h"

namespace kv::vmediakit::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Media made once: a 12 s 320x240 test pattern titled "Test Pattern", a
// copy whose display matrix turns it a quarter, a copy without metadata, a
// 3 s clip, and a file of random bytes.
struct MediaSet {
  fs::path titled, rotated, untitled, shortClip, corrupt;
};

inline const MediaSet& media() {
  static kv::test::TempDir dir("vmedia-fixtures");
  static MediaSet set = [] {
    MediaSet s;
    s.titled = dir / "titled.mp4";
    s.rotated = dir / "rotated.mp4";
    s.untitled = dir / "untitled.mp4";
    s.shortClip = dir / "short.mp4";
    s.corrupt = dir / "corrupt.mp4";
    std::string ff = "ffmpeg -nostdin -v error -y ";
    auto run = [](const std::string& cmd) {
      std::string out;
      int rc = kv::test::runCommand(cmd + " 2>&1", &out);
      if (rc != 0) ADD_FAILURE() << cmd << " failed: " << out;
    };
    run(ff + "-f lavfi -i testsrc=size=320x240:rate=25:duration=12 -c:v libx264 -preset ultrafast -pix_fmt yuv420p " +
        "-g 25 -metadata title='Test Pattern' " + s.titled.string());
    run(ff + "-i " + s.titled.string() + " -c copy -metadata:s:v:0 rotate=90 " + s.rotated.string());
    run(ff + "-i " + s.titled.string() + " -c copy -map_metadata -1 " + s.untitled.string());
    run(ff + "-f lavfi -i testsrc2=size=160x120:rate=25:duration=3 -c:v libx264 -preset ultrafast -pix_fmt yuv420p " +
        s.shortClip.string());
    {
      // Fixed noise, so every run probes the same bytes.
      std::mt19937 noise(20261213);
      std::string bytes(65536, '\0');
      for (auto& b : bytes) b = static_cast<char>(noise() & 0xFF);
      kv::test::writeFile(s.corrupt, bytes);
    }
    return s;
  }();
  return set;
}

// Each test gets its own folders and main queue.
class MediaKitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    queue_ = std::make_shared<kv::dispatch::PumpedMainQueue>();
    kv::dispatch::MainQueue::install(queue_);
    kv::foundation::AppPaths::setRoot(root_.path());
  }
  void TearDown() override {
    // Let late deliveries of this test run before its folders go.
    queue_->runFor(50ms);
    kv::foundation::AppPaths::setRoot({});
  }

  bool pumpUntil(const std::function<bool()>& pred, std::chrono::milliseconds timeout = 20s) {
    return queue_->runUntil(pred, timeout);
  }
  void pumpFor(std::chrono::milliseconds d) { queue_->runFor(d); }

  static void touch(const fs::path& p, const std::string& bytes = "x") { kv::test::writeFile(p, bytes); }

  static std::set<std::string> paths(const VAssetList& list) {
    std::set<std::string> out;
    for (const auto& id : list)
      if (auto* u = std::get_if<VURL>(&id)) out.insert(u->path());
    return out;
  }

  kv::test::TempDir root_{"vmedia"};
  std::shared_ptr<kv::dispatch::PumpedMainQueue> queue_;
};

}  // namespace kv::vmediakit::test
