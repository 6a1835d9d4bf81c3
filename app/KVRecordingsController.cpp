/*
 * The recordings gallery widget: a list view fed by KVRecordingsModel from the asset browser's
 * results and painted by KVRecordingsCell. Row 0 opens the "my broadcasts" viewer; any other row
 * opens an action sheet. Each choice on the sheet carries the file path and checks isListed again
 * before acting. The controller keeps at most one player window, one sheet and one open-in menu,
 * closing or dismissing the earlier one first. Event filters pass mouse releases to the cell's
 * animation and turn Return, Enter or Space into a click on the current row.
 */
#include "app/KVRecordingsController.h"

#include <QIcon>
#include <QKeyEvent>
#include <QListView>
#include <QMenu>
#include <QMouseEvent>
#include <QScrollBar>
#include <QVBoxLayout>

#include "KTComm/RESTful/Models/KTAccount.h"
#include "VMediaKit/Core/VAssetBrowser.h"
#include "app/Config.h"
#include "app/I18N.h"
#include "app/KVBox.h"
#include "app/KVPlayerWindow.h"
#include "app/KVRecordingFiles.h"
#include "app/KVRecordingsCell.h"
#include "app/KVRecordingsModel.h"
#include "app/KVUtility.h"
#include "app/OpenWith.h"
#include "platform/dispatch/MainQueue.h"
#include "platform/dispatch/Queues.h"
#include "platform/foundation/AppPaths.h"
#include "platform/media/MediaLibraries.h"
#include "platform/net/Url.h"
#include "platform/qt/ActionSheet.h"
#include "platform/qt/AlertView.h"
#include "recording_kit/KVLog.h"

namespace {

// Builds "<domain> <code> (<description>)" for the log, leaving off the parentheses when the
// description is empty.
std::string describe(const VError& error) {
  std::string text = error.domain + " " + std::to_string(error.code);
  if (!error.description.empty()) text += " (" + error.description + ")";
  return text;
}

}  // namespace

KVRecordingsController::KVRecordingsController(QWidget* parent) : QWidget(parent) {
  setObjectName("recordingsController");
  model_ = new KVRecordingsModel(this);
  list_ = new QListView(this);
  list_->setObjectName("recordingsList");
  list_->setModel(model_);
  cell_ = new KVRecordingsCell(list_);
  list_->setItemDelegate(cell_);
  list_->setUniformItemSizes(true);
  list_->setResizeMode(QListView::Adjust);
  // Rows are never selected; a click acts at once through collectionView.
  list_->setSelectionMode(QAbstractItemView::NoSelection);
  list_->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
  list_->verticalScrollBar()->setSingleStep(24);
  list_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  list_->setMouseTracking(true);
  list_->setFrameShape(QFrame::NoFrame);
  list_->setStyleSheet("QListView#recordingsList { background: white; }");
  // The viewport is filtered for mouse releases and the list for keys; eventFilter handles both.
  list_->viewport()->installEventFilter(this);
  list_->installEventFilter(this);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(list_);

  connect(list_, &QListView::clicked, this, &KVRecordingsController::collectionView);
  // pressed starts the shrink. The matching release comes from eventFilter, which sees every
  // release on the viewport, even one off the row.
  connect(list_, &QListView::pressed, this, [this](const QModelIndex& index) { cell_->press(index); });

  setupMediaURLsBrowser();
}

KVRecordingsController::~KVRecordingsController() {
  if (player_) player_->close();
  if (sheet_) sheet_->dismiss();
}

kv::qt::ActionSheet* KVRecordingsController::actionSheet() const { return sheet_; }
QMenu* KVRecordingsController::openInMenu() const { return openInMenu_; }
KVPlayerWindow* KVRecordingsController::playerWindow() const { return player_; }

void KVRecordingsController::setupMediaURLsBrowser() {
  QPointer<KVRecordingsController> self(this);
  // One handler serves both result callbacks. The QPointer drops results that arrive after the
  // controller is gone.
  auto handle = [self](const VAssetList& ids) {
    if (self) self->browserHandleWithIDs(ids, VAssetBrowseTypeiTunesSharing);
  };
  assetBrowser_ = VAssetBrowserMgr::defualtManager().browseWithType(
      VAssetBrowseTypeiTunesSharing, handle, handle,
      [](const VError& error) { KVLOG_ERROR(KOVA_TAG_APP, "Browse medias, %s", describe(error).c_str()); });
}

