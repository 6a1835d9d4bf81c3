/*
 * Reads a settings list (a property list whose PreferenceSpecifiers array describes the rows) and
 * builds a scrolling screen of grouped white cards from it. Each entry's Type picks a row: a
 * switch, text field or slider writes its value to the standard user defaults through store, which
 * emits valueChanged; a multi-value row opens a list of choices, pushed onto the enclosing
 * NavigationStack or shown in a small dialog; buttons, addresses and the Done item report to the
 * optional delegate. reload rereads the file and the strings table beside it and then rebuilds
 * every row, so setFile, setDelegate and setShowCreditsFooter all discard the existing rows. Up
 * and Down move the keyboard from row to row, and showEvent refreshes the value texts.
 */
#include "platform/qt/SettingsScreen.h"

#include <cmath>
#include <string_view>

#include <QAbstractButton>
#include <QApplication>
#include <QCoreApplication>
#include <QDialog>
#include <QDir>
#include <QFileInfo>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QScrollArea>
#include <QSlider>
#include <QToolButton>
#include <QUrl>
#include <QVBoxLayout>

#include "platform/foundation/Log.h"
#include "platform/foundation/Plist.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/qt/Localized.h"
#include "platform/qt/NavigationStack.h"
#include "platform/qt/UrlOpener.h"

namespace kv::qt {

using json = nlohmann::json;

namespace {

const QColor kScreenBackground(242, 242, 247);
const QColor kSeparator(216, 216, 220);
const QColor kGroupText(109, 109, 114);
const QColor kFocusRing(36, 159, 255);
// The slider runs over integer positions 0 to 1000, mapped linearly onto [MinimumValue,
// MaximumValue]; with 0 and 10, position 250 stores 2.5.
constexpr int kSliderSteps = 1000;

QString str(const json& item, const char* key) {
  auto it = item.find(key);
  // A missing key and a value of another type both give an empty string, so a numeric Title shows
  // as an empty title.
  if (it == item.end() || !it->is_string()) return {};
  return QString::fromStdString(it->get<std::string>());
}

// What a value shows as, and how two values compare when one was stored as
// text and the other is a number.
QString valueText(const json& v) {
  if (v.is_string()) return QString::fromStdString(v.get<std::string>());
  // Booleans show as YES and NO. A float keeps up to 12 significant digits, so 2.5 gives "2.5".
  // Null gives an empty string, and arrays and objects fall back to their JSON text.
  if (v.is_boolean()) return v.get<bool>() ? "YES" : "NO";
  if (v.is_number_integer() || v.is_number_unsigned()) return QString::fromStdString(v.dump());
  if (v.is_number_float()) return QString::number(v.get<double>(), 'g', 12);
  if (v.is_null()) return {};
  return QString::fromStdString(v.dump());
}

bool sameValue(const json& a, const json& b) {
  if (a == b) return true;
  // Numbers compare as doubles, so integer 1 and float 1.0 match.
  if (a.is_number() && b.is_number()) return a.get<double>() == b.get<double>();
  // Scalars of different kinds compare by their shown text: the string "1" matches the number 1,
  // and true matches "YES" but not "yes". Null matches only null, through the == above, and arrays
  // and objects match only when equal.
  return !a.is_structured() && !b.is_structured() && !a.is_null() && !b.is_null() && valueText(a) == valueText(b);
}

double toDouble(const json& v, double fallback) {
  if (v.is_number()) return v.get<double>();
  if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
  if (v.is_string()) {
    bool ok = false;
    // Strings are trimmed before parsing, so " 3.5 " gives 3.5; text that does not parse, and any
    // other type, gives the fallback.
    const double d = QString::fromStdString(v.get<std::string>()).trimmed().toDouble(&ok);
    if (ok) return d;
  }
  return fallback;
}

bool toBool(const json& v) {
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number()) return v.get<double>() != 0;
  if (v.is_string()) {
    const QString s = QString::fromStdString(v.get<std::string>()).trimmed().toLower();
    // Case-insensitive after trimming, so "Yes" and "T" are true. Any other text counts as true
    // only when it parses as a non-zero integer: "2" is true, while "0.5" fails to parse and is
    // false.
    return s == "yes" || s == "true" || s == "y" || s == "t" || s.toLongLong() != 0;
  }
  return false;
}

// A drawn on/off switch.
class SettingsSwitch : public QAbstractButton {
 public:
  explicit SettingsSwitch(QWidget* parent = nullptr) : QAbstractButton(parent) {
    setCheckable(true);
    setCursor(Qt::PointingHandCursor);
    // A fixed 50 by 30, so the row's layout never stretches the drawing.
    setFixedSize(sizeHint());
  }
  QSize sizeHint() const override { return {50, 30}; }

