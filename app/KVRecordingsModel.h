// The recordings gallery's list: row 0 is the entry that opens the viewer on
// the user's broadcasts, then one row per recording in the media kit's order.
// Everything known about a recording is kept by its file, so facts and
// thumbnails that arrive late land on that file's row wherever it is now,
// and a file that is still listed after a reload keeps what is known of it.
// A long listing is taken in batches, one per turn of the event loop, so the
// window stays responsive while a thousand rows arrive. Thumbnails are kept
// for a fixed number of recordings (the most recently shown ones): a row
// whose thumbnail was let go asks for it again when it is shown.
// Answers from the media kit land in an inbox and are applied together, a
// bounded slice per turn of the event loop, so a flood of answers never
// holds the GUI thread in one stretch.
#pragma once

#include <list>
#include <mutex>

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QAbstractListModel>
#include <QHash>
#include <QImage>
#include <QPixmap>
#include <QPointer>
#include <QSize>
#include <QString>

#include "VMediaKit/Core/VMediaTypes.h"

class VAssetParserCenter;

class KVRecordingsModel : public QAbstractListModel {
  Q_OBJECT
 public:
  enum Kind { BroadcastsEntry = 0, Recording = 1 };
  enum Role {
    KindRole = Qt::UserRole + 1,
    TimeTextRole,       // "HH:MM:SS" once the facts are known, else ""
    SizeTextRole,       // "12MB" once the facts are known, else ""
    PathRole,           // the recording's file path ("" for row 0)
    FactsKnownRole,     // true once the media kit has answered the facts
    ThumbnailKnownRole  // true once the media kit has answered the thumbnail
  };

  // Thumbnails are kept scaled to the box the list draws them in.
  static QSize thumbnailSize();
  // Recordings taken from a listing per turn of the event loop.
  static constexpr int kListBatch = 64;
  // Thumbnails kept in memory; the first rows of a listing ask for theirs at once.
  static constexpr int kThumbnailCache = 160;
  // Answers applied per turn of the event loop at most, and the time they
  // may take before the rest waits for the next turn.
  static constexpr int kAnswerSlice = 128;
  static constexpr int kAnswerSliceMs = 8;
  // The whole milliseconds of a duration in seconds; zero for anything that
  // is not a finite, non-negative number of a size that can be shown.
  static uint64_t durationMilliseconds(double seconds);

  explicit KVRecordingsModel(QObject* parent = nullptr);
  ~KVRecordingsModel() override;

  int rowCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  Qt::ItemFlags flags(const QModelIndex& index) const override;

  // Replaces the list with the browser's list (only file URLs are listed)
  // and asks the media kit for what is not known yet. The first batch is in
  // the list on return, the rest follow on the next turns of the event loop.
  void setItems(const VAssetList& items);
  // Whether rows of the last listing are still to come.
  bool isListing() const { return !pending_.empty(); }
  // Whether answers are waiting to be applied.
  bool hasPendingAnswers() const;
  // Thumbnails held now (at most kThumbnailCache).
  int thumbnailsHeld() const { return int(thumbLru_.size()); }
  // Removes the recording's row; the others keep their order.
  bool removePath(const QString& path);

  // The row of the recording, or -1 when it is not listed now.
  int rowOfPath(const QString& path) const;
  QString pathAt(int row) const;
  QString titleAt(int row) const;
  int recordingCount() const { return int(paths_.size()); }
  QStringList paths() const;

  // The images of row 0 and of a recording whose thumbnail is not known.
  static QPixmap broadcastsImage();
  static QPixmap placeholderImage();

 signals:
  // Facts or thumbnails of listed recordings have arrived (once per slice
  // of answers applied, with the recordings it changed).
  void itemsUpdated(const QStringList& paths);

 private:
  struct Entry {
    QString title;
    uint64_t stamp[3] = {0, 0, 0};  // size, change time, inode: a replaced file is read again
    uint64_t request = 0;           // answers of older requests are dropped
    bool factsKnown = false;
    bool thumbKnown = false;
    QString timeText, sizeText;
    QPixmap thumbnail;
    bool thumbAsked = false;  // a thumbnail request is out or answered
    bool held = false;        // the thumbnail is in thumbLru_
    VURL url;
    std::list<QString>::iterator lru;  // valid while the thumbnail is held
  };
  struct Pending {
    QString path;
    VURL url;
  };
  // One answer of the media kit, waiting to be applied on the GUI thread.
  struct Answer {
    QString path;
    uint64_t request = 0;
    bool thumbnail = false;  // a thumbnail tile, else facts
    std::shared_ptr<class VAssetInfo> facts;
    QImage tile;
  };
  // Shared with the callbacks and the thumbnail queue, so an answer that
  // arrives after the model is gone lands somewhere harmless.
  struct Inbox {
    std::mutex mutex;
    std::vector<Answer> answers;
    bool drainPosted = false;
  };
  static void deliver(const std::shared_ptr<Inbox>& inbox, const QPointer<KVRecordingsModel>& model, Answer answer);
  // Applies a bounded slice of the inbox and tells the view once.
  void drainAnswers();

  // Moves the rows to the new list with the fewest changes.
  void applyList(const std::vector<QString>& paths, const QHash<QString, bool>& listed);
  // Takes the next batch of the pending listing into the list.
  void takeBatch();
  void request(const QString& path, Entry& entry, const VURL& url, bool thumbnailToo);
  void requestThumbnail(const QString& path, Entry& entry) const;
  void holdThumbnail(const QString& path, Entry& entry, QPixmap thumbnail);
  void forget(const QString& path);
  // Each answers whether the row changed.
  bool applyFacts(const QString& path, uint64_t request, const std::shared_ptr<class VAssetInfo>& facts);
  // The thumbnail drawn off the GUI thread (null when there is none).
  bool thumbnailReady(const QString& path, uint64_t request, QImage tile);
  void rebuildIndex();
  void rowChanged(const QString& path);

  std::vector<QString> paths_;    // listed recordings, in the browser's order
  QHash<QString, int> rowIndex_;  // path -> row
  // Mutable: a row shown for the first time asks for its thumbnail, and a
  // shown thumbnail becomes the most recent one.
  mutable QHash<QString, Entry> entries_;
  mutable std::list<QString> thumbLru_;  // most recently shown first
  std::shared_ptr<VAssetParserCenter> center_;
  mutable uint64_t nextRequest_ = 1;
  // The listing still to take, in its order, and which of it is taken.
  std::vector<Pending> pending_;
  size_t pendingDone_ = 0;
  uint64_t listing_ = 0;  // a newer listing replaces the batches of an older one
  std::shared_ptr<Inbox> inbox_ = std::make_shared<Inbox>();
  std::deque<Answer> backlog_;  // taken from the inbox, not applied yet (GUI thread only)
};