// Every browse result replaces the whole list and emits listReloaded; the browse type is not used.
void KVRecordingsController::browserHandleWithIDs(const VAssetList& ids, int) {
  model_->setItems(ids);
  emit listReloaded();
}

void KVRecordingsController::collectionView(const QModelIndex& index) {
  if (!index.isValid()) return;
  if (index.row() == 0) openMyBroadcasts();
  else didSelectItemAtIndexPath(index);
}

void KVRecordingsController::didSelectItemAtIndexPath(const QModelIndex& index) {
  const QString path = model_->pathAt(index.row());
  if (path.isEmpty()) return;
  // Only one sheet at a time: an open one is dismissed before the new one is made.
  if (sheet_) sheet_->dismiss();

  auto* sheet = new kv::qt::ActionSheet(model_->titleAt(index.row()), this);
  sheet->setHandlerTiming(kv::qt::ActionSheet::HandlerTiming::DidDismiss);
  QPointer<KVRecordingsController> self(this);
  // Each choice carries the file, not the row: the list may change while
  // the sheet is open.
  auto act = [self, path](void (KVRecordingsController::*action)(const QString&)) {
    // self is checked so that a choice made after the gallery is deleted does nothing.
    return [self, path, action] {
      if (self) (self->*action)(path);
    };
  };
  sheet->addButton(localizedString("Play"), act(&KVRecordingsController::play));
  sheet->addButton(localizedString("Open In..."), act(&KVRecordingsController::openIn));
  sheet->addButton(localizedString("Save to Camera Roll"), act(&KVRecordingsController::saveToCameraRoll));
  sheet->setDestructiveButton(localizedString("Delete"), act(&KVRecordingsController::deleteItemAtIndexPath));
  sheet->setCancelButton(localizedString("Cancel"));
  sheet_ = sheet;
  sheet->showFromRect(list_->viewport(), list_->visualRect(index));
}

bool KVRecordingsController::isListed(const QString& filePath) const {
  // Row 0 is the "my broadcasts" entry, not a file, so only rows above 0 count. An empty path is
  // never listed. The actions recheck this so a file removed meanwhile is ignored.
  return !filePath.isEmpty() && model_->rowOfPath(filePath) > 0;
}

QRect KVRecordingsController::rectOfPath(const QString& filePath) const {
  return list_->visualRect(model_->index(model_->rowOfPath(filePath)));
}

void KVRecordingsController::play(const QString& filePath) {
  if (!isListed(filePath)) return;
  // The player's backend is FFmpeg, which is opened on first use.
  if (auto missing = kv::media::openMediaLibraries()) {
    kv::qt::AlertView::show(
        window(), localizedString("Cannot Play"),
        localizedString("A media library cannot be loaded:\n%1").arg(QString::fromStdString(*missing)),
        localizedString("OK"), {}, nullptr);
    return;
  }
  // Only one player window at a time: the previous one is closed before the new one opens.
  if (player_) player_->close();
  auto* player = new KVPlayerWindow(filePath, this);
  player_ = player;
  connect(player, &KVPlayerWindow::finished, this, &KVRecordingsController::moviePlaybackFinishedCallback);
  player->play();
}

void KVRecordingsController::moviePlaybackFinishedCallback() {
  // Only the window of this gallery reports here; it closes and deletes
  // itself.
  player_ = nullptr;
}

void KVRecordingsController::openIn(const QString& filePath) {
  if (!isListed(filePath)) return;
  // A menu still open from an earlier choice is closed first.
  if (openInMenu_) openInMenu_->close();
  const std::string path = filePath.toStdString();
  auto apps = kv::app::OpenWith::appsForFile(path);
  if (apps.empty()) {
    KVUtility::showErrorToast(localizedString("No application can open this recording."), this);
    return;
  }

  auto* menu = new QMenu(this);
  menu->setObjectName("openInMenu");
  menu->setAttribute(Qt::WA_DeleteOnClose);
  QPointer<KVRecordingsController> self(this);
  for (const auto& app : apps) {
    QIcon icon = QIcon::fromTheme(QString::fromStdString(app.icon));
    // A name the icon theme does not know, but which is an absolute path, is loaded as an icon
    // file.
    if (icon.isNull() && !app.icon.empty() && app.icon.front() == '/') icon = QIcon(QString::fromStdString(app.icon));
    QAction* action = menu->addAction(icon, QString::fromStdString(app.name));
    action->setObjectName(QString::fromStdString(app.id));
    // The id and name are captured by value, and the listing is rechecked when chosen, since the
    // menu may outlive the row.
    connect(action, &QAction::triggered, this, [self, filePath, id = app.id, name = app.name] {
      if (!self || !self->isListed(filePath)) return;
      std::string error;
      if (!kv::app::OpenWith::launch(id, filePath.toStdString(), &error)) {
        KVLOG_ERROR(KOVA_TAG_APP, "Open in %s failed, %s", id.c_str(), error.c_str());
        KVUtility::showErrorToast(
            localizedString("%1 could not open this recording.").arg(QString::fromStdString(name)), self.data());
      }
    });
  }
  openInMenu_ = menu;
  QRect rect = rectOfPath(filePath);
  // If the file has no valid row rectangle, the menu opens at the viewport's top-left corner.
  menu->popup(list_->viewport()->mapToGlobal(rect.isValid() ? rect.center() : QPoint(0, 0)));
}