 protected:
  void keyPressEvent(QKeyEvent* event) override {
    // Up and Down belong to the list the row is in.
    if (event->key() == Qt::Key_Up || event->key() == Qt::Key_Down) {
      // An ignored key goes on to the parent widget, the SettingsCell holding the switch, whose
      // keyPressEvent moves the keyboard to the neighbouring row.
      event->ignore();
      return;
    }
    QAbstractButton::keyPressEvent(event);
  }
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    if (hasFocus()) {
      // Where the keyboard is: a ring in the accent colour round the switch.
      p.setPen(QPen(kFocusRing, 2));
      p.setBrush(Qt::NoBrush);
      p.drawRoundedRect(QRectF(rect()).adjusted(1, 1, -1, -1), height() / 2.0 - 1, height() / 2.0 - 1);
    }
    // The track is inset 3px so the 2px focus ring drawn above fits outside it.
    const QRectF r = QRectF(rect()).adjusted(3, 3, -3, -3);
    const qreal radius = r.height() / 2;
    p.setPen(isChecked() ? Qt::NoPen : QPen(QColor(214, 214, 218), 1));
    p.setBrush(isChecked() ? QColor(52, 199, 89) : QColor(233, 233, 235));
    // The opacity is set after the ring has been drawn, so only the track and knob dim on a
    // disabled switch.
    if (!isEnabled()) p.setOpacity(0.5);
    p.drawRoundedRect(r, radius, radius);
    // The knob is the track height less 4 and sits 2px from whichever end matches the state; at
    // 30px high the track is 24 and the knob 20.
    const qreal d = r.height() - 4;
    const qreal x = isChecked() ? r.right() - 2 - d : r.left() + 2;
    p.setPen(QPen(QColor(0, 0, 0, 40), 1));
    p.setBrush(Qt::white);
    p.drawEllipse(QRectF(x, r.top() + 2, d, d));
  }
};

QWidget* groupCard(QWidget* parent, QVBoxLayout*& rows) {
  auto* card = new QFrame(parent);
  card->setObjectName("settingsGroup");
  // The selector names the card, so the rule does not reach the QFrame separator lines inside it.
  card->setStyleSheet(
      "QFrame#settingsGroup { background: white; border: 1px solid rgb(216,216,220); border-radius: 10px; }");
  rows = new QVBoxLayout(card);
  // The 1px margins keep the rows inside the card's 1px border.
  rows->setContentsMargins(1, 1, 1, 1);
  rows->setSpacing(0);
  return card;
}

void addRow(QVBoxLayout* rows, QWidget* row) {
  // A separator goes before every row but the first, so the layout alternates row, line, row;
  // SettingsCell::paintEvent relies on this to find the first and last rows by layout index.
  if (rows->count() > 0) {
    auto* line = new QFrame;
    line->setFixedHeight(1);
    // The 16px left margin starts the line under the row titles, not at the card's edge.
    line->setStyleSheet(QString("background: %1; margin-left: 16px; border: none;").arg(kSeparator.name()));
    rows->addWidget(line);
  }
  rows->addWidget(row);
}

QLabel* groupLabel(const QString& text, bool header) {
  // Headers are upper-cased and sit further from the text above them; footers keep their case.
  auto* label = new QLabel(header ? text.toUpper() : text);
  label->setObjectName(header ? "settingsGroupTitle" : "settingsGroupFooter");
  label->setTextFormat(Qt::PlainText);
  label->setWordWrap(true);
  label->setContentsMargins(16, header ? 14 : 6, 16, header ? 6 : 2);
  QFont f = label->font();
  f.setPixelSize(header ? 12 : 12);
  label->setFont(f);
  QPalette pal = label->palette();
  pal.setColor(QPalette::WindowText, kGroupText);
  label->setPalette(pal);
  return label;
}

NavigationStack* navigationOf(QWidget* w, QWidget** screenOut) {
  // Climbs from w through its ancestors and stops at the first widget whose grandparent is a
  // NavigationStack and which is one of that stack's screens; that widget goes to screenOut. Null
  // when no ancestor qualifies.
  for (QWidget* cur = w; cur; cur = cur->parentWidget()) {
    QWidget* p = cur->parentWidget();
    if (!p) break;
    if (auto* nav = qobject_cast<NavigationStack*>(p->parentWidget())) {
      for (int i = 0; i < nav->count(); ++i)
        if (nav->screenAt(i) == cur) {
          if (screenOut) *screenOut = cur;
          return nav;
        }
    }
  }
  return nullptr;
}

// The rows and row controls the keyboard stops at, in the order shown, in
// the list (a settings screen or a value list) that w belongs to.
QList<QWidget*> keyboardStops(QWidget* w) {
  QWidget* list = w;
  // The list is w itself or its nearest ancestor named as a settings screen's content or as a
  // value list, so rows of other screens never join.
  while (list && list->objectName() != "settingsContent" && !list->objectName().startsWith("settingsValueList:"))
    list = list->parentWidget();
  QList<QWidget*> stops;
  if (!list) return stops;
  for (SettingsCell* cell : list->findChildren<SettingsCell*>()) {
    // A clickable row is its own stop. Otherwise the stop is its control (switch, text field or
    // slider), which may be null. Rows that take no Tab focus, and hidden or disabled stops, are
    // left out, so a title-value row is skipped.
    QWidget* stop = cell->focusPolicy() & Qt::TabFocus ? cell : cell->control();
    if (stop && (stop->focusPolicy() & Qt::TabFocus) && stop->isVisibleTo(list) && stop->isEnabled())
      stops.push_back(stop);
  }
  return stops;
}

