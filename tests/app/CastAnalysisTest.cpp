// The cast activity reporter on a pumped main queue: a launcher that lets
// the loop take one sample at a time, a settable device orientation, a fake
// media clock and a poster that keeps what reaches the service client.
#include <gtest/gtest.h>

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "KTComm/RESTful/Models/KTCastRealtime.h"
#include "app/KVCastAnalysis.h"
#include "platform/dispatch/MainQueue.h"
#include "platform/foundation/DeviceOrientation.h"
#include "platform/launcher/Launcher.h"
#include "platform/testing/FakeMediaClock.h"

using namespace std::chrono_literals;
using kv::foundation::DeviceOrientation;

namespace {

// Each front-most query waits at a gate until the test lets one through, so
// the test knows exactly which sample sees which values.
class GateLauncher : public kv::launcher::LauncherService {
 public:
  std::string frontMostAppIdentifier() override {
    std::unique_lock lock(mutex_);
    ++arrived_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return permits_ > 0 || open_; });
    if (permits_ > 0) --permits_;
    ++passed_;
    cv_.notify_all();
    return front_;
  }
  std::optional<std::vector<std::string>> runningAppIdentifiers() override { return std::nullopt; }
  std::optional<std::string> localizedName(const std::string& id) override {
    std::lock_guard lock(mutex_);
    auto it = names_.find(id);
    return it == names_.end() ? std::nullopt : std::optional<std::string>(it->second);
  }

  void setFront(const std::string& id) {
    std::lock_guard lock(mutex_);
    front_ = id;
  }
  void setName(const std::string& id, const std::string& name) {
    std::lock_guard lock(mutex_);
    names_[id] = name;
  }
  // Waits until a query is held at the gate.
  bool waitHeld(std::chrono::milliseconds limit = 20s) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, limit, [&] { return arrived_ > passed_ + permits_; });
  }
  void letOneThrough() {
    std::lock_guard lock(mutex_);
    ++permits_;
    cv_.notify_all();
  }
  int queries() const {
    std::lock_guard lock(mutex_);
    return arrived_;
  }
  void openForGood() {
    std::lock_guard lock(mutex_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::string front_;
  std::map<std::string, std::string> names_;
  int arrived_ = 0, passed_ = 0, permits_ = 0;
  bool open_ = false;
};

struct Post {
  bool working = false;
  std::shared_ptr<KTCastRealtime> info;
};

class CastAnalysisTest : public ::testing::Test {
 protected:
  void SetUp() override {
    kv::dispatch::MainQueue::install(main);
    fresh();
  }
  void TearDown() override {
    finish();
    launcherService.reset();
    DeviceOrientation::set(DeviceOrientation::kUnknown);
    kv::dispatch::MainQueue::install(nullptr);
  }
  // A new reporter, launcher and record, as in a new process.
  void fresh() {
    finish();
    launcher = std::make_shared<GateLauncher>();
    launcherService.reset();
    launcherService.emplace(kv::launcher::serviceSlot(), launcher);
    DeviceOrientation::set(DeviceOrientation::kUnknown);
    KVCastAnalysis::resetDeviceOrientationForTesting();
    launcher->setName("editor", "Text Editor");
    launcher->setName("term", "Terminal");
    posts.clear();
    clock.set(1000.0);
    reporter = std::make_unique<KVCastAnalysis>();
    reporter->setIntervalsForTesting(5ms, 2ms);
    reporter->setPoster([this](std::shared_ptr<KTCastRealtime> info, bool working) {
      EXPECT_TRUE(kv::dispatch::isMainThread());
      posts.push_back({working, std::move(info)});
    });
  }
  void finish() {
    reporter.reset();
    if (launcher) launcher->openForGood();
    main->runFor(20ms);
  }

  // Lets the held query through and waits for the next one, by which time
  // the sample's report (if any) is queued; then delivers it.
  void sample() {
    ASSERT_TRUE(launcher->waitHeld());
    launcher->letOneThrough();
    ASSERT_TRUE(launcher->waitHeld());
    main->runPending();
  }
  std::vector<Post> reports() const {
    std::vector<Post> out;
    for (const auto& p : posts)
      if (p.working) out.push_back(p);
    return out;
  }

  std::shared_ptr<kv::dispatch::PumpedMainQueue> main = std::make_shared<kv::dispatch::PumpedMainQueue>();
  std::shared_ptr<GateLauncher> launcher;
  std::optional<kv::foundation::Backends::Override<std::shared_ptr<kv::launcher::LauncherService>>> launcherService;
  kv::media::FakeMediaClock clock{1000.0};
  std::vector<Post> posts;
  std::unique_ptr<KVCastAnalysis> reporter;
};

// One step of a scripted timeline.
struct Front {
  std::string id;
};
struct Orient {
  int value;
};
struct Clock {
  double now;
};
struct Start {
  double startTimestamp;
};
struct Sample {};
// Pauses while the loop holds a query, then lets that query finish.
struct Pause {};
using Step = std::variant<Front, Orient, Clock, Start, Sample, Pause>;

struct Expected {
  std::optional<std::string> label;
  std::string id;
  float rotation;
  float t;
};

struct Timeline {
  const char* name;
  std::vector<Step> steps;
  std::vector<Expected> reports;
};

TEST_F(CastAnalysisTest, ReportsEachChangeOfTheFrontApplicationOrOrientation) {
  const std::vector<Timeline> table = {
      {"first sample reports, an unchanged one does not",
       {Sample{}, Sample{}, Sample{}},
       {{"Text Editor", "editor", 3, 10}}},
      {"an orientation change alone reports",
       {Sample{}, Clock{1002.5}, Orient{1}, Sample{}},
       {{"Text Editor", "editor", 3, 10}, {"Text Editor", "editor", 1, 12.5}}},
      {"face up and face down keep the last valid orientation",
       {Sample{}, Orient{5}, Sample{}, Orient{6}, Sample{}, Orient{0}, Sample{}, Orient{4}, Sample{}},
       {{"Text Editor", "editor", 3, 10}, {"Text Editor", "editor", 4, 10}}},
      {"another application, then one nobody can name",
       {Sample{}, Front{"term"}, Sample{}, Front{""}, Sample{}},
       {{"Text Editor", "editor", 3, 10}, {"Terminal", "term", 3, 10}, {std::nullopt, "", 3, 10}}},
      {"the first sample after a new start reports although nothing changed",
       {Sample{}, Pause{}, Clock{1007}, Start{1005}, Sample{}},
       {{"Text Editor", "editor", 3, 10}, {"Text Editor", "editor", 3, 2}}},
  };
  for (const auto& c : table) {
    SCOPED_TRACE(c.name);
    fresh();
    launcher->setFront("editor");
    DeviceOrientation::set(DeviceOrientation::kLandscapeLeft);
    reporter->run();
    reporter->startWithTimestamp(990);
    for (const auto& step : c.steps) {
      if (auto* s = std::get_if<Front>(&step)) launcher->setFront(s->id);
      else if (auto* s = std::get_if<Orient>(&step)) DeviceOrientation::set(s->value);
      else if (auto* s = std::get_if<Clock>(&step)) clock.set(s->now);
      else if (auto* s = std::get_if<Start>(&step)) reporter->startWithTimestamp(s->startTimestamp);
      else if (std::holds_alternative<Sample>(step)) sample();
      else if (std::holds_alternative<Pause>(step)) {
        ASSERT_TRUE(launcher->waitHeld());
        reporter->pause();
        launcher->letOneThrough();
        main->runPending();
      }
    }
    const auto got = reports();
    ASSERT_EQ(got.size(), c.reports.size());
    for (size_t i = 0; i < got.size(); ++i) {
      SCOPED_TRACE(i);
      const auto& info = *got[i].info;
      ASSERT_TRUE(info.app() && info.orientation());
      EXPECT_EQ(info.title(), std::optional<std::string>(""));
      EXPECT_EQ(info.app()->label(), c.reports[i].label);
      EXPECT_EQ(info.app()->packageName(), std::optional<std::string>(c.reports[i].id));
      EXPECT_FLOAT_EQ(info.orientation()->rotation(), c.reports[i].rotation);
      // Both times are the same and count from the recorder's start.
      EXPECT_FLOAT_EQ(info.app()->timestamp(), c.reports[i].t);
      EXPECT_FLOAT_EQ(info.orientation()->timestamp(), c.reports[i].t);
    }
  }
}

// A sample in flight when the recording pauses is neither posted nor
// remembered, and nothing more is sampled while paused.
TEST_F(CastAnalysisTest, ASampleTakenBeforeAPauseIsDropped) {
  launcher->setFront("editor");
  DeviceOrientation::set(DeviceOrientation::kPortrait);
  reporter->run();
  reporter->startWithTimestamp(990);
  sample();
  ASSERT_EQ(reports().size(), 1u);

  launcher->setFront("term");  // the held sample would report this change
  reporter->pause();
  ASSERT_EQ(posts.size(), 2u);
  EXPECT_FALSE(posts.back().working);
  EXPECT_EQ(posts.back().info, nullptr);
  launcher->letOneThrough();
  const int queries = launcher->queries();
  main->runFor(100ms);
  EXPECT_EQ(reports().size(), 1u);
  EXPECT_EQ(launcher->queries(), queries);
  EXPECT_TRUE(reporter->isPaused());
}

// A sample in flight across a new start does not use up the new
// recording's first report, which counts from the new start.
TEST_F(CastAnalysisTest, ASampleInFlightAcrossANewStartDoesNotSuppressItsFirstReport) {
  launcher->setFront("editor");
  DeviceOrientation::set(DeviceOrientation::kPortrait);
  reporter->run();
  reporter->startWithTimestamp(990);
  sample();
  ASSERT_TRUE(launcher->waitHeld());
  reporter->startWithTimestamp(999);
  launcher->letOneThrough();  // the old generation's sample: dropped
  ASSERT_TRUE(launcher->waitHeld());
  main->runPending();
  EXPECT_EQ(reports().size(), 1u);
  sample();
  const auto got = reports();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_FLOAT_EQ(got[1].info->app()->timestamp(), 1.0f);
}

TEST_F(CastAnalysisTest, ASecondRunStartsNoSecondLoopAndLeavesItPaused) {
  reporter->run();
  reporter->startWithTimestamp(990);
  ASSERT_TRUE(launcher->waitHeld());
  reporter->run();
  EXPECT_TRUE(reporter->isPaused());
  launcher->letOneThrough();
  main->runFor(50ms);
  EXPECT_EQ(reporter->loopsStarted(), 1);
  EXPECT_TRUE(reports().empty());
}

}  // namespace
