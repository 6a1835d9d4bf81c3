// Font lookups by selector-style names made from font names: "Helvetica-Bold"
// becomes "helveticaBoldOfSize:". The table of installed fonts is built once,
// on first use; fontForSelectorName stands in for the run-time class method
// such a name would resolve to.
#pragma once

#include <optional>

#include <QFont>
#include <QString>

class UIFont {
 public:
  // The name without hyphens, first character lower-cased, then "OfSize:".
  static QString selectorNameForFontName(const QString& fontName);
  // The installed font whose selector name this is (a later font with the
  // same selector name wins), or nothing.
  static std::optional<QString> fontNameForSelectorName(const QString& selectorName);
  // Whether the selector name is one of the installed fonts'.
  static bool resolveClassMethod(const QString& selectorName);
  // That font at size (pixels), or nothing.
  static std::optional<QFont> fontForSelectorName(const QString& selectorName, qreal size);
  static bool detectCustomFontsShowingAlert() { return false; }

  // The name a face is known by here: family without spaces, then "-" and
  // the style without spaces unless it is the regular one ("DejaVuSans",
  // "DejaVuSans-Bold").
  static QString fontNameFor(const QString& family, const QString& style);
};