// Moves the keyboard one row up or down from the row (or its control) that
// has it; false at either end.
bool moveToNeighbourRow(QWidget* from, bool down) {
  const QList<QWidget*> stops = keyboardStops(from);
  qsizetype at = -1;
  for (qsizetype i = 0; i < stops.size() && at < 0; ++i)
    if (stops[i] == from || stops[i]->isAncestorOf(from)) at = i;
  // When from is not among the stops, Down starts at the first stop and Up at the last. With three
  // stops and from at index 2, Down gives 3, which is out of range, so the move fails.
  const qsizetype to = at < 0 ? (down ? 0 : stops.size() - 1) : at + (down ? 1 : -1);
  if (to < 0 || to >= stops.size()) return false;
  // Tab and Backtab reasons, not the mouse reason, make SettingsCell::focusInEvent draw the
  // keyboard ring on the row.
  stops[to]->setFocus(down ? Qt::TabFocusReason : Qt::BacktabFocusReason);
  return true;
}

}  // namespace

namespace settings {

json readPlist(const QString& path) {
  foundation::PlistPtr root = foundation::readPlist(path.toStdString(), 64u * 1024 * 1024);
  // An unreadable file gives JSON null, which callers treat as "not an object".
  if (!root) return nullptr;
  return foundation::plistToJson(root.get(), [](std::string_view bytes) {
    // Data values in the list become their base64 text, so every value fits in JSON.
    return QByteArray(bytes.data(), static_cast<qsizetype>(bytes.size())).toBase64().toStdString();
  });
}

}  // namespace settings

// ---------------------------------------------------------------- cell

SettingsCell::SettingsCell(const QString& type, const QString& key, QWidget* parent)
    : QWidget(parent), type_(type), key_(key) {
  // The row can be found by its key through the object name; rows without a key all share one
  // name.
  setObjectName(key.isEmpty() ? QStringLiteral("settingsItem") : QStringLiteral("settingsItem:") + key);
  setMinimumHeight(44);
  setAttribute(Qt::WA_Hover);
  auto* layout = new QHBoxLayout(this);
  layout->setContentsMargins(16, 6, 12, 6);
  layout->setSpacing(8);
  title_ = new QLabel(this);
  title_->setObjectName("settingsTitle");
  title_->setTextFormat(Qt::PlainText);
  QFont tf = title_->font();
  tf.setPixelSize(15);
  title_->setFont(tf);
  detail_ = new QLabel(this);
  detail_->setObjectName("settingsDetail");
  detail_->setTextFormat(Qt::PlainText);
  detail_->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  QFont df = detail_->font();
  df.setPixelSize(14);
  detail_->setFont(df);
  QPalette dp = detail_->palette();
  dp.setColor(QPalette::WindowText, QColor(136, 136, 136));
  detail_->setPalette(dp);
  detail_->hide();
  chevron_ = new QLabel(this);
  chevron_->setObjectName("settingsAccessory");
  QFont cf = chevron_->font();
  cf.setPixelSize(20);
  chevron_->setFont(cf);
  chevron_->setFixedWidth(14);
  chevron_->setAlignment(Qt::AlignCenter);
  chevron_->hide();
  // The title takes all spare width, which pushes the detail, control and accessory to the right
  // edge.
  layout->addWidget(title_, 1);
  layout->addWidget(detail_);
  layout->addWidget(chevron_);
}

void SettingsCell::setAccessory(Accessory accessory) {
  accessory_ = accessory;
  QPalette pal = chevron_->palette();
  switch (accessory) {
    // None hides the accessory and returns before the palette is touched.
    case Accessory::None: chevron_->hide(); return;
    case Accessory::DisclosureIndicator:
      chevron_->setText(QStringLiteral("\u203A"));
      pal.setColor(QPalette::WindowText, QColor(196, 196, 199));
      break;
    case Accessory::Checkmark:
      chevron_->setText(QStringLiteral("\u2713"));
      pal.setColor(QPalette::WindowText, QColor(36, 159, 255));
      break;
  }
  chevron_->setPalette(pal);
  chevron_->show();
}

void SettingsCell::setBackgroundColor(const QColor& color) {
  background_ = color;
  update();
}

void SettingsCell::setTitleCentered(bool centered) {
  title_->setAlignment(centered ? Qt::AlignCenter : (Qt::AlignLeft | Qt::AlignVCenter));
}

void SettingsCell::setControl(QWidget* control) {
  // The previous control is deleted, and a null control only removes it.
  delete control_;
  control_ = control;
  if (!control) return;
  auto* layout = static_cast<QHBoxLayout*>(this->layout());
  // The control goes just before the accessory, so a row reads title, detail, control, accessory.
  layout->insertWidget(layout->indexOf(chevron_), control);
}

