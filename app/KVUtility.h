// Toasts: a short message laid over a view that goes away by itself. Texts
// are shown as given (callers look them up first when they want them
// translated). Main thread only; the main thread is never blocked.
#pragma once

#include <functional>

#include <QPixmap>
#include <QString>

class QWidget;

class KVUtility {
 public:
  static constexpr double kErrorToastSeconds = 2.5;
  static constexpr double kInfoToastSeconds = 1.5;

  // Shows the message (with the logo above it unless the logo is null) over
  // the view for the given seconds, fractions included; then hides it and
  // runs the completion. Toasts shown together stack, each with its own
  // time. The completion runs once the time is over even when the view or
  // the toast has gone in the meantime.
  static void showToastWithMessage(const QString& message, const QPixmap& logo, double seconds, QWidget* view,
                                   std::function<void()> completion = nullptr);
  // 2.5 s, no logo, no completion.
  static void showErrorToast(const QString& message, QWidget* view);
  // 1.5 s, no logo.
  static void showInfoToast(const QString& message, QWidget* view, std::function<void()> completion = nullptr);
};
