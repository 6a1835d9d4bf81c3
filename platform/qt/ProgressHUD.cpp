#include "platform/qt/ProgressHUD.h"

#include <QApplication>
#include <QFrame>
#include <QGraphicsOpacityEffect>
#include <QKeyEvent>
#include <QLabel>
#include <QPainter>
#include <QPropertyAnimation>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

namespace kv::qt {

namespace {

constexpr int kFadeMs = 250;

bool isInputEvent(QEvent::Type type) {
  switch (type) {
    case QEvent::KeyPress:
    case QEvent::KeyRelease:
    case QEvent::ShortcutOverride:
    case QEvent::Shortcut:
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonRelease:
    case QEvent::MouseButtonDblClick:
    case QEvent::Wheel:
    case QEvent::TouchBegin:
    case QEvent::TouchUpdate:
    case QEvent::TouchEnd:
    case QEvent::ContextMenu: return true;
    default: return false;
  }
}

// The dark rounded box, painted by hand: a style sheet here made the first
// overlay of a run set up the style-sheet machinery on the GUI thread at
// the moment a request starts.
class HUDBox : public QFrame {
 public:
  explicit HUDBox(QWidget* parent) : QFrame(parent) {}

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(24, 24, 24, 215));
    p.drawRoundedRect(QRectF(rect()), 10, 10);
  }
};

void whiteText(QLabel* label) {
  QPalette pal = label->palette();
  pal.setColor(QPalette::WindowText, Qt::white);
  label->setPalette(pal);
}

}  // namespace

ProgressSpinner::ProgressSpinner(QWidget* parent) : QWidget(parent), timer_(new QTimer(this)) {
  setObjectName("progressHUDSpinner");
  setFixedSize(sizeHint());
  timer_->setInterval(80);
  connect(timer_, &QTimer::timeout, this, [this] {
    step_ = (step_ + 1) % 12;
    update();
  });
}

void ProgressSpinner::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.translate(width() / 2.0, height() / 2.0);
  const qreal outer = std::min(width(), height()) / 2.0 - 1.5;
  const qreal inner = outer * 0.5;
  for (int i = 0; i < 12; ++i) {
    // The tick at the current step is brightest; the ones behind it fade.
    const int age = (step_ - i + 12) % 12;
    QColor c(255, 255, 255);
    c.setAlphaF(1.0 - age / 13.0);
    p.setPen(QPen(c, 3.0, Qt::SolidLine, Qt::RoundCap));
    p.save();
    p.rotate(i * 30.0);
    p.drawLine(QPointF(0, -inner), QPointF(0, -outer));
    p.restore();
  }
}

void ProgressSpinner::showEvent(QShowEvent*) { timer_->start(); }
void ProgressSpinner::hideEvent(QHideEvent*) { timer_->stop(); }

ProgressHUD::ProgressHUD(QWidget* view) : QWidget(view), view_(view) {
  Q_ASSERT(view);
  setObjectName("progressHUD");
  QWidget::hide();
  setGeometry(view->rect());
  setAttribute(Qt::WA_NoSystemBackground);
  setFocusPolicy(Qt::StrongFocus);

  box_ = new HUDBox(this);
  box_->setObjectName("progressHUDBox");
  boxLayout_ = new QVBoxLayout(box_);
  boxLayout_->setContentsMargins(22, 20, 22, 20);
  boxLayout_->setSpacing(10);

  spinner_ = new ProgressSpinner(box_);
  boxLayout_->addWidget(spinner_, 0, Qt::AlignHCenter);

  label_ = new QLabel(box_);
  label_->setObjectName("progressHUDLabel");
  label_->setTextFormat(Qt::PlainText);
  label_->setAlignment(Qt::AlignCenter);
  label_->setWordWrap(true);
  whiteText(label_);
  QFont lf = label_->font();
  lf.setPixelSize(16);
  lf.setBold(true);
  label_->setFont(lf);
  label_->hide();
  boxLayout_->addWidget(label_);

  details_ = new QLabel(box_);
  details_->setObjectName("progressHUDDetailsLabel");
  details_->setTextFormat(Qt::PlainText);
  details_->setAlignment(Qt::AlignCenter);
  details_->setWordWrap(true);
  whiteText(details_);
  QFont df = details_->font();
  df.setPixelSize(12);
  df.setBold(true);
  details_->setFont(df);
  details_->hide();
  boxLayout_->addWidget(details_);

  // Only the box fades: the overlay around it is see-through, and an effect
  // on the whole overlay would redraw the covered view on every frame.
  opacity_ = new QGraphicsOpacityEffect(box_);
  opacity_->setOpacity(1.0);
  box_->setGraphicsEffect(opacity_);
  fade_ = new QPropertyAnimation(opacity_, "opacity", this);

  delayTimer_ = new QTimer(this);
  delayTimer_->setSingleShot(true);
  connect(delayTimer_, &QTimer::timeout, this, [this] { hide(delayTimer_->property("animated").toBool()); });

  view->installEventFilter(this);
  box_->installEventFilter(this);
  applyMode();
}

