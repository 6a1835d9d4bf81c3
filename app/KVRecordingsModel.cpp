#include "app/KVRecordingsModel.h"

#include <sys/stat.h>

#include <cmath>
#include <limits>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QImage>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QTimer>

#include "NLUtility/NLUtility.h"
#include "VMediaKit/Core/VAssetInfo.h"
#include "VMediaKit/Core/VAssetParser.h"
#include "app/I18N.h"
#include "platform/dispatch/MainQueue.h"
#include "platform/dispatch/Queues.h"

namespace {

bool statOf(const QString& path, uint64_t stamp[3]) {
  struct stat st {};
  if (::stat(QFile::encodeName(path).constData(), &st) != 0) return false;
  stamp[0] = uint64_t(st.st_size);
  stamp[1] = uint64_t(st.st_mtim.tv_sec) * 1000000000ull + uint64_t(st.st_mtim.tv_nsec);
  stamp[2] = uint64_t(st.st_ino);
  return true;
}

QPixmap drawnImage(bool broadcast) {
  const QSize box = KVRecordingsModel::thumbnailSize();
  const qreal dpr = 2.0;  // sharp on high-density screens, scaled down elsewhere
  QPixmap pixmap(box * dpr);
  pixmap.setDevicePixelRatio(dpr);
  pixmap.fill(Qt::transparent);
  QPainter p(&pixmap);
  p.setRenderHint(QPainter::Antialiasing);
  QRectF r(0.5, 0.5, box.width() - 1.0, box.height() - 1.0);
  QPainterPath frame;
  frame.addRoundedRect(r, 6, 6);
  if (broadcast) {
    p.fillPath(frame, QColor(36, 159, 255));
    QPointF c = r.center();
    p.setBrush(Qt::white);
    p.setPen(Qt::NoPen);
    p.drawEllipse(c, 5, 5);
    p.setBrush(Qt::NoBrush);
    p.setPen(QPen(Qt::white, 2.4, Qt::SolidLine, Qt::RoundCap));
    for (int i = 1; i <= 2; ++i) {
      qreal radius = 5 + 8 * i;
      QRectF arc(c.x() - radius, c.y() - radius, 2 * radius, 2 * radius);
      p.drawArc(arc, -40 * 16, 80 * 16);
      p.drawArc(arc, 140 * 16, 80 * 16);
    }
  } else {
    p.fillPath(frame, QColor(226, 229, 233));
    QPointF c = r.center();
    QPainterPath triangle;
    triangle.moveTo(c.x() - 7, c.y() - 10);
    triangle.lineTo(c.x() + 11, c.y());
    triangle.lineTo(c.x() - 7, c.y() + 10);
    triangle.closeSubpath();
    p.fillPath(triangle, QColor(160, 166, 173));
  }
  return pixmap;
}

// A packaged image when the application ships one under that name.
QPixmap namedImage(const char* name, bool broadcast) {
  QPixmap packaged(QStringLiteral(":/images/%1.png").arg(QLatin1String(name)));
  if (!packaged.isNull())
    return packaged.scaled(KVRecordingsModel::thumbnailSize(), Qt::KeepAspectRatio, Qt::SmoothTransformation);
  return drawnImage(broadcast);
}

// Thumbnails are drawn here, off the GUI thread: a screenful of answers
// arriving together would otherwise hold it for tens of milliseconds.
kv::dispatch::SerialQueue& thumbnailQueue() {
  static auto* queue = new kv::dispatch::SerialQueue("kv-thumbnails");  // lives as long as the process
  return *queue;
}

QImage toThumbnail(const VImage& image) {
  if (image.width <= 0 || image.height <= 0 || image.stride < image.width * 4 ||
      image.bytes.size() < size_t(image.stride) * size_t(image.height))
    return {};
  // BGRA bytes are Qt's 32-bit RGB layout on a little-endian machine; the
  // fourth byte is not used as transparency.
  const QImage view(image.bytes.data(), image.width, image.height, image.stride, QImage::Format_RGB32);
  const QSize box = KVRecordingsModel::thumbnailSize();
  const QImage picture = view.scaled(box, Qt::KeepAspectRatio, Qt::SmoothTransformation);
  // Drawn once into the finished tile (rounded, letterboxed on dark), so a
  // row's paint is one plain copy while the list scrolls.
  QImage tile(box, QImage::Format_ARGB32_Premultiplied);
  tile.fill(Qt::transparent);
  QPainter p(&tile);
  p.setRenderHint(QPainter::Antialiasing);
  QPainterPath rounded;
  rounded.addRoundedRect(QRectF(QPointF(0, 0), QSizeF(box)), 6, 6);
  p.fillPath(rounded, QColor(36, 38, 41));
  p.setClipPath(rounded);
  QRect target(QPoint(0, 0), picture.size());
  target.moveCenter(QRect(QPoint(0, 0), box).center());
  p.drawImage(target, picture);
  p.end();
  return tile;
}

}  // namespace

