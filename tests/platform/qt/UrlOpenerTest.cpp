#include "platform/qt/UrlOpener.h"

#include "ScriptedUrlOpener.h"

#include <gtest/gtest.h>

#include <optional>

#include "tests/support/qt/GuiTest.h"

namespace {

using kv::qt::ScriptedUrlOpener;
using kv::qt::UrlOpener;

TEST(UrlOpenerTest, SchemesThatAreNotSchemesAreNeverAskedFor) {
  UrlOpener opener;
  struct Case {
    QString scheme;
    bool expected;
  };
  const std::vector<Case> cases = {
      {"http", true},
      {"HTTPS", true},
      {"file", true},
      {"", false},
      {"1abc", false},
      {"x y", false},
      {"a;rm -rf", false},
      {"--help", false},
      {QString(80, 'a'), false},
      // Well formed but registered nowhere: xdg-mime answers nothing (or is missing).
      {"kvrecorder-test-unregistered", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scheme.toStdString());
    EXPECT_EQ(opener.canOpen(c.scheme), c.expected);
  }
  EXPECT_FALSE(opener.open(QUrl()));
}

TEST(UrlOpenerTest, SharedOpenerCanBeReplacedAndRestored) {
  auto scripted = std::make_shared<ScriptedUrlOpener>(QStringList{"kovatv"});
  std::optional<kv::foundation::Backends::Override<std::shared_ptr<UrlOpener>>> replaced;
  replaced.emplace(UrlOpener::sharedSlot(), scripted);
  EXPECT_EQ(UrlOpener::shared(), scripted);
  EXPECT_TRUE(UrlOpener::shared()->canOpen("kovatv"));
  EXPECT_FALSE(UrlOpener::shared()->canOpen("https"));
  EXPECT_TRUE(UrlOpener::shared()->open(QUrl("kovatv://live/42")));
  scripted->setFailOpen(true);
  EXPECT_FALSE(UrlOpener::shared()->open(QUrl("https://example.org")));
  ASSERT_EQ(scripted->opened().size(), 1u);
  EXPECT_EQ(scripted->opened()[0], QUrl("kovatv://live/42"));

  replaced.reset();
  EXPECT_NE(UrlOpener::shared(), scripted);
  EXPECT_TRUE(UrlOpener::shared()->canOpen("https"));
}

}  // namespace
