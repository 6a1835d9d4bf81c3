/*
 * Builds, once and lazily, a table of every installed family and style keyed by the selector name
 * derived from its face name, and answers name lookups and font construction from it; call_once
 * runs the build exactly once even when first calls come from several threads.
 */
#include "NLUtility/ui/NTNamedFonts.h"

#include <mutex>

#include <QFontDatabase>
#include <QHash>

namespace {

struct Face {
  QString family;
  QString style;
  QString name;
};

const QHash<QString, Face>& table() {
  static QHash<QString, Face> faces;
  static std::once_flag once;
  std::call_once(once, [] {
    for (const QString& family : QFontDatabase::families())
      for (const QString& style : QFontDatabase::styles(family)) {
        const QString name = UIFont::fontNameFor(family, style);
        faces.insert(UIFont::selectorNameForFontName(name), Face{family, style, name});
      }
  });
  return faces;
}

}  // namespace

QString UIFont::fontNameFor(const QString& family, const QString& style) {
  QString name = family;
  name.remove(' ');
  // Styles in this list count as regular, compared without case: "DejaVu Sans" with "Book" stays
  // "DejaVuSans", while "Bold Oblique" gives "DejaVuSans-BoldOblique".
  static const QStringList regular = {"Regular", "Book", "Normal", "Roman", "Medium Regular"};
  if (!style.isEmpty() && !regular.contains(style, Qt::CaseInsensitive)) {
    QString s = style;
    s.remove(' ');
    name += '-' + s;
  }
  return name;
}

QString UIFont::selectorNameForFontName(const QString& fontName) {
  QString name = fontName;
  name.remove('-');
  // "DejaVuSans-BoldOblique" becomes "dejaVuSansBoldObliqueOfSize:"; an empty name yields just the
  // suffix.
  if (!name.isEmpty()) name[0] = name[0].toLower();
  return name + QStringLiteral("OfSize:");
}

std::optional<QString> UIFont::fontNameForSelectorName(const QString& selectorName) {
  auto it = table().find(selectorName);
  if (it == table().end()) return std::nullopt;
  return it->name;
}

bool UIFont::resolveClassMethod(const QString& selectorName) { return table().contains(selectorName); }

std::optional<QFont> UIFont::fontForSelectorName(const QString& selectorName, qreal size) {
  auto it = table().find(selectorName);
  // Zero, negative and NaN sizes all fail the test.
  if (it == table().end() || !(size > 0)) return std::nullopt;
  QFont font = QFontDatabase::font(it->family, it->style, 12);
  // The pixel size replaces the 12-point size used to fetch the face; sizes below 0.5 round to 0
  // and are raised to 1.
  font.setPixelSize(std::max(1, qRound(size)));
  return font;
}