QSize KVRecordingsModel::thumbnailSize() { return QSize(104, 62); }

uint64_t KVRecordingsModel::durationMilliseconds(double seconds) {
  if (!std::isfinite(seconds) || seconds < 0) return 0;
  double ms = std::floor(seconds * 1000.0);
  // Beyond this a double no longer holds whole milliseconds, and the cast
  // would be undefined from 2^64 on.
  if (!(ms < 9007199254740992.0)) return 0;
  return uint64_t(ms);
}

KVRecordingsModel::KVRecordingsModel(QObject* parent)
    : QAbstractListModel(parent), center_(VAssetParserCenter::defaultCenter()) {}

KVRecordingsModel::~KVRecordingsModel() = default;

int KVRecordingsModel::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : 1 + int(paths_.size());
}

Qt::ItemFlags KVRecordingsModel::flags(const QModelIndex& index) const {
  if (!index.isValid()) return Qt::NoItemFlags;
  return Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemNeverHasChildren;
}

QVariant KVRecordingsModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() < 0 || index.row() >= rowCount()) return {};
  if (index.row() == 0) {
    switch (role) {
      case Qt::DisplayRole: return localizedString("My Broadcast Strems");
      case TimeTextRole: return localizedString("Open my broadcast streams list");
      case SizeTextRole:
      case PathRole: return QString();
      case Qt::DecorationRole: {
        static const QPixmap image = broadcastsImage();
        return image;
      }
      case KindRole: return int(BroadcastsEntry);
      case FactsKnownRole:
      case ThumbnailKnownRole: return true;
      default: return {};
    }
  }
  const QString& path = paths_[size_t(index.row() - 1)];
  auto it = entries_.find(path);
  if (it == entries_.end()) return {};
  Entry& e = *it;
  switch (role) {
    case Qt::DisplayRole:
    case Qt::ToolTipRole: return e.title;
    case TimeTextRole: return e.timeText;
    case SizeTextRole: return e.sizeText;
    case PathRole: return path;
    case Qt::DecorationRole: {
      if (!e.thumbnail.isNull()) {
        thumbLru_.splice(thumbLru_.begin(), thumbLru_, e.lru);
        return e.thumbnail;
      }
      // Shown without its thumbnail: never asked yet, or let go since.
      if (!e.thumbAsked) requestThumbnail(path, e);
      static const QPixmap placeholder = placeholderImage();
      return placeholder;
    }
    case KindRole: return int(Recording);
    case FactsKnownRole: return e.factsKnown;
    case ThumbnailKnownRole: return e.thumbKnown;
    default: return {};
  }
}

