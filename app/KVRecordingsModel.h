// The recordings gallery's list: row 0 is the entry that opens the viewer on
// the user's broadcasts, then one row per recording in the media kit's order.
// Everything known about a recording is kept by its file, so facts and
// thumbnails that arrive late land on that file's row wherever it is now,
// and a file that is still listed after a reload keeps what is known of it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QAbstractListModel>
#include <QHash>
#include <QPixmap>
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
  // The whole milliseconds of a duration in seconds; zero for anything that
  // is not a finite, non-negative number of a size that can be shown.
  static uint64_t durationMilliseconds(double seconds);

  explicit KVRecordingsModel(QObject* parent = nullptr);
  ~KVRecordingsModel() override;

  int rowCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  Qt::ItemFlags flags(const QModelIndex& index) const override;

  // Replaces the list with the browser's list (only file URLs are listed)
  // and asks the media kit for what is not known yet.
  void setItems(const VAssetList& items);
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
  // The facts or the thumbnail of a listed recording have arrived.
  void itemUpdated(const QString& path);

 private:
  struct Entry {
    QString title;
    uint64_t stamp[3] = {0, 0, 0};  // size, change time, inode: a replaced file is read again
    uint64_t request = 0;           // answers of older requests are dropped
    bool factsKnown = false;
    bool thumbKnown = false;
    QString timeText, sizeText;
    QPixmap thumbnail;
  };

  // Moves the rows to the new list with the fewest changes.
  void applyList(const std::vector<QString>& paths, const QHash<QString, bool>& listed);
  void request(const QString& path, Entry& entry, const VURL& url);
  void applyFacts(const QString& path, uint64_t request, const std::shared_ptr<class VAssetInfo>& facts);
  void applyThumbnail(const QString& path, uint64_t request, const std::shared_ptr<VImage>& image);
  void rebuildIndex();
  void rowChanged(const QString& path);

  std::vector<QString> paths_;    // listed recordings, in the browser's order
  QHash<QString, int> rowIndex_;  // path -> row
  QHash<QString, Entry> entries_;
  std::shared_ptr<VAssetParserCenter> center_;
  uint64_t nextRequest_ = 1;
};