ProgressHUD::~ProgressHUD() {
  if (filtering_) qApp->removeEventFilter(this);
}

ProgressHUD* ProgressHUD::showHUDAddedTo(QWidget* view, bool animated) {
  auto* hud = new ProgressHUD(view);
  hud->show(animated);
  return hud;
}

QList<ProgressHUD*> ProgressHUD::allHUDsForView(QWidget* view) {
  QList<ProgressHUD*> out;
  if (!view) return out;
  for (ProgressHUD* hud : view->findChildren<ProgressHUD*>(QString(), Qt::FindDirectChildrenOnly))
    if (!hud->isHiding()) out.append(hud);
  return out;
}

bool ProgressHUD::hideHUDForView(QWidget* view, bool animated) {
  const auto huds = allHUDsForView(view);
  if (huds.isEmpty()) return false;
  huds.last()->hide(animated);
  return true;
}

int ProgressHUD::hideAllHUDsForView(QWidget* view, bool animated) {
  const auto huds = allHUDsForView(view);
  for (ProgressHUD* hud : huds) hud->hide(animated);
  return static_cast<int>(huds.size());
}

void ProgressHUD::setMode(Mode mode) {
  mode_ = mode;
  applyMode();
}

void ProgressHUD::applyMode() {
  spinner_->setVisible(mode_ == Mode::Indeterminate);
  if (customView_) customView_->setVisible(mode_ == Mode::CustomView);
  // Toasts must not get in the way of the view under them.
  const bool blocking = mode_ == Mode::Indeterminate;
  setAttribute(Qt::WA_TransparentForMouseEvents, !blocking);
  setFocusPolicy(blocking ? Qt::StrongFocus : Qt::NoFocus);
  const bool filter = blocking && !hiding_ && isVisible();
  if (filter != filtering_) {
    if (filter) qApp->installEventFilter(this);
    else qApp->removeEventFilter(this);
    filtering_ = filter;
  }
  // Keys come to the overlay: from the covered view, and from anywhere in
  // its window while Escape can cancel it.
  QWidget* focus = QApplication::focusWidget();
  if (filter && view_ && !isInsideOverlay(focus) &&
      (view_->isAncestorOf(focus) || (isCancellable() && (!focus || focus->window() == window())))) {
    if (!focusBefore_) focusBefore_ = focus;
    setFocus(Qt::OtherFocusReason);
  }
  // Once it stops swallowing keys, they go back where they went before.
  if (!filter && hiding_ && hasFocus() && focusBefore_ && focusBefore_->isVisible() && focusBefore_->isEnabled())
    focusBefore_->setFocus(Qt::OtherFocusReason);
  layoutBox();
}