void SettingsCell::setClickable(bool clickable) {
  clickable_ = clickable;
  setCursor(clickable ? Qt::PointingHandCursor : Qt::ArrowCursor);
  // StrongFocus includes Tab focus, which is what makes keyboardStops treat the row as a stop.
  setFocusPolicy(clickable ? Qt::StrongFocus : Qt::NoFocus);
}

void SettingsCell::paintEvent(QPaintEvent*) {
  QPainter p(this);
  QColor bg = background_;
  // Only clickable rows darken: darker(105) on hover or keyboard focus, darker(112) while pressed,
  // so white 255 becomes about 243 and 228.
  if (clickable_ && (pressed_ || hovered_ || keyboardFocus_)) bg = bg.darker(pressed_ ? 112 : 105);
  // Keep the group's rounded corners: the first and last rows are clipped
  // by the card's border radius.
  p.setRenderHint(QPainter::Antialiasing);
  QPainterPath path;
  path.addRoundedRect(QRectF(rect()), 9, 9);
  QWidget* card = parentWidget();
  // Layout indexes count the separator lines too, but lines only sit between rows, so index 0 is
  // the first row and the last index is the last row.
  const bool first = card && card->layout() && card->layout()->indexOf(this) == 0;
  const bool last = card && card->layout() && card->layout()->indexOf(this) == card->layout()->count() - 1;
  QPainterPath shape;
  // The square shape is trimmed by the corner radius at the top of the first row and the bottom of
  // the last. Uniting it with the rounded rect leaves only those outer corners round, and a middle
  // row stays a plain rectangle. The 9 matches the card's 10px radius less its 1px margin.
  shape.addRect(QRectF(rect()).adjusted(0, first ? 9 : 0, 0, last ? -9 : 0));
  p.fillPath(path.united(shape), bg);
  if (clickable_ && keyboardFocus_) {
    // Where the keyboard is: a ring in the accent colour inside the row.
    p.setPen(QPen(kFocusRing, 2));
    p.setBrush(Qt::NoBrush);
    p.drawRoundedRect(QRectF(rect()).adjusted(2, 2, -2, -2), 7, 7);
  }
}

void SettingsCell::focusInEvent(QFocusEvent* event) {
  // The row with the keyboard is always marked, however it got there; a
  // click needs no mark (the pointer is on the row).
  keyboardFocus_ = event->reason() != Qt::MouseFocusReason;
  update();
  QWidget::focusInEvent(event);
  // The nearest enclosing scroll area brings the row into view with 8px to spare above and below.
  for (QWidget* w = parentWidget(); w; w = w->parentWidget())
    if (auto* area = qobject_cast<QScrollArea*>(w)) {
      area->ensureWidgetVisible(this, 0, 8);
      break;
    }
}

void SettingsCell::focusOutEvent(QFocusEvent* event) {
  keyboardFocus_ = false;
  update();
  QWidget::focusOutEvent(event);
}

void SettingsCell::mousePressEvent(QMouseEvent* event) {
  if (clickable_) {
    pressed_ = true;
    update();
  }
  QWidget::mousePressEvent(event);
}

void SettingsCell::mouseReleaseEvent(QMouseEvent* event) {
  const bool wasPressed = pressed_;
  pressed_ = false;
  update();
  // clicked fires only when the press began on this row and the release lands inside it; dragging
  // off and letting go cancels.
  if (clickable_ && wasPressed && rect().contains(event->position().toPoint())) emit clicked();
  QWidget::mouseReleaseEvent(event);
}

void SettingsCell::keyPressEvent(QKeyEvent* event) {
  if (clickable_ &&
      (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter || event->key() == Qt::Key_Space)) {
    // Return, Enter and Space act as a click and are not passed on.
    emit clicked();
    return;
  }
  // Up and Down go from row to row, as in any list; they also come here
  // from a row's control that has no use for them.
  if ((event->key() == Qt::Key_Up || event->key() == Qt::Key_Down) && event->modifiers() == Qt::NoModifier) {
    QWidget* from = QApplication::focusWidget();
    // When the focus is in one of this row's controls (the switch that ignored Up or Down), the
    // search starts there so its stop is found. At either end the key is still consumed.
    moveToNeighbourRow(from && isAncestorOf(from) ? from : this, event->key() == Qt::Key_Down);
    return;
  }
  QWidget::keyPressEvent(event);
}

void SettingsCell::enterEvent(QEnterEvent* event) {
  hovered_ = true;
  update();
  QWidget::enterEvent(event);
}

void SettingsCell::leaveEvent(QEvent* event) {
  hovered_ = false;
  update();
  QWidget::leaveEvent(event);
}

// ---------------------------------------------------------------- screen

SettingsScreen::SettingsScreen(const QString& file, QWidget* parent) : QWidget(parent), file_(file) {
  setObjectName("settingsScreen");
  setAutoFillBackground(true);
  QPalette pal = palette();
  pal.setColor(QPalette::Window, kScreenBackground);
  setPalette(pal);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  scroll_ = new QScrollArea(this);
  scroll_->setObjectName("settingsScroll");
  scroll_->setFrameShape(QFrame::NoFrame);
  scroll_->setWidgetResizable(true);
  // Rows only ever grow down, so a horizontal scroll bar would only cover content.
  scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  // The keyboard belongs to the rows (which scroll into view), not to the
  // area around them, where it would sit unseen.
  scroll_->setFocusPolicy(Qt::NoFocus);
  scroll_->viewport()->setAutoFillBackground(false);
  layout->addWidget(scroll_);
  // The rows exist once construction is done; no delegate is set yet, so they carry no delegate
  // styling until setDelegate reloads.
  reload();
}

