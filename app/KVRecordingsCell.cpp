/*
 * Paints each gallery row and runs the press animation. paint scales the row about its centre
 * while it is the animated one. It then fills the focus or hover background and draws the model's
 * thumbnail fitted into a fixed box, the title, the time text, the size text, and finally an
 * unscaled separator. press and release drive one QVariantAnimation at a time through animateTo.
 * Each animation value updates scale_ and repaints only the animated row.
 */
#include "app/KVRecordingsCell.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QPainter>
#include <QVariantAnimation>

#include "app/KVRecordingsModel.h"

namespace {

constexpr int kMargin = 12;
constexpr int kGap = 14;
const QColor kTitleColor(77, 77, 77);
const QColor kDetailColor(142, 142, 142);
const QColor kSeparatorColor(228, 230, 233);
const QColor kHoverColor(244, 247, 250);
const QColor kFocusColor(232, 241, 252);

QFont titleFont(const QFont& base) {
  QFont f(base);
  f.setPixelSize(15);
  f.setBold(true);
  return f;
}

QFont detailFont(const QFont& base) {
  QFont f(base);
  f.setPixelSize(13);
  f.setBold(false);
  return f;
}

}  // namespace

KVRecordingsCell::KVRecordingsCell(QAbstractItemView* view) : QStyledItemDelegate(view), view_(view) {}

KVRecordingsCell::~KVRecordingsCell() {
  if (animation_) animation_->stop();
}

QSize KVRecordingsCell::sizeHint(const QStyleOptionViewItem& option, const QModelIndex&) const {
  // Rows take the viewport's width so each one spans the list. qMax keeps the width at least 1
  // while the viewport has no size yet.
  int width = view_ ? view_->viewport()->width() : option.rect.width();
  return QSize(qMax(width, 1), kRowHeight);
}

void KVRecordingsCell::paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const {
  painter->save();
  painter->setRenderHint(QPainter::Antialiasing);
  painter->setRenderHint(QPainter::SmoothPixmapTransform);
  QRect rect = option.rect;
  painter->fillRect(rect, Qt::white);

  // Only the animated row is scaled, and not at scale 1. Translating to the centre, scaling and
  // translating back scales about the row's centre. The white fill above stays unscaled and covers
  // the whole row; everything drawn after it shrinks or grows.
  if (index == animated_ && !qFuzzyCompare(scale_, 1.0)) {
    QPointF c = QRectF(rect).center();
    painter->translate(c);
    painter->scale(scale_, scale_);
    painter->translate(-c);
  }

  const bool hovered = option.state & QStyle::State_MouseOver;
  // The focus mark only for keyboard use: a click or a fresh window shows none.
  const bool focused = (option.state & QStyle::State_HasFocus) && (option.state & QStyle::State_KeyboardFocusChange) &&
                       view_ && view_->hasFocus();
  if (focused) painter->fillRect(rect, kFocusColor);
  else if (hovered) painter->fillRect(rect, kHoverColor);

  // Thumbnail (or placeholder), fitted and centred in its box; the model
  // keeps each one ready at this size.
  const QSize box = KVRecordingsModel::thumbnailSize();
  QRect thumbRect(rect.left() + kMargin, rect.top() + (rect.height() - box.height()) / 2, box.width(), box.height());
  const QPixmap pixmap = index.data(Qt::DecorationRole).value<QPixmap>();
  if (!pixmap.isNull()) {
    // Dividing by devicePixelRatio gives the logical size. A 240×135 pixmap at ratio 2 counts as
    // 120×68 (67.5 rounds up), then scales to fit the box with its aspect kept.
    QSize shown = (QSizeF(pixmap.size()) / pixmap.devicePixelRatio()).toSize();
    shown.scale(box, Qt::KeepAspectRatio);
    QRect target(QPoint(0, 0), shown);
    target.moveCenter(thumbRect.center());
    painter->drawPixmap(target, pixmap);
  }

  // Texts: title above, duration below it, size at the right.
  const int textLeft = thumbRect.right() + 1 + kGap;
  const int textRight = rect.right() - kMargin;
  const QFont tFont = titleFont(option.font);
  const QFont dFont = detailFont(option.font);
  const QFontMetrics tm(tFont), dm(dFont);
  // The title, a 6-pixel gap and the detail line form one block, centred vertically in the row.
  const int blockHeight = tm.height() + 6 + dm.height();
  const int top = rect.top() + (rect.height() - blockHeight) / 2;

  const QString size = index.data(KVRecordingsModel::SizeTextRole).toString();
  // The size's width plus a gap is kept off the detail line, so the duration elides before it
  // reaches the size.
  const int sizeWidth = size.isEmpty() ? 0 : dm.horizontalAdvance(size) + kGap;
  QRect titleRect(textLeft, top, qMax(textRight - textLeft, 0), tm.height());
  QRect detailRect(textLeft, top + tm.height() + 6, qMax(textRight - textLeft - sizeWidth, 0), dm.height());

  painter->setFont(tFont);
  painter->setPen(kTitleColor);
  painter->drawText(titleRect, Qt::AlignLeft | Qt::AlignVCenter,
                    tm.elidedText(index.data(Qt::DisplayRole).toString(), Qt::ElideMiddle, titleRect.width()));
  painter->setFont(dFont);
  painter->setPen(kDetailColor);
  painter->drawText(detailRect, Qt::AlignLeft | Qt::AlignVCenter,
                    dm.elidedText(index.data(KVRecordingsModel::TimeTextRole).toString(), Qt::ElideRight,
                                  detailRect.width()));
  if (!size.isEmpty()) {
    // Ends at textRight and is exactly as wide as the size text, so the text sits right-aligned at
    // the margin.
    QRect sizeRect(textRight - sizeWidth + kGap, detailRect.top(), sizeWidth - kGap, dm.height());
    painter->drawText(sizeRect, Qt::AlignRight | Qt::AlignVCenter, size);
  }
  // Restoring here drops the row's scale, so the separator is drawn at full size while the row
  // shrinks.
  painter->restore();

  // The hairline spans the text column, as list separators do.
  painter->save();
  painter->setPen(QPen(kSeparatorColor, 1));
  painter->drawLine(QPoint(textLeft, rect.bottom()), QPoint(rect.right(), rect.bottom()));
  painter->restore();
}

