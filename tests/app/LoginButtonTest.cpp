// The login button: rounded clip over itself and its children, empty until
// its logo and title are set, and clicked by mouse and keyboard.
#include <QLabel>
#include <QSignalSpy>
#include <QTest>

#include "app/LSLogin/LoginButton.h"
#include "tests/support/qt/GuiTest.h"

using kv::test::GuiTest;

TEST_F(GuiTest, LoginButtonClipsItsCornersAndClicksByMouseAndKeyboard) {
  LoginButton button;
  EXPECT_EQ(button.logoImgView(), nullptr);
  EXPECT_EQ(button.titleLabel(), nullptr);
  button.resize(100, 40);
  button.show();
  auto* title = new QLabel("Weibo");
  button.setTitleLabel(title);
  EXPECT_EQ(title->parentWidget(), &button);
  EXPECT_EQ(title->textFormat(), Qt::PlainText);

  const QRegion mask = button.mask();
  EXPECT_FALSE(mask.contains(QPoint(0, 0)));
  EXPECT_FALSE(mask.contains(QPoint(99, 39)));
  EXPECT_TRUE(mask.contains(QPoint(50, 20)));
  EXPECT_TRUE(mask.contains(QPoint(3, 0)));
  button.resize(200, 60);
  EXPECT_FALSE(button.mask().contains(QPoint(199, 0)));
  EXPECT_TRUE(button.mask().contains(QPoint(150, 30)));

  QSignalSpy clicks(&button, &LoginButton::clicked);
  QTest::mouseClick(&button, Qt::LeftButton, {}, QPoint(50, 20));
  // A click on the title is the button's own.
  QTest::mouseClick(title, Qt::LeftButton);
  QTest::keyClick(&button, Qt::Key_Space);
  QTest::keyClick(&button, Qt::Key_Return);
  QTest::keyClick(&button, Qt::Key_A);
  // Pressed inside, released outside: no click.
  QTest::mousePress(&button, Qt::LeftButton, {}, QPoint(50, 20));
  QTest::mouseRelease(&button, Qt::LeftButton, {}, QPoint(300, 20));
  EXPECT_EQ(clicks.count(), 4);
}
