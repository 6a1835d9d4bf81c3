// A settings screen rendered from a settings property list: groups of rows
// for the list's items, values kept in the user defaults. Item types:
//   "PSGroupSpecifier"        group header ("Title") and footer ("FooterText")
//   "PSMultiValueSpecifier"   row with the chosen value's title; a click opens
//                             the value list ("Titles"/"Values")
//   "PSTitleValueSpecifier"   read-only row with the stored value
//   "PSToggleSwitchSpecifier" switch ("TrueValue"/"FalseValue" optional)
//   "PSTextFieldSpecifier"    line edit ("IsSecure" hides the text)
//   "PSSliderSpecifier"       slider ("MinimumValue"/"MaximumValue")
//   "KVButtonSpecifier"       a row that tells the delegate its "Key"
//   "KVOpenURLSpecifier"      a row that opens the address in "File"
// Titles go through the file's "StringsTable" (<table>.strings beside the
// list, an XML property-list dictionary); a text missing there shows as is.
#pragma once

#include <optional>
#include <vector>

#include <QColor>
#include <QFont>
#include <QPointer>
#include <QWidget>
#include <nlohmann/json.hpp>

class QLabel;
class QUrl;
class QVBoxLayout;
class QScrollArea;

namespace kv::qt {

class SettingsScreen;

namespace settings {
inline constexpr const char* kGroup = "PSGroupSpecifier";
inline constexpr const char* kMultiValue = "PSMultiValueSpecifier";
inline constexpr const char* kTitleValue = "PSTitleValueSpecifier";
inline constexpr const char* kToggleSwitch = "PSToggleSwitchSpecifier";
inline constexpr const char* kTextField = "PSTextFieldSpecifier";
inline constexpr const char* kSlider = "PSSliderSpecifier";
inline constexpr const char* kButton = "KVButtonSpecifier";
inline constexpr const char* kOpenURL = "KVOpenURLSpecifier";

// Reads a property-list file (XML or binary) as JSON: dictionaries become
// objects, arrays arrays, dates their seconds, data Base64 text. Null when the
// file is missing or unreadable.
nlohmann::json readPlist(const QString& path);
}  // namespace settings

// One row of the screen, handed to the delegate for styling.
class SettingsCell : public QWidget {
  Q_OBJECT

 public:
  enum class Accessory { None, DisclosureIndicator, Checkmark };

  SettingsCell(const QString& type, const QString& key, QWidget* parent = nullptr);

  const QString& type() const { return type_; }
  const QString& key() const { return key_; }
  QLabel* titleLabel() const { return title_; }
  // The value shown on the right (multi-value, title-value, open-URL rows).
  QLabel* detailLabel() const { return detail_; }
  void setAccessory(Accessory accessory);
  Accessory accessory() const { return accessory_; }
  void setBackgroundColor(const QColor& color);
  QColor backgroundColor() const { return background_; }
  // Lets the title fill the row, centred (button rows).
  void setTitleCentered(bool centered);
  // The control at the right (switch, line edit, slider), or null.
  QWidget* control() const { return control_; }
  void setControl(QWidget* control);
  void setClickable(bool clickable);

 signals:
  void clicked();

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void enterEvent(QEnterEvent* event) override;
  void leaveEvent(QEvent* event) override;
  void focusInEvent(QFocusEvent* event) override;
  void focusOutEvent(QFocusEvent* event) override;

 private:
  QString type_;
  QString key_;
  QLabel* title_;
  QLabel* detail_;
  QLabel* chevron_;
  QWidget* control_ = nullptr;
  Accessory accessory_ = Accessory::None;
  QColor background_ = Qt::white;
  bool clickable_ = false;
  bool pressed_ = false;
  bool hovered_ = false;
  bool keyboardFocus_ = false;
};

// What the screen reports and asks. A delegate that is also a QObject is
// dropped by the screen when it is destroyed.
class SettingsScreenDelegate {
 public:
  virtual ~SettingsScreenDelegate() = default;
  // A "KVButtonSpecifier" row was clicked.
  virtual void buttonTappedForSpecifier(SettingsScreen* screen, const QString& key) {
    (void)screen;
    (void)key;
  }
  // The Done button was clicked.
  virtual void settingsViewControllerDidEnd(SettingsScreen* screen) { (void)screen; }
  // A "KVOpenURLSpecifier" row was clicked and nothing opened its address.
  virtual void urlNotOpened(SettingsScreen* screen, const QUrl& url) {
    (void)screen;
    (void)url;
  }
  // Each row once it is built, with its item type.
  virtual void styleCell(SettingsScreen* screen, const QString& type, SettingsCell* cell) {
    (void)screen;
    (void)type;
    (void)cell;
  }
  // Font and text colour of the value list's rows (the screen's own when
  // nothing is answered).
  virtual std::optional<QFont> valueListFont(SettingsScreen* screen) {
    (void)screen;
    return std::nullopt;
  }
  virtual std::optional<QColor> valueListTextColor(SettingsScreen* screen) {
    (void)screen;
    return std::nullopt;
  }
};

class SettingsScreen : public QWidget {
  Q_OBJECT

 public:
  explicit SettingsScreen(const QString& file = {}, QWidget* parent = nullptr);
  ~SettingsScreen() override;

  // Shows another list (rebuilt at once).
  void setFile(const QString& file);
  const QString& file() const { return file_; }
  // Rebuilds the rows from the file and the current defaults.
  void reload();

  void setDelegate(SettingsScreenDelegate* delegate);
  SettingsScreenDelegate* delegate() const;

  // The small credits line under the last group (shown by default).
  void setShowCreditsFooter(bool show);
  bool showCreditsFooter() const { return showCredits_; }
  // A Done button in the navigation header's right slot (shown by default);
  // clicking it tells the delegate the screen has ended.
  void setShowDoneButton(bool show);
  bool showDoneButton() const { return showDone_; }
  // Whether the screen puts anything in the header's right slot at all.
  void setShowRightItem(bool show);
  bool showRightItem() const { return showRightItem_; }

  // The items as read (after the strings table), for callers and tests.
  const nlohmann::json& specifiers() const { return items_; }
  // The row for a key ("settingsItem:<key>"), or null.
  SettingsCell* cellForKey(const QString& key) const;
  // The title as the strings table gives it.
  QString localized(const QString& text) const;
  // Opens the value list of a multi-value key as the user's click does.
  QWidget* openValueList(const QString& key);

 signals:
  // A value was stored in the defaults by this screen.
  void valueChanged(const QString& key);

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  void build();
  void loadStrings(const nlohmann::json& root);
  void installRightItem();
  SettingsCell* makeCell(const nlohmann::json& item);
  QString valueTitle(const nlohmann::json& item) const;
  void store(const QString& key, const nlohmann::json& value);
  std::optional<nlohmann::json> storedValue(const nlohmann::json& item) const;
  void styled(const QString& type, SettingsCell* cell);

  QString file_;
  nlohmann::json items_ = nlohmann::json::array();
  nlohmann::json strings_ = nlohmann::json::object();
  SettingsScreenDelegate* delegate_ = nullptr;
  QPointer<QObject> delegateObject_;
  bool delegateIsObject_ = false;
  bool showCredits_ = true;
  bool showDone_ = true;
  bool showRightItem_ = true;
  QScrollArea* scroll_ = nullptr;
  QWidget* content_ = nullptr;
  std::vector<QPointer<SettingsCell>> cells_;
};

}  // namespace kv::qt
