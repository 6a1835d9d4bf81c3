// Every text the sign-in, sign-up and picture-cropping screens show goes
// through the localisation table: with a translator that marks each text it
// is asked for, no label, button, field hint, tool tip or title is left
// unmarked.
#include <set>
#include <string>

#include <QAbstractButton>
#include <QCoreApplication>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QTranslator>
#include <gtest/gtest.h>

#include "app/I18N.h"
#include "app/LSLogin/ImageCropperDialog.h"
#include "app/LSLogin/SignInController.h"
#include "app/LSLogin/SignUpController.h"
#include "tests/support/qt/GuiTest.h"

namespace kv::test {
namespace {

// "[[text]]" for every text of the table.
class MarkingTranslator : public QTranslator {
 public:
  bool isEmpty() const override { return false; }
  QString translate(const char* context, const char* source, const char*, int) const override {
    if (QByteArray(context) != "Localizable") return {};
    return "[[" + QString::fromUtf8(source) + "]]";
  }
};

class ScreenTextsTest : public GuiTest {};

// The texts a person reads on the widget and its children.
std::set<QString> shownTexts(QWidget* root) {
  std::set<QString> out;
  auto add = [&out](const QString& text) {
    if (!text.trimmed().isEmpty()) out.insert(text);
  };
  QList<QWidget*> all = root->findChildren<QWidget*>();
  all.prepend(root);
  for (QWidget* w : all) {
    add(w->toolTip());
    if (w->isWindow()) add(w->windowTitle());
    if (auto* label = qobject_cast<QLabel*>(w)) add(label->text());
    if (auto* button = qobject_cast<QAbstractButton*>(w)) add(button->text());
    if (auto* edit = qobject_cast<QLineEdit*>(w)) add(edit->placeholderText());
  }
  return out;
}

TEST_F(ScreenTextsTest, EveryTextTheLoginScreensShowComesFromTheTable) {
  MarkingTranslator marking;
  QCoreApplication::installTranslator(&marking);
  // The shared table may have been read before the translator came: its
  // texts (the version line starts with one) went through it all the same.
  std::set<QString> table;
#define KV_TEST_TABLE_TEXT(name, key) table.insert(I18N::shared()->name());
  KV_I18N_TEXTS(KV_TEST_TABLE_TEXT)
#undef KV_TEST_TABLE_TEXT
  SignInController signIn;
  SignUpController signUp;
  QImage picture(64, 64, QImage::Format_RGB32);
  picture.fill(Qt::gray);
  ImageCropperDialog cropper(picture, QSize(32, 32), true);
  for (QWidget* screen :
       {static_cast<QWidget*>(&signIn), static_cast<QWidget*>(&signUp), static_cast<QWidget*>(&cropper)}) {
    SCOPED_TRACE(screen->metaObject()->className());
    const auto texts = shownTexts(screen);
    EXPECT_FALSE(texts.empty());
    for (const QString& text : texts) {
      // The sign-in buttons' one-letter marks stand for the services' logos.
      if (text.size() == 1) continue;
      bool marked = text.contains("[[");
      for (const QString& entry : table) marked = marked || (!entry.isEmpty() && text.startsWith(entry));
      EXPECT_TRUE(marked) << "not through the table: " << text.toStdString();
    }
  }
  QCoreApplication::removeTranslator(&marking);
}

}  // namespace
}  // namespace kv::test
