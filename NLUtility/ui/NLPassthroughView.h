// Views that take input only where one of their visible, interactive
// children is; everywhere else clicks fall through to what lies behind
// them. Qt has no per-point hit test for widgets, so each keeps its input
// mask equal to the region its qualifying children cover, updated as
// children come, go, move, show, hide or change state.
#pragma once

#include <functional>

#include <QPoint>
#include <QTableView>
#include <QWidget>

// Whether a child counts: shown, enabled, not transparent for the mouse and
// not faded out by an opacity effect.
bool NLPassthroughTakesInput(const QWidget* child);

// The rule shared by the views below. Installed on a widget, it watches its
// children and keeps the widget's mask (or its mouse transparency, when no
// child qualifies) up to date.
class NLPassthroughMask : public QObject {
  Q_OBJECT

 public:
  using Skip = std::function<bool(const QWidget* child)>;
  NLPassthroughMask(QWidget* host, Skip skip = {});
  // pointInside: some qualifying child, in child order, contains the point.
  bool pointInside(const QPoint& point) const;
  void refresh();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void watch(QObject* child);
  QWidget* host_;
  Skip skip_;
  bool pending_ = false;
};

class NLPassthroughView : public QWidget {
  Q_OBJECT

 public:
  explicit NLPassthroughView(QWidget* parent = nullptr);
  bool pointInside(const QPoint& point) const { return mask_->pointInside(point); }

 private:
  NLPassthroughMask* mask_;
};

// A header bar with the same rule.
class NLPassthroughNavigationBar : public QWidget {
  Q_OBJECT

 public:
  explicit NLPassthroughNavigationBar(QWidget* parent = nullptr);
  bool pointInside(const QPoint& point) const { return mask_->pointInside(point); }

 private:
  NLPassthroughMask* mask_;
};

// A table with the same rule, not counting its rows' viewport (the table's
// wrapper): only its headers, scroll bars and other children take input.
class NLPassthroughTableView : public QTableView {
  Q_OBJECT

 public:
  explicit NLPassthroughTableView(QWidget* parent = nullptr);
  bool pointInside(const QPoint& point) const { return mask_->pointInside(point); }

 private:
  NLPassthroughMask* mask_;
};

// Takes nothing itself: a point goes to its children, front-most first.
// With clipsToBounds set, or hidden, or faded out, it takes nothing at all.
class NLClipTouchView : public QWidget {
  Q_OBJECT

 public:
  explicit NLClipTouchView(QWidget* parent = nullptr);
  void setClipsToBounds(bool clips);
  bool clipsToBounds() const { return clips_; }
  // The child (deepest widget) that takes the point, or null; never this view.
  QWidget* hitTest(const QPoint& point) const;

 private:
  void apply();
  NLPassthroughMask* mask_;
  bool clips_ = false;
};
