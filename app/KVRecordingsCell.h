// How one row of the recordings gallery looks: the thumbnail on the left,
// the title in bold above the duration, the size on the right, a hairline
// below. Every row is as wide as the list and 74 pixels high. A pressed row
// shrinks a little and springs back when released.
#pragma once

#include <functional>

#include <QPersistentModelIndex>
#include <QPointer>
#include <QStyledItemDelegate>

class QAbstractItemView;
class QVariantAnimation;

class KVRecordingsCell : public QStyledItemDelegate {
  Q_OBJECT
 public:
  static constexpr int kRowHeight = 74;

  explicit KVRecordingsCell(QAbstractItemView* view);
  ~KVRecordingsCell() override;

  void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
  QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;

  // The press animation: scale 0.9 while pressed; on release 1.1, then back
  // to 1, 0.2 s each step.
  void press(const QModelIndex& index);
  void release();

 private:
  void animateTo(qreal scale, std::function<void()> then = {});
  void repaintAnimatedRow();

  QPointer<QAbstractItemView> view_;
  QPersistentModelIndex animated_;
  qreal scale_ = 1.0;
  QPointer<QVariantAnimation> animation_;
};
