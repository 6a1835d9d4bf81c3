// The recordings gallery: the entry that opens the viewer on the user's
// broadcasts, then the finished recordings at the top level of Documents
// with title, duration, size and thumbnail. The list follows the folder, so
// a recording that lands there appears by itself. Clicking a recording
// offers Play, Open In..., Save to Camera Roll and Delete; every action acts
// on the file that was clicked, looked up again in the list as it is then.
#pragma once

#include <memory>

#include <QPointer>
#include <QString>
#include <QWidget>

#include "VMediaKit/Core/VMediaTypes.h"

class KVPlayerWindow;
class KVRecordingsCell;
class KVRecordingsModel;
class QListView;
class QMenu;
class VAssetBrowser;

namespace kv::qt {
class ActionSheet;
}

class KVRecordingsController : public QWidget {
  Q_OBJECT
 public:
  explicit KVRecordingsController(QWidget* parent = nullptr);
  ~KVRecordingsController() override;

  // Lists the Documents folder and follows its changes.
  void setupMediaURLsBrowser();
  // A list from the browser (first listing or a change) replaces the rows.
  void browserHandleWithIDs(const VAssetList& ids, int type);

  // A click on a row: row 0 opens the viewer, a recording the action sheet.
  void collectionView(const QModelIndex& index);
  void didSelectItemAtIndexPath(const QModelIndex& index);

  // The actions, each for the file that was clicked; none acts on a file
  // that is no longer listed.
  void play(const QString& filePath);
  void openIn(const QString& filePath);
  void saveToCameraRoll(const QString& filePath);
  void deleteItemAtIndexPath(const QString& filePath);
  // Section 0: the viewer's "me" page of the signed-in account.
  void openMyBroadcasts();

  // "<scheme>://open?user_id=<id, percent-encoded>&goto=me_page".
  static QString viewerMePageURL(const QString& scheme, const std::string& accountId);

  KVRecordingsModel* model() const { return model_; }
  QListView* listView() const { return list_; }
  // What is showing now (null when nothing is).
  kv::qt::ActionSheet* actionSheet() const;
  QMenu* openInMenu() const;
  KVPlayerWindow* playerWindow() const;

 signals:
  // A list from the browser has replaced the rows.
  void listReloaded();
  // A copy to the Videos folder ended; savedPath is "" when it failed.
  void saveFinished(bool ok, const QString& savedPath);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void moviePlaybackFinishedCallback();
  bool isListed(const QString& filePath) const;
  QRect rectOfPath(const QString& filePath) const;

  KVRecordingsModel* model_ = nullptr;
  QListView* list_ = nullptr;
  KVRecordingsCell* cell_ = nullptr;
  std::shared_ptr<VAssetBrowser> assetBrowser_;
  QPointer<kv::qt::ActionSheet> sheet_;
  QPointer<QMenu> openInMenu_;
  QPointer<KVPlayerWindow> player_;
};
