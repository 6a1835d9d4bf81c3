// A sign-in control of the login screens: a logo beside a title in a box
// with slightly rounded corners that also clip the logo and the title.
// Clicking it, or Enter or Space while it has focus, emits clicked().
#pragma once

#include <QLabel>
#include <QPointer>
#include <QWidget>

class QHBoxLayout;
class QLabel;

class LoginButton : public QWidget {
  Q_OBJECT

 public:
  static constexpr double kCornerRadius = 2.5;

  explicit LoginButton(QWidget* parent = nullptr);
  // A service's sign-in control: its badge (a letter on its colour) and a
  // title, named name, nameLogo and nameTitle.
  static LoginButton* make(QWidget* parent, const char* name, const QColor& colour, const QString& letter,
                           const QString& title);

  // The logo and the title; both null until set. Setting one makes it a
  // child of the button (the button takes ownership) and lays it out.
  QLabel* logoImgView() const { return logoImgView_; }
  void setLogoImgView(QLabel* view);
  QLabel* titleLabel() const { return titleLabel_; }
  void setTitleLabel(QLabel* label);

 signals:
  void clicked();

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void enterEvent(QEnterEvent* event) override;
  void leaveEvent(QEvent* event) override;

 private:
  void updateClip();

  QPointer<QLabel> logoImgView_;
  QPointer<QLabel> titleLabel_;
  QHBoxLayout* layout_;
  bool pressed_ = false;
  bool hovered_ = false;
};