void KVRecordingsModel::setItems(const VAssetList& items) {
  std::vector<Pending> listing;
  QHash<QString, bool> seen;
  for (const auto& id : items) {
    const auto* url = std::get_if<VURL>(&id);
    if (!url || !url->isFileURL() || url->path().empty()) continue;
    QString path = QString::fromStdString(url->path());
    if (seen.contains(path)) continue;
    seen.insert(path, true);
    listing.push_back({std::move(path), *url});
  }
  pending_ = std::move(listing);
  pendingDone_ = 0;
  ++listing_;
  takeBatch();
}

void KVRecordingsModel::takeBatch() {
  std::vector<QString> changed;  // listed before, but the file is another one now
  const size_t end = std::min(pending_.size(), pendingDone_ + size_t(kListBatch));
  for (size_t i = pendingDone_; i < end; ++i) {
    const Pending& item = pending_[i];
    uint64_t stamp[3] = {0, 0, 0};
    statOf(item.path, stamp);
    auto it = entries_.find(item.path);
    if (it != entries_.end() && std::equal(stamp, stamp + 3, it->stamp)) continue;  // known as it is
    if (it != entries_.end()) {
      changed.push_back(item.path);
      forget(item.path);
    }
    // The new entry is complete (title and all) before its row appears;
    // the answers to it come later through the main queue. The first rows
    // of a listing (those shown first) ask for their thumbnails at once.
    Entry fresh;
    std::copy(stamp, stamp + 3, fresh.stamp);
    fresh.url = item.url;
    request(item.path, entries_.insert(item.path, fresh).value(), item.url, i < size_t(kThumbnailCache));
  }
  pendingDone_ = end;
  // The list so far: what is taken, and what was listed before and is
  // still in the listing, in the listing's order.
  std::vector<QString> paths;
  QHash<QString, bool> listed;
  paths.reserve(pending_.size());
  for (size_t i = 0; i < pending_.size(); ++i) {
    const QString& path = pending_[i].path;
    if (i < pendingDone_ || rowIndex_.contains(path)) {
      paths.push_back(path);
      listed.insert(path, true);
    }
  }
  applyList(paths, listed);
  for (const auto& path : changed) rowChanged(path);
  if (pendingDone_ < pending_.size()) {
    QTimer::singleShot(0, this, [this, listing = listing_] {
      if (listing == listing_) takeBatch();
    });
  } else {
    pending_.clear();
    pendingDone_ = 0;
  }
}

void KVRecordingsModel::applyList(const std::vector<QString>& paths, const QHash<QString, bool>& listed) {
  if (paths == paths_) return;
  // Rows that went away, bottom up, a run of neighbours at a time.
  for (int i = int(paths_.size()) - 1; i >= 0;) {
    if (listed.contains(paths_[size_t(i)])) {
      --i;
      continue;
    }
    int first = i;
    while (first > 0 && !listed.contains(paths_[size_t(first - 1)])) --first;
    beginRemoveRows({}, first + 1, i + 1);
    for (int k = first; k <= i; ++k) forget(paths_[size_t(k)]);
    paths_.erase(paths_.begin() + first, paths_.begin() + i + 1);
    endRemoveRows();
    i = first - 1;
  }
  // The rows that stay usually keep their order (a folder lists in a stable
  // order); new ones are then inserted where they belong, a run at a time,
  // and the view keeps its scroll position.
  QHash<QString, bool> staying;
  for (const auto& p : paths_) staying.insert(p, true);
  std::vector<QString> kept;
  for (const auto& p : paths)
    if (staying.contains(p)) kept.push_back(p);
  if (kept != paths_) {
    beginResetModel();
    paths_ = paths;
    rebuildIndex();
    endResetModel();
    return;
  }
  for (size_t i = 0; i < paths.size();) {
    if (i < paths_.size() && paths_[i] == paths[i]) {
      ++i;
      continue;
    }
    size_t end = i;
    while (end < paths.size() && !staying.contains(paths[end])) ++end;
    if (end == i) {  // cannot happen while the kept rows are in order; never loop
      beginResetModel();
      paths_ = paths;
      endResetModel();
      break;
    }
    beginInsertRows({}, int(i) + 1, int(end));
    paths_.insert(paths_.begin() + long(i), paths.begin() + long(i), paths.begin() + long(end));
    endInsertRows();
    i = end;
  }
  rebuildIndex();
}

