// One row of the home screen: an image, a title, a detail line and an
// accessory button on the right, with the press animation (shrinks while
// pressed, then springs past its size and back on release). Clicks and the
// keyboard (Space, Enter) select it unless it is disabled; Up and Down move
// the focus between rows, and the focused row shows a ring.
#pragma once

#include <QColor>
#include <QPixmap>
#include <QPointer>
#include <QWidget>

class QPropertyAnimation;
class QToolButton;

class KVHomeCell : public QWidget {
  Q_OBJECT
  Q_PROPERTY(qreal scale READ scale WRITE setScale)

 public:
  enum class Accessory { DetailDisclosure, DisclosureIndicator };

  explicit KVHomeCell(QWidget* parent = nullptr);

  void setImage(const QPixmap& image, const QString& name);
  QString imageName() const { return imageName_; }
  void setImageAlpha(qreal alpha);
  qreal imageAlpha() const { return imageAlpha_; }
  void setTitle(const QString& title);
  QString title() const { return title_; }
  void setTitleColor(const QColor& color);
  QColor titleColor() const { return titleColor_; }
  void setDetail(const QString& detail);
  QString detail() const { return detail_; }
  void setAccessory(Accessory accessory);
  Accessory accessory() const { return accessory_; }
  QToolButton* accessoryButton() const { return accessoryButton_; }
  // A row that cannot be highlighted cannot be selected either.
  void setSelectable(bool selectable);
  bool isSelectable() const { return selectable_; }

  // Where the image sits, in the cell's coordinates.
  QRect imageRect() const;

  bool isHighlighted() const { return highlighted_; }
  void setHighlighted(bool highlighted);
  qreal scale() const { return scale_; }
  void setScale(qreal scale);

  QSize sizeHint() const override { return {320, 64}; }

 signals:
  void clicked();
  void accessoryClicked();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  void paintEvent(QPaintEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void focusInEvent(QFocusEvent* event) override;
  void focusOutEvent(QFocusEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  void animateTo(qreal scale, std::function<void()> then);
  // Back from an indicator that held the keyboard (see focusOutEvent).
  void takeBackFocus();

  QPixmap image_;
  QString imageName_;
  qreal imageAlpha_ = 1.0;
  QString title_;
  QColor titleColor_{17, 17, 17};
  QString detail_;
  Accessory accessory_ = Accessory::DetailDisclosure;
  QToolButton* accessoryButton_;
  bool selectable_ = true;
  bool highlighted_ = false;
  qreal scale_ = 1.0;
  QPointer<QPropertyAnimation> animation_;
};
