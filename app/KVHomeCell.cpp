#include "app/KVHomeCell.h"

#include <QApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPropertyAnimation>
#include <QScrollArea>
#include <QTimer>
#include <QToolButton>

#include "platform/qt/ProgressHUD.h"

namespace {

constexpr int kImageSide = 40;
constexpr int kMargin = 15;
constexpr int kAccessorySide = 28;

// The two accessory marks, drawn so they need no artwork: an "i" in a ring
// (opens the row's settings) and a chevron (the row acts when clicked).
QIcon accessoryIcon(KVHomeCell::Accessory kind) {
  const qreal ratio = 2.0;
  QPixmap pixmap(QSize(kAccessorySide, kAccessorySide) * ratio);
  pixmap.setDevicePixelRatio(ratio);
  pixmap.fill(Qt::transparent);
  QPainter p(&pixmap);
  p.setRenderHint(QPainter::Antialiasing);
  const QRectF box(0, 0, kAccessorySide, kAccessorySide);
  if (kind == KVHomeCell::Accessory::DetailDisclosure) {
    const QColor tint(36, 159, 255);
    p.setPen(QPen(tint, 1.5));
    p.drawEllipse(box.center(), 10, 10);
    QFont font;
    font.setPixelSize(14);
    font.setBold(true);
    font.setFamily("serif");
    p.setFont(font);
    p.drawText(box, Qt::AlignCenter, "i");
  } else {
    p.setPen(QPen(QColor(199, 199, 204), 2.2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    const QPointF c = box.center();
    p.drawPolyline(
        QPolygonF({QPointF(c.x() - 2.5, c.y() - 6), QPointF(c.x() + 3.5, c.y()), QPointF(c.x() - 2.5, c.y() + 6)}));
  }
  return QIcon(pixmap);
}

}  // namespace

KVHomeCell::KVHomeCell(QWidget* parent) : QWidget(parent), accessoryButton_(new QToolButton(this)) {
  setFocusPolicy(Qt::StrongFocus);
  setAttribute(Qt::WA_OpaquePaintEvent, false);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  setMinimumHeight(64);
  accessoryButton_->setAutoRaise(true);
  accessoryButton_->setIconSize({kAccessorySide, kAccessorySide});
  accessoryButton_->setFixedSize(kAccessorySide + 8, kAccessorySide + 8);
  accessoryButton_->setCursor(Qt::PointingHandCursor);
  // The (i) button takes Tab: a ring in the accent colour shows it has the keyboard.
  accessoryButton_->setStyleSheet(
      "QToolButton { border: none; background: transparent; }"
      "QToolButton:focus { border: 2px solid rgb(36, 159, 255); border-radius: 6px; }");
  connect(accessoryButton_, &QToolButton::clicked, this, [this] {
    if (accessory_ == Accessory::DetailDisclosure) emit accessoryClicked();
  });
  // Return opens the settings as it chooses a row (Space does too).
  accessoryButton_->installEventFilter(this);
  setAccessory(Accessory::DetailDisclosure);
}

void KVHomeCell::setImage(const QPixmap& image, const QString& name) {
  image_ = image;
  imageName_ = name;
  update();
}

void KVHomeCell::setImageAlpha(qreal alpha) {
  imageAlpha_ = alpha;
  update();
}

void KVHomeCell::setTitle(const QString& title) {
  title_ = title;
  setAccessibleName(title);
  update();
}

void KVHomeCell::setTitleColor(const QColor& color) {
  titleColor_ = color;
  update();
}

void KVHomeCell::setDetail(const QString& detail) {
  if (detail_ == detail) return;
  detail_ = detail;
  update();
}

void KVHomeCell::setAccessory(Accessory accessory) {
  accessory_ = accessory;
  accessoryButton_->setIcon(accessoryIcon(accessory));
  // The chevron is only a sign: clicks on it belong to the row.
  accessoryButton_->setAttribute(Qt::WA_TransparentForMouseEvents, accessory == Accessory::DisclosureIndicator);
  accessoryButton_->setFocusPolicy(accessory == Accessory::DetailDisclosure ? Qt::TabFocus : Qt::NoFocus);
}

void KVHomeCell::setSelectable(bool selectable) {
  selectable_ = selectable;
  if (!selectable) setHighlighted(false);
  setCursor(selectable ? Qt::PointingHandCursor : Qt::ArrowCursor);
}

QRect KVHomeCell::imageRect() const { return QRect(kMargin, (height() - kImageSide) / 2, kImageSide, kImageSide); }

void KVHomeCell::setScale(qreal scale) {
  scale_ = scale;
  update();
}

void KVHomeCell::animateTo(qreal scale, std::function<void()> then) {
  if (animation_) animation_->stop();
  auto* animation = new QPropertyAnimation(this, "scale", this);
  animation->setDuration(200);
  animation->setStartValue(scale_);
  animation->setEndValue(scale);
  if (then) connect(animation, &QPropertyAnimation::finished, this, std::move(then));
  animation_ = animation;
  animation->start(QAbstractAnimation::DeleteWhenStopped);
}

void KVHomeCell::setHighlighted(bool highlighted) {
  if (highlighted_ == highlighted) return;
  highlighted_ = highlighted;
  update();
  if (highlighted) {
    animateTo(0.9, nullptr);
  } else {
    raise();
    animateTo(1.1, [this] { animateTo(1.0, nullptr); });
  }
}

void KVHomeCell::mousePressEvent(QMouseEvent* event) {
  if (event->button() == Qt::LeftButton && selectable_) setHighlighted(true);
  event->accept();
}

void KVHomeCell::mouseReleaseEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton || !highlighted_) return;
  setHighlighted(false);
  if (selectable_ && rect().contains(event->position().toPoint())) emit clicked();
}