void KVRecordingsController::saveToCameraRoll(const QString& filePath) {
  if (!isListed(filePath)) return;
  const std::filesystem::path source(filePath.toStdString());
  const std::filesystem::path videos = kv::foundation::AppPaths::videosDir();
  QPointer<KVRecordingsController> self(this);
  // The copy can take a while for a long recording: off the GUI thread, and
  // the toast tells what really happened.
  kv::dispatch::dispatchAsync(kv::dispatch::Priority::Default, [self, source, videos]() mutable {
    auto result = kv::app::KVRecordingFiles::saveVideoCopy(source, videos);
    kv::dispatch::postMain([self = std::move(self), result] {
      // A failure is logged even if the gallery is gone; the toast and signal need it alive.
      // saveFinished carries the copy's path on success and an empty string on failure.
      if (!result.ok) KVLOG_ERROR(KOVA_TAG_APP, "Save to Videos failed, %s", result.error.c_str());
      if (!self) return;
      if (result.ok) KVUtility::showInfoToast(localizedString("Save Successfully!"), self.data());
      else KVUtility::showErrorToast(localizedString("Save failed!"), self.data());
      emit self->saveFinished(result.ok, result.ok ? QString::fromStdString(result.path.string()) : QString());
    });
  });
}

void KVRecordingsController::deleteItemAtIndexPath(const QString& filePath) {
  if (!isListed(filePath)) return;
  // Only a file directly in the documents folder is removed, and the row goes only after the
  // unlink succeeded.
  auto result =
      kv::app::KVRecordingFiles::removeDocumentFile(filePath.toStdString(), kv::foundation::AppPaths::documentsDir());
  if (!result.ok) {
    // The file is still there, so its row stays.
    KVLOG_ERROR(KOVA_TAG_APP, "Delete recording failed, %s", result.error.c_str());
    return;
  }
  model_->removePath(filePath);
}

QString KVRecordingsController::viewerMePageURL(const QString& scheme, const std::string& accountId) {
  // The account id is percent-escaped so it cannot break the query string.
  return scheme + QStringLiteral("://open?user_id=") + QString::fromStdString(kv::net::percentEscape(accountId)) +
         QStringLiteral("&goto=me_page");
}

void KVRecordingsController::openMyBroadcasts() {
  const Config* config = Config::def();
  // The configuration flag picks which viewer scheme the link uses.
  QString scheme = QString::fromStdString(config->isTamo() ? config->schemeViewerTamo() : config->schemeViewerKova());
  auto account = KTAccount::loadMemo();
  if (!account || !account->id() || account->id()->empty()) {
    // Nobody signed in: no "me" page to show; the viewer's page instead.
    KVBox::openViewerWithURLString(std::nullopt, this);
    return;
  }
  KVBox::openViewerWithURLString(viewerMePageURL(scheme, *account->id()), this);
}

bool KVRecordingsController::eventFilter(QObject* watched, QEvent* event) {
  // Any release on the viewport ends the press animation, wherever the pointer is.
  if (watched == list_->viewport() && event->type() == QEvent::MouseButtonRelease) {
    cell_->release();
  } else if (watched == list_ && event->type() == QEvent::KeyPress) {
    auto* e = static_cast<QKeyEvent*>(event);
    // Keyboard activation acts like a click: row 0 opens my broadcasts and other rows the sheet.
    // Returning true keeps the list from handling the key too.
    if (e->key() == Qt::Key_Return || e->key() == Qt::Key_Enter || e->key() == Qt::Key_Space) {
      collectionView(list_->currentIndex());
      return true;
    }
  }
  return QWidget::eventFilter(watched, event);
}