void ProgressHUD::layoutBox() {
  // Wrapped labels need their height for the chosen width, which
  // adjustSize() does not ask for.
  box_->ensurePolished();
  for (QWidget* w : box_->findChildren<QWidget*>()) w->ensurePolished();
  const int maxWidth = std::max(120, std::min(300, width() - 40));
  const QSize hint = boxLayout_->totalSizeHint();
  // As wide as the longest text on one line, up to the limit, then wrap.
  int natural = hint.width();
  const QMargins m = boxLayout_->contentsMargins();
  for (QLabel* l : {label_, details_})
    if (!l->isHidden())
      natural = std::max(natural, l->fontMetrics().horizontalAdvance(l->text()) + m.left() + m.right() + 2);
  const int w = std::clamp(natural, std::min(120, maxWidth), maxWidth);
  const int h = boxLayout_->hasHeightForWidth() ? boxLayout_->totalHeightForWidth(w) : hint.height();
  box_->setGeometry((width() - w) / 2, (height() - h) / 2, w, h);
}

void ProgressHUD::setLabelText(const QString& text) {
  label_->setText(text);
  label_->setVisible(!text.isEmpty());
  applyMode();
}

QString ProgressHUD::labelText() const { return label_->text(); }

void ProgressHUD::setDetailsLabelText(const QString& text) {
  details_->setText(text);
  details_->setVisible(!text.isEmpty());
  applyMode();
}

QString ProgressHUD::detailsLabelText() const { return details_->text(); }

void ProgressHUD::setCustomView(QWidget* view) {
  if (customView_ == view) return;
  delete customView_;
  customView_ = view;
  if (view) {
    view->setParent(box_);
    boxLayout_->insertWidget(1, view, 0, Qt::AlignHCenter);
  }
  applyMode();
}

void ProgressHUD::setCancelButton(const QString& title, std::function<void()> onCancel) {
  onCancel_ = std::move(onCancel);
  if (!cancel_) {
    cancel_ = new QPushButton(box_);
    cancel_->setObjectName("progressHUDCancel");
    // Rare (an overlay that can be cancelled), so a style sheet is fine here.
    cancel_->setStyleSheet(
        "QPushButton { color: white; background-color: rgba(255, 255, 255, 38);"
        "  border: 1px solid rgba(255, 255, 255, 90); border-radius: 6px; padding: 5px 18px; font-size: 13px; }"
        "QPushButton:hover { background-color: rgba(255, 255, 255, 64); }"
        "QPushButton:pressed { background-color: rgba(255, 255, 255, 100); }");
    cancel_->setCursor(Qt::PointingHandCursor);
    cancel_->setFocusPolicy(Qt::NoFocus);
    boxLayout_->addSpacing(4);
    boxLayout_->addWidget(cancel_, 0, Qt::AlignHCenter);
    cancel_->show();
    connect(cancel_, &QPushButton::clicked, this, [this] {
      if (hiding_) return;
      auto fn = std::move(onCancel_);
      onCancel_ = nullptr;
      cancel_->setEnabled(false);
      if (fn) fn();
    });
  }
  cancel_->setText(title);
  cancel_->setEnabled(true);
  applyMode();
}

bool ProgressHUD::isCancellable() const { return cancel_ && cancel_->isEnabled() && !hiding_; }

void ProgressHUD::setCompletionBlock(std::function<void()> completion) { completion_ = std::move(completion); }

void ProgressHUD::show(bool animated) {
  if (hiding_) return;
  if (view_) setGeometry(view_->rect());
  raise();
  QWidget::show();
  fade_->stop();
  if (animated) {
    fade_->setDuration(kFadeMs);
    fade_->setStartValue(opacity_->opacity() < 1.0 ? opacity_->opacity() : 0.0);
    fade_->setEndValue(1.0);
    fade_->start();
  } else {
    opacity_->setOpacity(1.0);
  }
  applyMode();
}