void KVHomeCell::keyPressEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_Space || event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
    if (selectable_) emit clicked();
    return;
  }
  // Up and Down move between the rows as in a list.
  if ((event->key() == Qt::Key_Up || event->key() == Qt::Key_Down) && event->modifiers() == Qt::NoModifier) {
    const bool down = event->key() == Qt::Key_Down;
    QWidget* w = this;
    for (int guard = 0; guard < 64; ++guard) {
      w = down ? w->nextInFocusChain() : w->previousInFocusChain();
      if (!w || w == this) break;
      auto* row = qobject_cast<KVHomeCell*>(w);
      if (row && row->parentWidget() == parentWidget() && row->isVisible()) {
        row->setFocus(down ? Qt::TabFocusReason : Qt::BacktabFocusReason);
        break;
      }
    }
    return;
  }
  QWidget::keyPressEvent(event);
}

bool KVHomeCell::eventFilter(QObject* watched, QEvent* event) {
  if (watched == accessoryButton_ && event->type() == QEvent::KeyPress) {
    const int key = static_cast<QKeyEvent*>(event)->key();
    if (key == Qt::Key_Return || key == Qt::Key_Enter) {
      accessoryButton_->click();
      return true;
    }
  }
  return QWidget::eventFilter(watched, event);
}

void KVHomeCell::focusInEvent(QFocusEvent* event) {
  QWidget::focusInEvent(event);
  update();
  // A small window may have scrolled the row away: bring it into view.
  for (QWidget* w = parentWidget(); w; w = w->parentWidget())
    if (auto* area = qobject_cast<QScrollArea*>(w)) {
      area->ensureWidgetVisible(this, 0, 8);
      break;
    }
}

void KVHomeCell::focusOutEvent(QFocusEvent* event) {
  QWidget::focusOutEvent(event);
  update();
  // An indicator laid over the screen holds the keyboard while it waits.
  // When it goes, the keyboard would move on to the tab bar: the row takes it
  // back, so the Return that started a recording also stops it.
  auto* hud = qobject_cast<kv::qt::ProgressHUD*>(QApplication::focusWidget());
  if (hud && hud->parentWidget() && hud->parentWidget()->isAncestorOf(this))
    connect(hud, &QObject::destroyed, this, [this] { QTimer::singleShot(0, this, &KVHomeCell::takeBackFocus); });
}

void KVHomeCell::takeBackFocus() {
  // The indicator let no key through: wherever the keyboard is now, the
  // indicator's going put it there. With another window in front (an alert)
  // this only marks the row for when this window is active again.
  if (isVisible() && !hasFocus()) setFocus(Qt::OtherFocusReason);
}

void KVHomeCell::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  accessoryButton_->move(width() - accessoryButton_->width() - 8, (height() - accessoryButton_->height()) / 2);
}

void KVHomeCell::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setRenderHint(QPainter::SmoothPixmapTransform);
  p.fillRect(rect(), highlighted_ ? QColor(217, 217, 217) : Qt::white);
  if (hasFocus()) {
    // The keyboard's place: a clear ring inside the row, in the accent colour.
    p.setPen(QPen(QColor(36, 159, 255), 2));
    p.setBrush(Qt::NoBrush);
    p.drawRoundedRect(QRectF(rect()).adjusted(2, 2, -2, -2), 4, 4);
  }
  // The press animation scales the content about the centre.
  p.translate(width() / 2.0, height() / 2.0);
  p.scale(scale_, scale_);
  p.translate(-width() / 2.0, -height() / 2.0);

  const QRect imageBox = imageRect();
  if (!image_.isNull()) {
    p.setOpacity(imageAlpha_);
    p.drawPixmap(imageBox, image_);
    p.setOpacity(1.0);
  }
  const int textLeft = imageBox.right() + 1 + kMargin;
  const int textRight = width() - accessoryButton_->width() - 12;
  QFont titleFont = font();
  titleFont.setPixelSize(17);
  QFont detailFont = font();
  detailFont.setPixelSize(13);
  const QFontMetrics tm(titleFont), dm(detailFont);
  const bool hasDetail = !detail_.trimmed().isEmpty();
  const int block = tm.height() + (hasDetail ? 2 + dm.height() : 0);
  int y = (height() - block) / 2;
  p.setFont(titleFont);
  p.setPen(titleColor_);
  p.drawText(QRect(textLeft, y, textRight - textLeft, tm.height()), Qt::AlignLeft | Qt::AlignVCenter,
             tm.elidedText(title_, Qt::ElideRight, textRight - textLeft));
  if (hasDetail) {
    y += tm.height() + 2;
    p.setFont(detailFont);
    p.setPen(QColor(136, 136, 136));
    p.drawText(QRect(textLeft, y, textRight - textLeft, dm.height()), Qt::AlignLeft | Qt::AlignVCenter, detail_);
  }
}