void KVRecordingsModel::request(const QString& path, Entry& entry, const VURL& url, bool thumbnailToo) {
  const uint64_t token = nextRequest_++;
  entry.request = token;
  QPointer<KVRecordingsModel> self(this);
  auto name = center_->parseMetaDataForID(url, [self, inbox = inbox_, path, token](VAssetInfoRef facts) {
    if (self) deliver(inbox, self, Answer{path, token, false, std::move(facts), {}});
  });
  entry.title = name ? QString::fromStdString(*name) : path.section(QLatin1Char('/'), -1);
  if (thumbnailToo) requestThumbnail(path, entry);
}

void KVRecordingsModel::requestThumbnail(const QString& path, Entry& entry) const {
  entry.thumbAsked = true;
  const uint64_t token = entry.request;
  QPointer<KVRecordingsModel> self(const_cast<KVRecordingsModel*>(this));
  center_->parseThumbnailForID(entry.url, nullptr, [self, inbox = inbox_, path, token](VImageRef image) {
    if (!self) return;
    // Not drawn for a row that went away or was asked again meanwhile.
    auto it = self->entries_.find(path);
    if (it == self->entries_.end() || it->request != token) return;
    if (!image) return deliver(inbox, self, Answer{path, token, true, nullptr, {}});
    thumbnailQueue().async([self, inbox, path, token, image] {
      deliver(inbox, self, Answer{path, token, true, nullptr, toThumbnail(*image)});
    });
  });
}

void KVRecordingsModel::deliver(const std::shared_ptr<Inbox>& inbox, const QPointer<KVRecordingsModel>& model,
                                Answer answer) {
  {
    std::lock_guard<std::mutex> lock(inbox->mutex);
    inbox->answers.push_back(std::move(answer));
    if (inbox->drainPosted) return;  // the drain already on its way takes this one too
    inbox->drainPosted = true;
  }
  // The QPointer is only read on the GUI thread, where the drain runs.
  kv::dispatch::postMain([model] {
    if (model) model->drainAnswers();
  });
}

bool KVRecordingsModel::hasPendingAnswers() const {
  std::lock_guard<std::mutex> lock(inbox_->mutex);
  return !backlog_.empty() || !inbox_->answers.empty();
}

void KVRecordingsModel::drainAnswers() {
  {
    std::lock_guard<std::mutex> lock(inbox_->mutex);
    for (auto& answer : inbox_->answers) backlog_.push_back(std::move(answer));
    inbox_->answers.clear();
  }
  QElapsedTimer clock;
  clock.start();
  int first = std::numeric_limits<int>::max(), last = -1;
  QStringList changed;
  for (int n = 0; !backlog_.empty() && n < kAnswerSlice && (n == 0 || clock.elapsed() < kAnswerSliceMs); ++n) {
    Answer answer = std::move(backlog_.front());
    backlog_.pop_front();
    const bool applied = answer.thumbnail ? thumbnailReady(answer.path, answer.request, std::move(answer.tile))
                                          : applyFacts(answer.path, answer.request, answer.facts);
    if (!applied) continue;
    const int row = rowOfPath(answer.path);
    if (row > 0) {
      first = std::min(first, row);
      last = std::max(last, row);
    }
    changed << answer.path;
  }
  // One change for the rows of the slice: the view repaints what it shows
  // of them once.
  if (last >= first) emit dataChanged(index(first), index(last));
  if (!changed.isEmpty()) emit itemsUpdated(changed);
  bool more = false;
  {
    std::lock_guard<std::mutex> lock(inbox_->mutex);
    more = !backlog_.empty() || !inbox_->answers.empty();
    if (!more) inbox_->drainPosted = false;
  }
  // The rest waits for the next turn: input, timers and paints come first.
  if (more) {
    QPointer<KVRecordingsModel> self(this);
    kv::dispatch::postMain([self] {
      if (self) self->drainAnswers();
    });
  }
}