SettingsScreen::~SettingsScreen() = default;

void SettingsScreen::setFile(const QString& file) {
  file_ = file;
  reload();
}

void SettingsScreen::setDelegate(SettingsScreenDelegate* delegate) {
  delegate_ = delegate;
  // A delegate that is also a QObject is tracked separately, so delegate() answers null once
  // delegateObject_ has become null; a delegate that is not a QObject is always returned as given.
  delegateObject_ = dynamic_cast<QObject*>(delegate);
  delegateIsObject_ = delegateObject_ != nullptr;
  reload();  // the delegate styles the rows
}

SettingsScreenDelegate* SettingsScreen::delegate() const {
  if (delegateIsObject_ && !delegateObject_) return nullptr;
  return delegate_;
}

void SettingsScreen::setShowCreditsFooter(bool show) {
  // Unchanged, the rows are kept rather than rebuilt.
  if (showCredits_ == show) return;
  showCredits_ = show;
  reload();
}

void SettingsScreen::setShowDoneButton(bool show) {
  showDone_ = show;
  installRightItem();
}

void SettingsScreen::setShowRightItem(bool show) {
  showRightItem_ = show;
  installRightItem();
}

QString SettingsScreen::localized(const QString& text) const {
  if (text.isEmpty()) return text;
  // The source text is the key into the strings table; a missing entry, or one that is not a
  // string, leaves the text as it is.
  auto it = strings_.find(text.toStdString());
  if (it != strings_.end() && it->is_string()) return QString::fromStdString(it->get<std::string>());
  return text;
}

void SettingsScreen::loadStrings(const json& root) {
  // Cleared first, so a table that fails to load leaves no strings from an earlier file.
  strings_ = json::object();
  if (file_.isEmpty()) return;
  QString table = root.is_object() ? str(root, "StringsTable") : QString();
  // Without a StringsTable entry, a list named Root.plist uses Root.strings in the same folder.
  if (table.isEmpty()) table = QFileInfo(file_).completeBaseName();
  // A table name is a file name beside the list, never a path.
  if (table.contains('/') || table.contains("..")) return;
  const json strings = settings::readPlist(QFileInfo(file_).dir().filePath(table + ".strings"));
  if (strings.is_object()) strings_ = strings;
}

void SettingsScreen::reload() {
  items_ = json::array();
  // An empty file name gives an empty screen and logs nothing; a file that cannot be read also
  // gives an empty screen, but is logged.
  const json root = file_.isEmpty() ? json() : settings::readPlist(file_);
  if (!file_.isEmpty() && !root.is_object()) KV_LOG_ERROR("Settings list unreadable: %s", file_.toStdString().c_str());
  loadStrings(root);
  if (root.is_object()) {
    auto it = root.find("PreferenceSpecifiers");
    if (it != root.end() && it->is_array())
      for (const json& item : *it)
        if (item.is_object()) items_.push_back(item);
  }
  build();
}

std::optional<json> SettingsScreen::storedValue(const json& item) const {
  const QString key = str(item, "Key");
  if (!key.isEmpty())
    if (auto v = kv::foundation::UserDefaults::standard()->objectForKey(key.toStdString()); v && !v->is_null())
      return *v;
  auto it = item.find("DefaultValue");
  if (it != item.end() && !it->is_null()) return *it;
  // Neither a stored value nor a default: callers show an empty detail, an unchecked switch or a
  // slider at its minimum.
  return std::nullopt;
}

void SettingsScreen::store(const QString& key, const json& value) {
  // Without a key nothing is written and no signal is emitted.
  if (key.isEmpty()) return;
  kv::foundation::UserDefaults::standard()->setObject(value, key.toStdString());
  emit valueChanged(key);
}

QString SettingsScreen::valueTitle(const json& item) const {
  const auto value = storedValue(item);
  if (!value) return {};
  auto values = item.find("Values");
  auto titles = item.find("Titles");
  if (values != item.end() && values->is_array() && titles != item.end() && titles->is_array())
    for (size_t i = 0; i < values->size() && i < titles->size(); ++i)
      if (sameValue((*values)[i], *value)) return localized(valueText((*titles)[i]));
  // A value that is not among the choices shows as its own text.
  return valueText(*value);
}

void SettingsScreen::styled(const QString& type, SettingsCell* cell) {
  if (auto* d = delegate()) d->styleCell(this, type, cell);
}

