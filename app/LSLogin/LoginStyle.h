// The look shared by the sign-in and sign-up screens: one style sheet, the
// blurred background picture and the small brand badges of the social
// sign-in controls.
#pragma once

#include <QColor>
#include <QImage>
#include <QString>
#include <QWidget>

class QFrame;

QString loginStyleSheet();

// The picture blurred with the given radius (the same size; null stays null).
QImage blurredImage(const QImage& image, qreal radius);

// The login screens' background picture: the installed one when present,
// else a soft gradient drawn here.
QImage loginBackgroundImage(QSize size);

// The login screens' background picture blurred with the given radius, at
// the given size (drawn small when it is the drawn gradient).
QImage blurredLoginBackground(QSize size, qreal radius);

// A round badge of the given colour with a letter, standing in for a
// service's logo.
QImage badgeImage(const QColor& colour, const QString& letter, int side);

// The thin line between the fields of a login form.
QFrame* loginHairline(QWidget* parent, const char* name);

// Shows an image scaled to cover the whole widget, cropped about its centre.
class CoverImageView : public QWidget {
  Q_OBJECT

 public:
  explicit CoverImageView(QWidget* parent = nullptr);
  QImage image() const { return image_; }
  void setImage(const QImage& image);

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QImage image_;
};