void KVRecordingsModel::holdThumbnail(const QString& path, Entry& entry, QPixmap thumbnail) {
  if (entry.held) thumbLru_.erase(entry.lru);
  entry.thumbnail = std::move(thumbnail);
  thumbLru_.push_front(path);
  entry.lru = thumbLru_.begin();
  entry.held = true;
  // The least recently shown thumbnail goes; its row asks again when shown.
  while (int(thumbLru_.size()) > kThumbnailCache) {
    auto oldest = entries_.find(thumbLru_.back());
    thumbLru_.pop_back();
    if (oldest == entries_.end()) continue;
    oldest->thumbnail = QPixmap();
    oldest->held = false;
    oldest->thumbAsked = false;
  }
}

void KVRecordingsModel::forget(const QString& path) {
  auto it = entries_.find(path);
  if (it == entries_.end()) return;
  if (it->held) thumbLru_.erase(it->lru);
  entries_.erase(it);
}

bool KVRecordingsModel::applyFacts(const QString& path, uint64_t token, const VAssetInfoRef& facts) {
  auto it = entries_.find(path);
  if (it == entries_.end() || it->request != token) return false;  // gone, or asked again since
  it->factsKnown = true;
  if (facts) {
    if (auto size = facts->unsignedForKey(VMediaInfoKeySize))
      it->sizeText = QString::fromStdString(NLUtility::diskSizeToHumanString(*size));
    if (auto seconds = facts->numberForKey(VMediaInfoKeyDuration))
      it->timeText = QString::fromStdString(NLUtility::timeToHumanString(durationMilliseconds(*seconds)));
  }
  return true;
}

bool KVRecordingsModel::thumbnailReady(const QString& path, uint64_t token, QImage tile) {
  auto it = entries_.find(path);
  if (it == entries_.end() || it->request != token) return false;
  it->thumbKnown = true;
  if (!tile.isNull()) holdThumbnail(path, *it, QPixmap::fromImage(std::move(tile)));
  return true;
}

bool KVRecordingsModel::removePath(const QString& path) {
  int row = rowOfPath(path);
  if (row < 0) return false;
  beginRemoveRows({}, row, row);
  paths_.erase(paths_.begin() + (row - 1));
  forget(path);
  // A listing still being taken must not bring the row back.
  for (size_t i = 0; i < pending_.size(); ++i)
    if (pending_[i].path == path) {
      pending_.erase(pending_.begin() + long(i));
      if (i < pendingDone_) --pendingDone_;
      break;
    }
  rebuildIndex();
  endRemoveRows();
  return true;
}

int KVRecordingsModel::rowOfPath(const QString& path) const { return rowIndex_.value(path, -1); }

QString KVRecordingsModel::pathAt(int row) const {
  if (row < 1 || row > int(paths_.size())) return {};
  return paths_[size_t(row - 1)];
}

QString KVRecordingsModel::titleAt(int row) const { return data(index(row), Qt::DisplayRole).toString(); }

QStringList KVRecordingsModel::paths() const {
  QStringList out;
  for (const auto& p : paths_) out << p;
  return out;
}

QPixmap KVRecordingsModel::broadcastsImage() { return namedImage("kv_broadcast1", true); }
QPixmap KVRecordingsModel::placeholderImage() { return namedImage("Icon-152", false); }

void KVRecordingsModel::rebuildIndex() {
  rowIndex_.clear();
  for (size_t i = 0; i < paths_.size(); ++i) rowIndex_.insert(paths_[i], int(i) + 1);
}

void KVRecordingsModel::rowChanged(const QString& path) {
  int row = rowOfPath(path);
  if (row < 0) return;
  QModelIndex idx = index(row);
  emit dataChanged(idx, idx);
}
