// View, label and rectangle helpers for widgets. A widget's "own" width or
// height constraint is a fixed size in that dimension (minimum equal to
// maximum); a size that a layout decides is not the widget's own.
#pragma once

#include <optional>
#include <string>

#include <QString>
#include <QWidget>

#include "NLUtility/NLFrame.h"

class QLabel;

enum class NLLayoutAttribute { Width = 7, Height = 8 };

class NLViewHelper {
 public:
  // Sets the widget's own constraint of that attribute to value (rounded,
  // at least 1 so a hairline stays visible); false and nothing changed when
  // the widget has none.
  static bool updateConstraintValue(QWidget* view, double value, NLLayoutAttribute attribute);
  static bool updateConstraintWidthValue(QWidget* view, double value);
  static bool updateConstraintHeightValue(QWidget* view, double value);

  static NLRect frame(const QWidget* view);
  // Replaces the widget's geometry by f, rounded to whole pixels.
  static void setFrame(QWidget* view, const NLRect& f);

  static void frameResizeToSize(QWidget* view, NLSize size);
  static void frameResizeToWidthHeight(QWidget* view, double width, double height);
  static void frameResizeToWidth(QWidget* view, double width);
  static void frameResizeToHeight(QWidget* view, double height);
  static void frameResizeByDelta(QWidget* view, NLSize delta);
  static void frameResizeByWidthDeltaHeightDelta(QWidget* view, double widthDelta, double heightDelta);
  static void frameResizeByWidthDelta(QWidget* view, double widthDelta);
  static void frameResizeByHeightDelta(QWidget* view, double heightDelta);
  static void frameMoveToPosition(QWidget* view, NLPoint position);
  static void frameMoveToXY(QWidget* view, double x, double y);
  static void frameMoveToX(QWidget* view, double x);
  static void frameMoveToY(QWidget* view, double y);
  static void frameMoveByDelta(QWidget* view, NLPoint delta);
  static void frameMoveByXDeltaYDelta(QWidget* view, double xDelta, double yDelta);
  static void frameMoveByXDelta(QWidget* view, double xDelta);
  static void frameMoveByYDelta(QWidget* view, double yDelta);
  static void frameCenterInFrame(QWidget* view, const NLRect& outer);
  static void frameCenterHorizontallyInFrame(QWidget* view, const NLRect& outer);
  static void frameCenterVerticallyInFrame(QWidget* view, const NLRect& outer);
  static void frameFix(QWidget* view);
  // Centring in the parent's own area (its rectangle at 0, 0: the child's
  // coordinates are the parent's); nothing for a widget without a parent.
  static void frameCenterInParent(QWidget* view);
  static void frameCenterHorizontallyInParent(QWidget* view);
  static void frameCenterVerticallyInParent(QWidget* view);

  static void framePrintWithLabel(const QWidget* view, const std::string& label);
  static void framePrint(const QWidget* view);
};

class NLLabelHelper {
 public:
  // Shows text, or defaultText when text is absent or empty, always as
  // plain text (no markup from service data is interpreted).
  static void setText(QLabel* label, const std::optional<QString>& text, const QString& defaultText);
};
