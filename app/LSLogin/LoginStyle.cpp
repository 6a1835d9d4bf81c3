/*
 * Builds the shared look of the login screens: a style sheet keyed on object names and dynamic
 * properties, a background picture (a packaged resource or a drawn gradient), its blurred version,
 * letter badges and hairline separators. blurredLoginBackground chooses between blurring the
 * full-size picture and drawing the gradient small. blurredImage shrinks large blurs before a
 * QGraphicsScene blur effect does the work. CoverImageView paints whatever image it is given with
 * cover scaling and lets mouse events pass through.
 */
#include "app/LSLogin/LoginStyle.h"

#include <algorithm>
#include <cmath>

#include <QFile>
#include <QFrame>
#include <QGraphicsBlurEffect>
#include <QGraphicsPixmapItem>
#include <QGraphicsScene>
#include <QLinearGradient>
#include <QPainter>
#include <QRadialGradient>

// Selectors match object names such as signInCard or inputCarrier, or boolean dynamic properties
// such as primary="true" that the screens set on each widget right after creating it.
QString loginStyleSheet() {
  return QStringLiteral(R"(
QWidget#signInCard, QWidget#signUpCarrier { background: #ffffff; }
QWidget#signInCard { border-radius: 10px; }
QScrollArea#signInScroll, QWidget#signInContent { background: transparent; }
QLabel#loginTitle { font-size: 22px; font-weight: 600; color: #22292c; }
QLabel#loginSubtitle, QLabel#avatarHint, QLabel#orLabel { font-size: 13px; color: #7a848c; }
QFrame#inputCarrier { background: #ffffff; border: 1px solid #d5dade; border-radius: 3px; }
QFrame#inputCarrier QLineEdit { border: none; padding: 10px 12px; font-size: 15px; background: transparent; color: #22292c; }
QFrame#inputCarrier QLineEdit:focus { background: rgba(36, 159, 255, 22); }
QFrame[hairline="true"] { background: #d5dade; border: none; }
QPushButton[primary="true"] { background: rgb(254, 113, 103); color: #ffffff; border: 2px solid transparent;
                              border-radius: 3px; padding: 8px; font-size: 15px; font-weight: 600; }
QPushButton[primary="true"]:hover { background: rgb(240, 98, 88); }
QPushButton[primary="true"]:pressed { background: rgb(220, 86, 77); }
QPushButton[primary="true"]:focus { outline: none; border-color: rgb(34, 41, 44); }
QPushButton[outlined="true"] { background: transparent; border-radius: 3px; padding: 9px; font-size: 15px; }
QPushButton[link="true"] { border: 2px solid transparent; border-radius: 3px; background: transparent;
                           color: rgb(36, 159, 255); font-size: 14px; padding: 2px 4px; }
QPushButton[link="true"]:hover { text-decoration: underline; }
QPushButton[link="true"]:focus { outline: none; border-color: rgb(36, 159, 255); }
QFrame#facebookBtnCarrier { background: rgb(59, 89, 152); border-radius: 3px; }
QPushButton#facebookLoginBtn { background: transparent; color: #ffffff; border: 2px solid transparent; border-radius: 3px;
                               padding: 8px; font-size: 15px; font-weight: 600; }
QPushButton#facebookLoginBtn:focus { outline: none; border-color: #ffffff; }
LoginButton { background: #f3f5f7; border: 1px solid #d5dade; }
LoginButton QLabel { font-size: 14px; color: #22292c; background: transparent; }
QLabel#footerLbl { font-size: 12px; color: rgba(255, 255, 255, 210); }
)");
}

QImage blurredImage(const QImage& image, qreal radius) {
  if (image.isNull()) return image;
  // A wide blur keeps no detail finer than a fifth of its radius: blurred at
  // that fraction of the size and scaled back it looks the same (a few levels
  // off at most) and takes a few milliseconds instead of tens before the
  // sign-in screen can show.
  const int factor = std::min(int(radius / 5), std::min(image.width(), image.height()) / 16);
  // Example: radius 20 on a 480x720 image gives min(4, 30) = 4, so the blur runs on 120x180 at
  // radius 5; radius 8 gives factor 1 and the direct path. The size term keeps small images from
  // shrinking to a few pixels.
  if (factor > 1) {
    const QImage small = image.scaled(image.size() / factor, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    // The recursive call gets radius/factor, which keeps its own factor at 1 or less, so the
    // recursion goes one level deep and takes the padded path.
    return blurredImage(small, radius / factor)
        .scaled(image.size(), Qt::IgnoreAspectRatio, Qt::SmoothTransformation)
        .convertToFormat(QImage::Format_ARGB32_Premultiplied);
  }
  // Blurred on a larger canvas whose border repeats the picture's edges, then
  // cut back, so the edges do not fade into transparency.
  const int pad = int(std::ceil(radius * 2));
  QImage padded(image.width() + 2 * pad, image.height() + 2 * pad, QImage::Format_ARGB32_Premultiplied);
  {
    QPainter p(&padded);
    // The whole picture is first stretched over the padded canvas so the margin carries colours
    // near each edge, then drawn 1:1 in the middle over that stretched copy.
    p.drawImage(QRect(QPoint(0, 0), padded.size()), image);
    p.drawImage(QPoint(pad, pad), image);
  }
  // The scene owns the item and the item owns the effect, so both are freed when the scene goes
  // out of scope.
  QGraphicsScene scene;
  auto* item = new QGraphicsPixmapItem(QPixmap::fromImage(padded));
  auto* blur = new QGraphicsBlurEffect;
  blur->setBlurRadius(radius);
  blur->setBlurHints(QGraphicsBlurEffect::QualityHint);
  item->setGraphicsEffect(blur);
  scene.addItem(item);
  QImage out(padded.size(), QImage::Format_ARGB32_Premultiplied);
  out.fill(Qt::transparent);
  QPainter painter(&out);
  scene.render(&painter, QRectF(), QRectF(0, 0, padded.width(), padded.height()));
  painter.end();
  return out.copy(pad, pad, image.width(), image.height());
}

QImage loginBackgroundImage(QSize size) {
  // PNG before JPEG; a resource that exists but does not decode falls through to the next one and
  // then to the gradient. A packaged image comes back at its own size, whatever size asks for.
  for (const char* name : {":/images/login_bg.png", ":/images/login_bg.jpg"}) {
    if (QFile::exists(name)) {
      QImage img(name);
      if (!img.isNull()) return img;
    }
  }
  QImage img(size, QImage::Format_ARGB32_Premultiplied);
  QPainter p(&img);
  QLinearGradient base(0, 0, size.width(), size.height());
  base.setColorAt(0, QColor(34, 41, 44));
  base.setColorAt(1, QColor(58, 72, 84));
  p.fillRect(img.rect(), base);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(Qt::NoPen);
  auto glow = [&](QPointF at, double r, QColor c) {
    QRadialGradient g(at, r);
    g.setColorAt(0, c);
    c.setAlpha(0);
    g.setColorAt(1, c);
    p.setBrush(g);
    p.drawEllipse(at, r, r);
  };
  // Centres and radii are fractions of size, so a canvas drawn at size/4 has the same layout as at
  // full size, which blurredLoginBackground relies on.
  glow({size.width() * 0.2, size.height() * 0.25}, size.width() * 0.45, QColor(254, 113, 103, 120));
  glow({size.width() * 0.85, size.height() * 0.8}, size.width() * 0.5, QColor(36, 159, 255, 110));
  return img;
}

QImage blurredLoginBackground(QSize size, qreal radius) {
  const bool packaged = QFile::exists(":/images/login_bg.png") || QFile::exists(":/images/login_bg.jpg");
  const int factor = std::min(int(radius / 5), std::min(size.width(), size.height()) / 16);
  // Example: the gradient at 480x720, radius 20, is drawn at 120x180, blurred at radius 5 and
  // scaled up. A packaged picture goes in whole and blurredImage shrinks it itself.
  if (packaged || factor <= 1) return blurredImage(loginBackgroundImage(size), radius);
  // The drawn gradient has no detail the blur would keep: drawn and blurred
  // at a fraction of the size, then scaled up, it looks the same.
  return blurredImage(loginBackgroundImage(size / factor), radius / factor)
      .scaled(size, Qt::IgnoreAspectRatio, Qt::SmoothTransformation)
      .convertToFormat(QImage::Format_ARGB32_Premultiplied);
}

QImage badgeImage(const QColor& colour, const QString& letter, int side) {
  QImage img(side, side, QImage::Format_ARGB32_Premultiplied);
  img.fill(Qt::transparent);
  QPainter p(&img);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(Qt::NoPen);
  p.setBrush(colour);
  p.drawEllipse(QRectF(0, 0, side, side));
  QFont f;
  f.setPixelSize(int(side * 0.55));
  f.setBold(true);
  p.setFont(f);
  p.setPen(Qt::white);
  p.drawText(QRectF(0, 0, side, side), Qt::AlignCenter, letter);
  return img;
}

CoverImageView::CoverImageView(QWidget* parent) : QWidget(parent) { setAttribute(Qt::WA_TransparentForMouseEvents); }

void CoverImageView::setImage(const QImage& image) {
  image_ = image;
  update();
}

void CoverImageView::paintEvent(QPaintEvent*) {
  QPainter p(this);
  if (image_.isNull()) {
    p.fillRect(rect(), QColor(34, 41, 44));
    return;
  }
  p.setRenderHint(QPainter::SmoothPixmapTransform);
  // s is the larger ratio, so the image fills both sides. Example: 480x720 in a 960x540 widget
  // gives s = max(2, 0.75) = 2, shown = 480x270, taken from y = 225.
  const double s = std::max(double(width()) / image_.width(), double(height()) / image_.height());
  const QSizeF shown(width() / s, height() / s);
  const QRectF source(QPointF((image_.width() - shown.width()) / 2, (image_.height() - shown.height()) / 2), shown);
  p.drawImage(QRectF(rect()), image_, source);
}

QFrame* loginHairline(QWidget* parent, const char* name) {
  auto* line = new QFrame(parent);
  line->setObjectName(name);
  line->setProperty("hairline", true);
  line->setFixedHeight(1);
  return line;
}