SettingsCell* SettingsScreen::makeCell(const json& item) {
  const QString type = str(item, "Type");
  const QString key = str(item, "Key");
  auto* cell = new SettingsCell(type, key);
  cell->titleLabel()->setText(localized(str(item, "Title")));
  // Each handler checks self before use and does nothing once the screen is gone.
  QPointer<SettingsScreen> self(this);

  if (type == settings::kMultiValue) {
    cell->detailLabel()->setText(valueTitle(item));
    cell->detailLabel()->show();
    cell->setAccessory(SettingsCell::Accessory::DisclosureIndicator);
    cell->setClickable(true);
    connect(cell, &SettingsCell::clicked, this, [self, key] {
      if (self) self->openValueList(key);
    });
  } else if (type == settings::kTitleValue) {
    cell->detailLabel()->setText(valueTitle(item));
    cell->detailLabel()->show();
  } else if (type == settings::kToggleSwitch) {
    auto* sw = new SettingsSwitch;
    sw->setObjectName("settingsControl:" + key);
    const auto value = storedValue(item);
    auto trueIt = item.find("TrueValue");
    const bool hasTrue = trueIt != item.end();
    // With a TrueValue the switch is on only when the stored value matches it; without one the
    // value is read as a boolean. Nothing stored means off.
    sw->setChecked(value && (hasTrue ? sameValue(*value, *trueIt) : toBool(*value)));
    cell->setControl(sw);
    // These are what the switch writes: TrueValue and FalseValue when present, otherwise JSON true
    // and false.
    const json trueValue = hasTrue ? *trueIt : json(true);
    const json falseValue = item.contains("FalseValue") ? item["FalseValue"] : json(false);
    // Connected after setChecked, so setting up the row writes nothing back.
    connect(sw, &QAbstractButton::toggled, this, [self, key, trueValue, falseValue](bool on) {
      if (self) self->store(key, on ? trueValue : falseValue);
    });
  } else if (type == settings::kTextField) {
    auto* edit = new QLineEdit;
    edit->setObjectName("settingsControl:" + key);
    edit->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    edit->setFrame(false);
    edit->setMinimumWidth(140);
    edit->setStyleSheet("QLineEdit { background: transparent; color: rgb(90,90,95); font-size: 14px; }");
    if (auto v = storedValue(item)) edit->setText(valueText(*v));
    if (item.value("IsSecure", false)) edit->setEchoMode(QLineEdit::Password);
    cell->setControl(edit);
    connect(edit, &QLineEdit::editingFinished, this, [self, key, edit] {
      // editingFinished comes on Return and again when the focus leaves. The modified flag lets
      // only real edits write, and clearing it keeps the second signal from storing again. The
      // text is always stored as a string.
      if (self && edit->isModified()) {
        edit->setModified(false);
        self->store(key, edit->text().toStdString());
      }
    });
  } else if (type == settings::kSlider) {
    auto* slider = new QSlider(Qt::Horizontal);
    slider->setObjectName("settingsControl:" + key);
    const double lo = toDouble(item.value("MinimumValue", json(0)), 0);
    double hi = toDouble(item.value("MaximumValue", json(1)), 1);
    // An empty or reversed range becomes one unit wide: a minimum and maximum of 5 give 5 to 6.
    if (!(hi > lo)) hi = lo + 1;
    slider->setRange(0, kSliderSteps);
    const double v = storedValue(item) ? toDouble(*storedValue(item), lo) : lo;
    // The stored value is clamped into range first. With 5 to 10 and a stored 7.5, the position is
    // 2.5 / 5 × 1000 = 500.
    slider->setValue(static_cast<int>(std::lround((std::clamp(v, lo, hi) - lo) / (hi - lo) * kSliderSteps)));
    slider->setMinimumWidth(160);
    cell->setControl(slider);
    // A slider without a title hides the empty label so the slider gets its width.
    cell->titleLabel()->setVisible(!cell->titleLabel()->text().isEmpty());
    // Connected after setValue, so building the row stores nothing; once connected, every position
    // change while dragging is stored.
    connect(slider, &QSlider::valueChanged, this, [self, key, lo, hi](int pos) {
      if (self) self->store(key, lo + (hi - lo) * pos / kSliderSteps);
    });
  } else if (type == settings::kButton) {
    cell->setClickable(true);
    cell->setTitleCentered(true);
    QPalette tp = cell->titleLabel()->palette();
    tp.setColor(QPalette::WindowText, QColor(36, 159, 255));
    cell->titleLabel()->setPalette(tp);
    connect(cell, &SettingsCell::clicked, this, [self, key] {
      if (!self) return;
      // Buttons store nothing; the delegate gets the key and decides what happens.
      if (auto* d = self->delegate()) d->buttonTappedForSpecifier(self, key);
    });
  } else if (type == settings::kOpenURL) {
    if (auto v = storedValue(item)) {
      // The detail shows the item's stored or default value, localized.
      cell->detailLabel()->setText(localized(valueText(*v)));
      cell->detailLabel()->show();
    }
    cell->setClickable(true);
    const QString address = str(item, "File");
    connect(cell, &SettingsCell::clicked, this, [self, address] {
      // Parsed in strict mode, so a malformed address fails here instead of being repaired.
      const QUrl url(address, QUrl::StrictMode);
      // The delegate tells the user when nothing opened.
      auto notOpened = [self, url] {
        // Checked again at call time, since the opener may answer after the screen has gone.
        if (auto* d = self ? self->delegate() : nullptr) d->urlNotOpened(self, url);
      };
      if (address.isEmpty() || !url.isValid() || url.scheme().isEmpty()) {
        KV_LOG_ERROR("Settings item has no address to open");
        return notOpened();
      }
      UrlOpener::shared()->open(url, [notOpened](bool opened) {
        // Only failure is reported; a successful open needs no answer.
        if (!opened) notOpened();
      });
    });
  } else {
    KV_LOG_INFO("Settings item of unknown type skipped: %s", type.toStdString().c_str());
    // The row is dropped, and build skips the entry without opening a card for it.
    delete cell;
    return nullptr;
  }
  // Styling comes after the type's own setup, so the delegate sees the finished row and its
  // settings take effect last.
  styled(type, cell);
  return cell;
}

