/*
 * A clickable row whose background comes from the style or palette, holding an optional logo and a
 * plain-text title as child labels between two stretches, so the pair sits centred. A rounded mask
 * clips the row and its children. Press, hover and focus only change the painting. clicked is
 * emitted on a left release inside after a press, or on Return, Enter or Space. make assembles a
 * row with a lettered badge and a title.
 */
#include "app/LSLogin/LoginButton.h"

#include <QAccessible>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QStyleOption>

#include "app/LSLogin/LoginStyle.h"

LoginButton::LoginButton(QWidget* parent) : QWidget(parent), layout_(new QHBoxLayout(this)) {
  layout_->setContentsMargins(12, 6, 12, 6);
  layout_->setSpacing(10);
  // The two stretches stay first and last: the logo goes in at index 1 and the title just before
  // the trailing stretch. Either order of setting them gives logo, then title.
  layout_->addStretch();
  layout_->addStretch();
  setFocusPolicy(Qt::StrongFocus);
  setCursor(Qt::PointingHandCursor);
  setAttribute(Qt::WA_StyledBackground);
  setAutoFillBackground(true);
}

void LoginButton::setLogoImgView(QLabel* view) {
  if (logoImgView_ == view) return;
  // A replaced label is deleted only after the current event, so code still using it there is
  // unaffected.
  if (logoImgView_) logoImgView_->deleteLater();
  logoImgView_ = view;
  if (view) {
    view->setParent(this);
    // Mouse events pass through the child labels to the button, so presses on them count.
    view->setAttribute(Qt::WA_TransparentForMouseEvents);
    layout_->insertWidget(1, view);
    view->show();
  }
}

void LoginButton::setTitleLabel(QLabel* label) {
  if (titleLabel_ == label) return;
  if (titleLabel_) titleLabel_->deleteLater();
  titleLabel_ = label;
  if (label) {
    label->setParent(this);
    label->setTextFormat(Qt::PlainText);
    label->setAttribute(Qt::WA_TransparentForMouseEvents);
    layout_->insertWidget(layout_->count() - 1, label);
    label->show();
    // The accessible name takes the text as it is now; a later change to the label's text is not
    // followed.
    setAccessibleName(label->text());
  }
}

void LoginButton::updateClip() {
  // A mask clips the children too, so the logo and title never paint over
  // the rounded corners.
  QPainterPath path;
  path.addRoundedRect(QRectF(rect()), kCornerRadius, kCornerRadius);
  // The rounded path becomes an integer polygon, so the corners are clipped to whole pixels.
  setMask(QRegion(path.toFillPolygon().toPolygon()));
}

void LoginButton::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  updateClip();
}

void LoginButton::paintEvent(QPaintEvent*) {
  // Only the background (style sheet or palette): the logo and the title
  // are children.
  QStyleOption option;
  option.initFrom(this);
  QPainter painter(this);
  style()->drawPrimitive(QStyle::PE_Widget, &option, &painter, this);
  // A dark overlay over the background: alpha 40 while pressed, 16 while only hovered.
  if (pressed_ || hovered_) painter.fillRect(rect(), QColor(0, 0, 0, pressed_ ? 40 : 16));
  if (hasFocus()) {
    painter.setPen(QPen(palette().color(QPalette::Highlight), 2));
    // Inset by one pixel so the 2 px pen stays inside the mask.
    painter.drawRoundedRect(QRectF(rect()).adjusted(1, 1, -1, -1), kCornerRadius, kCornerRadius);
  }
}

void LoginButton::mousePressEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton) return QWidget::mousePressEvent(event);
  pressed_ = true;
  update();
}

void LoginButton::mouseReleaseEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton) return QWidget::mouseReleaseEvent(event);
  const bool wasPressed = pressed_;
  pressed_ = false;
  update();
  // Clicks only when the press began on the button and the release lands inside it. leaveEvent
  // clears pressed_, so leaving and coming back before releasing gives no click.
  if (wasPressed && rect().contains(event->position().toPoint())) emit clicked();
}

void LoginButton::keyPressEvent(QKeyEvent* event) {
  switch (event->key()) {
    case Qt::Key_Return:
    case Qt::Key_Enter:
    case Qt::Key_Space:
      // Auto-repeats are ignored, so a held key clicks once. These keys are consumed either way
      // and do not reach the parent.
      if (!event->isAutoRepeat()) emit clicked();
      return;
    default: QWidget::keyPressEvent(event);
  }
}

void LoginButton::enterEvent(QEnterEvent* event) {
  hovered_ = true;
  update();
  QWidget::enterEvent(event);
}

void LoginButton::leaveEvent(QEvent* event) {
  hovered_ = false;
  pressed_ = false;
  update();
  QWidget::leaveEvent(event);
}

LoginButton* LoginButton::make(QWidget* parent, const char* name, const QColor& colour, const QString& letter,
                               const QString& title) {
  auto* button = new LoginButton(parent);
  button->setObjectName(name);
  auto* logo = new QLabel;
  logo->setObjectName(QString(name) + "Logo");
  // The badge is 22 px.
  logo->setPixmap(QPixmap::fromImage(badgeImage(colour, letter, 22)));
  button->setLogoImgView(logo);
  auto* label = new QLabel(title);
  label->setObjectName(QString(name) + "Title");
  button->setTitleLabel(label);
  button->setMinimumHeight(40);
  return button;
}
