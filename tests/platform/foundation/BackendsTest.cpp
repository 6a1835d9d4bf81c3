/*
 * Checks the Backends registry of named, swappable values. A function-local static Slot supplies a
 * default. Each Override swaps in its value for its scope and puts back what it found when
 * destroyed, so nested overrides unwind innermost first. overridden() and names() answer by name,
 * and two slots sharing a name stay separate values but are listed once.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "platform/foundation/Backends.h"

using kv::foundation::Backends;

namespace {

// Function-local static, so the slot is built on first use and lives for the rest of the process.
Backends::Slot<std::function<int()>>& answerSlot() {
  static Backends::Slot<std::function<int()>> slot("test.answer", [] { return 1; });
  return slot;
}

int answer() { return answerSlot().get()(); }

}  // namespace

TEST(BackendsTest, OverridesNestAndEachPutsBackWhatItFound) {
  EXPECT_EQ(answer(), 1);
  EXPECT_FALSE(Backends::overridden("test.answer"));
  {
    Backends::Override outer(answerSlot(), std::function<int()>([] { return 2; }));
    EXPECT_EQ(answer(), 2);
    {
      Backends::Override inner(answerSlot(), std::function<int()>([] { return 3; }));
      EXPECT_EQ(answer(), 3);
    }
    EXPECT_EQ(answer(), 2);
    EXPECT_TRUE(Backends::overridden("test.answer"));
  }
  EXPECT_EQ(answer(), 1);
  EXPECT_FALSE(Backends::overridden("test.answer"));
}

TEST(BackendsTest, EverySlotMadeIsListedOnceByName) {
  static Backends::Slot<int> timing("test.timing", 5);
  static Backends::Slot<int> again("test.timing", 6);  // a second slot of one name is listed once
  auto names = Backends::names();
  EXPECT_EQ(std::count(names.begin(), names.end(), "test.timing"), 1);
  Backends::Override shorter(timing, 1);
  EXPECT_EQ(timing.get(), 1);
  // again keeps 6: the override reaches only the Slot object it was given, not every slot of that
  // name.
  EXPECT_EQ(again.get(), 6);
}