void SettingsScreen::build() {
  cells_.clear();
  if (content_) {
    // Taking the old content back stops setWidget from deleting it at once; deleteLater lets a
    // rebuild started from a handler of an old row finish before that row is destroyed.
    scroll_->takeWidget();
    content_->deleteLater();
  }
  content_ = new QWidget;
  content_->setObjectName("settingsContent");
  content_->setAutoFillBackground(true);
  QPalette pal = content_->palette();
  pal.setColor(QPalette::Window, kScreenBackground);
  content_->setPalette(pal);
  auto* column = new QVBoxLayout(content_);
  column->setContentsMargins(16, 8, 16, 16);
  column->setSpacing(0);

  QVBoxLayout* rows = nullptr;
  QString footer;
  auto closeGroup = [&] {
    // A group's footer goes below its card when the next group starts or the list ends.
    if (rows && !footer.isEmpty()) column->addWidget(groupLabel(footer, false));
    rows = nullptr;
    footer.clear();
  };
  for (const json& item : items_) {
    const QString type = str(item, "Type");
    // A group entry starts a card under its title, or under a 20px gap when it has no title.
    if (type == settings::kGroup) {
      closeGroup();
      const QString title = localized(str(item, "Title"));
      if (!title.isEmpty()) column->addWidget(groupLabel(title, true));
      else column->addSpacing(20);
      column->addWidget(groupCard(content_, rows));
      rows->parentWidget()->hide();  // shown once it has a row
      footer = localized(str(item, "FooterText"));
      continue;
    }
    SettingsCell* cell = makeCell(item);
    if (!cell) continue;
    // Rows before any group entry get an untitled card of their own; later rows join the open card
    // until the next group entry.
    if (!rows) {
      column->addSpacing(20);
      column->addWidget(groupCard(content_, rows));
    }
    rows->parentWidget()->show();
    addRow(rows, cell);
    cells_.push_back(cell);
  }
  closeGroup();
  if (showCredits_) {
    QString name = QGuiApplication::applicationDisplayName();
    const QString version = QCoreApplication::applicationVersion();
    // The display name is followed by the version, if the application has one.
    if (!version.isEmpty()) name += ' ' + version;
    auto* credits = new QLabel(name);
    credits->setObjectName("settingsCredits");
    credits->setTextFormat(Qt::PlainText);
    credits->setAlignment(Qt::AlignCenter);
    credits->setContentsMargins(0, 24, 0, 8);
    QFont f = credits->font();
    f.setPixelSize(11);
    credits->setFont(f);
    QPalette cp = credits->palette();
    cp.setColor(QPalette::WindowText, QColor(150, 150, 155));
    credits->setPalette(cp);
    column->addWidget(credits);
  }
  // The stretch keeps the groups at the top when they are shorter than the view.
  column->addStretch(1);
  scroll_->setWidget(content_);
}

SettingsCell* SettingsScreen::cellForKey(const QString& key) const {
  // The first row with the key wins.
  for (const auto& cell : cells_)
    if (cell && cell->key() == key) return cell;
  return nullptr;
}