void KVRecordingsCell::press(const QModelIndex& index) {
  if (!index.isValid()) return;
  // Moving to another row puts the old row back to full size and repaints it, so it never stays
  // shrunk.
  if (animated_ != index) {
    if (animation_) animation_->stop();
    scale_ = 1.0;
    repaintAnimatedRow();
  }
  animated_ = index;
  animateTo(0.9);
}

void KVRecordingsCell::release() {
  if (!animated_.isValid()) return;
  // The step to 1.0 runs from a finished signal 0.2 s later; the guard skips it if the delegate is
  // gone by then.
  QPointer<KVRecordingsCell> self(this);
  animateTo(1.1, [self] {
    if (self) self->animateTo(1.0);
  });
}

void KVRecordingsCell::animateTo(qreal scale, std::function<void()> then) {
  // Only one animation runs at a time. Each new one starts from the current scale_, so an
  // interrupted step continues from where it stopped instead of jumping.
  if (animation_) {
    animation_->stop();
    animation_->deleteLater();
  }
  auto* animation = new QVariantAnimation(this);
  animation_ = animation;
  animation->setStartValue(scale_);
  animation->setEndValue(scale);
  animation->setDuration(200);
  animation->setEasingCurve(QEasingCurve::OutCubic);
  connect(animation, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
    scale_ = v.toReal();
    repaintAnimatedRow();
  });
  // The finished animation deletes itself, which clears the animation_ QPointer. then runs after
  // that, which is how release chains 1.1 into 1.0.
  connect(animation, &QVariantAnimation::finished, this, [this, animation, then = std::move(then)] {
    animation->deleteLater();
    if (then) then();
  });
  animation->start();
}

void KVRecordingsCell::repaintAnimatedRow() {
  // Repaints only the animated row's rectangle rather than the whole viewport.
  if (view_ && animated_.isValid()) view_->viewport()->update(view_->visualRect(animated_));
}