void ProgressHUD::hide(bool animated, std::chrono::milliseconds afterDelay) {
  if (hiding_) return;
  if (afterDelay.count() <= 0) {
    hide(animated);
    return;
  }
  delayTimer_->setProperty("animated", animated);
  delayTimer_->start(static_cast<int>(std::min<std::chrono::milliseconds::rep>(afterDelay.count(), INT32_MAX)));
}

void ProgressHUD::hide(bool animated) {
  if (hiding_) return;
  hiding_ = true;
  delayTimer_->stop();
  applyMode();  // stops swallowing input right away
  if (animated && isVisible()) {
    fade_->stop();
    fade_->setDuration(kFadeMs);
    fade_->setStartValue(opacity_->opacity());
    fade_->setEndValue(0.0);
    connect(fade_, &QPropertyAnimation::finished, this, &ProgressHUD::finishHide);
    fade_->start();
  } else {
    // Queued so a caller that hides from inside a callback of this overlay
    // does not see it vanish under its feet.
    QTimer::singleShot(0, this, &ProgressHUD::finishHide);
  }
}

void ProgressHUD::finishHide() {
  if (finished_) return;
  finished_ = true;
  QWidget::hide();
  auto completion = std::move(completion_);
  completion_ = nullptr;
  if (completion) completion();
  deleteLater();
}

bool ProgressHUD::blocksInput() const { return filtering_; }

bool ProgressHUD::isInsideOverlay(QObject* object) {
  // Any overlay, not only this one: two indicators over one view must not
  // block each other's buttons or fight over the focus.
  for (QObject* o = object; o; o = o->parent())
    if (qobject_cast<ProgressHUD*>(o)) return true;
  return false;
}

bool ProgressHUD::eventFilter(QObject* watched, QEvent* event) {
  if (watched == view_.data() && event->type() == QEvent::Resize) {
    setGeometry(view_->rect());
    return false;
  }
  // Texts, buttons or a custom view changed what the box needs.
  if (watched == box_ && event->type() == QEvent::LayoutRequest) {
    layoutBox();
    return false;
  }
  if (filtering_ && view_ && watched->isWidgetType()) {
    auto* w = static_cast<QWidget*>(watched);
    const bool covered = (w == view_ || view_->isAncestorOf(w)) && !isInsideOverlay(w);
    if (covered && isInputEvent(event->type())) return true;
    // A press gives focus before filters see it; take it back so keys
    // keep coming to the overlay.
    if (covered && event->type() == QEvent::FocusIn) setFocus(Qt::OtherFocusReason);
  }
  return false;
}

bool ProgressHUD::event(QEvent* event) {
  // Escape belongs to the Cancel button, before any shortcut of the window.
  if (event->type() == QEvent::ShortcutOverride && isCancellable() &&
      static_cast<QKeyEvent*>(event)->key() == Qt::Key_Escape) {
    event->accept();
    return true;
  }
  return QWidget::event(event);
}

void ProgressHUD::keyPressEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_Escape && isCancellable()) {
    cancel_->click();
    event->accept();
    return;
  }
  if (blocksInput()) {
    event->accept();
    return;
  }
  QWidget::keyPressEvent(event);
}

void ProgressHUD::keyReleaseEvent(QKeyEvent* event) {
  if (blocksInput()) {
    event->accept();
    return;
  }
  QWidget::keyReleaseEvent(event);
}

void ProgressHUD::mousePressEvent(QMouseEvent* event) { event->accept(); }
void ProgressHUD::mouseReleaseEvent(QMouseEvent* event) { event->accept(); }
void ProgressHUD::mouseDoubleClickEvent(QMouseEvent* event) { event->accept(); }
void ProgressHUD::wheelEvent(QWheelEvent* event) { event->accept(); }

void ProgressHUD::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  layoutBox();
}

void ProgressHUD::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  layoutBox();
}

bool ProgressHUD::focusNextPrevChild(bool next) {
  // Tab must not walk out of the overlay onto the covered controls.
  if (blocksInput()) return true;
  return QWidget::focusNextPrevChild(next);
}

}  // namespace kv::qt