QWidget* SettingsScreen::openValueList(const QString& key) {
  const json* found = nullptr;
  for (const json& item : items_)
    if (str(item, "Type") == settings::kMultiValue && str(item, "Key") == key) found = &item;
  if (!found) return nullptr;
  // A copy, because the click handlers below keep the item after items_ may have been rebuilt.
  const json item = *found;

  auto* list = new QWidget;
  list->setObjectName("settingsValueList:" + key);
  list->setAutoFillBackground(true);
  QPalette pal = list->palette();
  pal.setColor(QPalette::Window, kScreenBackground);
  list->setPalette(pal);
  auto* outer = new QVBoxLayout(list);
  outer->setContentsMargins(16, 20, 16, 16);
  QVBoxLayout* rows = nullptr;
  outer->addWidget(groupCard(list, rows));
  outer->addStretch(1);

  std::optional<QFont> font;
  std::optional<QColor> color;
  if (auto* d = delegate()) {
    font = d->valueListFont(this);
    color = d->valueListTextColor(this);
  }
  const json values = item.value("Values", json::array());
  const json titles = item.value("Titles", json::array());
  auto current = storedValue(item);
  SettingsCell* chosen = nullptr;
  auto cells = std::make_shared<std::vector<SettingsCell*>>();
  QPointer<SettingsScreen> self(this);
  // One choice for each Values and Titles pair, up to the shorter array.
  for (size_t i = 0; i < values.size() && i < titles.size(); ++i) {
    auto* cell = new SettingsCell(settings::kMultiValue, QString());
    cell->setObjectName(QStringLiteral("settingsValue%1").arg(i));
    cell->titleLabel()->setText(localized(valueText(titles[i])));
    if (font) cell->titleLabel()->setFont(*font);
    if (color) {
      QPalette tp = cell->titleLabel()->palette();
      tp.setColor(QPalette::WindowText, *color);
      cell->titleLabel()->setPalette(tp);
    }
    cell->setClickable(true);
    if (current && sameValue(values[i], *current)) {
      cell->setAccessory(SettingsCell::Accessory::Checkmark);
      // Every choice equal to the current value gets a check mark; the keyboard goes to the first
      // of them.
      if (!chosen) chosen = cell;
    }
    addRow(rows, cell);
    cells->push_back(cell);
    const json value = values[i];
    // The list is the connection's context, so these handlers go away with it. A click moves the
    // check mark to this choice, stores its value and updates the detail on the screen's own row.
    connect(cell, &SettingsCell::clicked, list, [self, key, value, cells, cell, item] {
      if (!self) return;
      for (SettingsCell* c : *cells)
        c->setAccessory(c == cell ? SettingsCell::Accessory::Checkmark : SettingsCell::Accessory::None);
      self->store(key, value);
      if (SettingsCell* row = self->cellForKey(key)) row->detailLabel()->setText(self->valueTitle(item));
    });
  }

  const QString title = localized(str(item, "Title"));
  if (NavigationStack* nav = navigationOf(this, nullptr)) {
    // The focus moves into the list only when it was somewhere in this screen before the push.
    const bool hadKeyboard = isAncestorOf(QApplication::focusWidget());
    nav->push(list, title, true);
    // The keyboard starts at the value in use, so Up and Down go from there.
    if (chosen && hadKeyboard) chosen->setFocus(Qt::OtherFocusReason);
  } else {
    // Not inside a navigation stack: a small window-modal dialog instead.
    auto* dialog = new QDialog(window());
    dialog->setObjectName("settingsValueDialog");
    dialog->setWindowTitle(title);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    auto* layout = new QVBoxLayout(dialog);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(list);
    auto* close = new QPushButton(localizedText("Done"), dialog);
    close->setObjectName("settingsValueDone");
    connect(close, &QPushButton::clicked, dialog, &QDialog::accept);
    layout->addWidget(close, 0, Qt::AlignRight);
    // Each choice adds 45px to a 120px base, capped at 480: four choices give 300 and eight give
    // 480.
    dialog->resize(320, std::min(480, 120 + 45 * static_cast<int>(values.size())));
    // open() shows the dialog window-modally and returns at once; the dialog deletes itself when
    // closed.
    dialog->open();
    if (chosen) chosen->setFocus(Qt::OtherFocusReason);
  }
  return list;
}

void SettingsScreen::installRightItem() {
  QWidget* screen = nullptr;
  NavigationStack* nav = navigationOf(this, &screen);
  // Without an enclosing stack there is no header to put an item in.
  if (!nav || !screen) return;
  QAbstractButton* current = nav->rightItem(screen);
  // Only a button made here carries this name, which tells our Done button apart from an item set
  // elsewhere.
  const bool ours = current && current->objectName() == "settingsDone";
  if (!showRightItem_) {
    // With right items off, whatever item the screen has is removed.
    if (current) nav->setRightItem(screen, nullptr);
    return;
  }
  // Done is added only when the slot is empty, so an item set elsewhere is never replaced.
  if (showDone_ && !current) {
    auto* done = new QToolButton;
    done->setObjectName("settingsDone");
    done->setText(localizedText("Done"));
    QPointer<SettingsScreen> self(this);
    connect(done, &QToolButton::clicked, this, [self] {
      if (!self) return;
      if (auto* d = self->delegate()) d->settingsViewControllerDidEnd(self);
    });
    nav->setRightItem(screen, done);
  } else if (!showDone_ && ours) {
    nav->setRightItem(screen, nullptr);
  }
}

void SettingsScreen::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // Each showing installs the item again, which covers a screen configured before it was pushed,
  // when there was no stack yet.
  installRightItem();
  // Values may have changed elsewhere (another screen, a sign-in) while hidden.
  for (const json& item : items_) {
    const QString type = str(item, "Type");
    // Only rows whose detail shows a stored value are refreshed; the controls of other rows are
    // not reread.
    if (type != settings::kMultiValue && type != settings::kTitleValue) continue;
    if (SettingsCell* cell = cellForKey(str(item, "Key"))) cell->detailLabel()->setText(valueTitle(item));
  }
}

}  // namespace kv::qt
