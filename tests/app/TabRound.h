// The keyboard's round through a window as a person makes it: Tab pressed on
// whatever has the keyboard, until the keyboard is back where it began.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include <QAbstractButton>
#include <QApplication>
#include <QLineEdit>
#include <QPointer>
#include <QTest>

#include "app/LSLogin/LoginButton.h"
#include "app/LSLogin/SignUpController.h"

namespace kv::test {

// The widgets the keyboard stops on, one Tab each, from the one after the
// widget that has it now until it is back there (the last entry) or limit
// presses. Each stop before the return is handed to atStop once reached.
inline std::vector<QPointer<QWidget>> tabRound(const std::function<void(QWidget*)>& atStop = {}, int limit = 40) {
  std::vector<QPointer<QWidget>> stops;
  QWidget* const start = QApplication::focusWidget();
  for (int i = 0; start && i < limit; ++i) {
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    QWidget* now = QApplication::focusWidget();
    if (!now) break;
    stops.emplace_back(now);
    if (now == start) break;
    if (atStop) atStop(now);
  }
  return stops;
}

// The object names of widgets, in order ("(gone)" for one deleted meanwhile).
inline std::vector<std::string> namesOf(const std::vector<QPointer<QWidget>>& widgets) {
  std::vector<std::string> names;
  for (const auto& w : widgets) names.push_back(w ? w->objectName().toStdString() : "(gone)");
  return names;
}

// "" when w is something a person sees and acts on where the keyboard is:
// an edit, a button, a link, a check box, a sign-in button or the avatar;
// else what it is and why not, for a failure message.
inline std::string notAControl(QWidget* w) {
  if (!w) return "nothing";
  const std::string what = std::string(w->metaObject()->className()) + " \"" + w->objectName().toStdString() + "\"";
  if (!qobject_cast<QLineEdit*>(w) && !qobject_cast<QAbstractButton*>(w) && !qobject_cast<LoginButton*>(w) &&
      !qobject_cast<AvatarView*>(w))
    return what + " is no control";
  if (!w->isVisible() || !w->isEnabled()) return what + " is hidden or disabled";
  return "";
}

}  // namespace kv::test
