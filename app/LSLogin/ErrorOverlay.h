// The error overlay of the login screens: an error mark and a text in a
// dark box over the window, going away by itself. It lets input through,
// so it never stands in the user's way.
#pragma once

#include <chrono>

#include <QFrame>
#include <QString>

class QLabel;

class ErrorOverlay : public QFrame {
  Q_OBJECT

 public:
  static constexpr std::chrono::milliseconds kShowTime{2500};
  static constexpr int kMaxTextWidth = 320;

  // Shows text (as plain text) over the window of view, replacing an
  // overlay still shown there; answers the overlay.
  static ErrorOverlay* showError(QWidget* view, const QString& text);
  // The overlay shown over view's window, or null.
  static ErrorOverlay* current(QWidget* view);

  QString text() const;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  explicit ErrorOverlay(QWidget* window);
  void place();

  QLabel* text_;
};
