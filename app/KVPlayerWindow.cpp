#include "app/KVPlayerWindow.h"

#include <malloc.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <utility>

#include <QAudioDevice>
#include <QAudioOutput>
#include <QCloseEvent>
#include <QFileInfo>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMediaDevices>
#include <QMediaPlayer>
#include <QMutex>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QSlider>
#include <QStackedWidget>
#include <QStyle>
#include <QToolButton>
#include <QVBoxLayout>
#include <QVideoFrame>
#include <QVideoSink>
#include <QVideoWidget>
#include <QWindow>

#include "VMediaKit/Core/MediaReader.h"
#include "app/I18N.h"
#include "platform/dispatch/MainQueue.h"
#include "platform/dispatch/Queues.h"
#include "platform/foundation/Log.h"
#include "platform/media/MediaLibraries.h"

namespace {

QString clock(qint64 ms) {
  qint64 s = qMax<qint64>(ms, 0) / 1000;
  if (s >= 3600)
    return QStringLiteral("%1:%2:%3")
        .arg(s / 3600)
        .arg((s / 60) % 60, 2, 10, QLatin1Char('0'))
        .arg(s % 60, 2, 10, QLatin1Char('0'));
  return QStringLiteral("%1:%2").arg(s / 60, 2, 10, QLatin1Char('0')).arg(s % 60, 2, 10, QLatin1Char('0'));
}

// Qt's FFmpeg backend tells, at every start of a player, of each GPU
// interface it tries for decoding and that it falls back to the processor;
// on most machines some interfaces are missing. Those lines go to the log's
// debug level instead of the terminal; every other message goes on as before.
std::atomic<QtMessageHandler> g_nextHandler{nullptr};

bool isDecoderProbeLine(QtMsgType type, const QString& message) {
  static const char* const kProbeLines[] = {
      "Checking HW acceleration for decoder", "Checking HW context:",     "Using above hw context.",
      "Could not create hw context:",         "No HW accelerators found",
  };
  const QString line = message.trimmed();
  if (type == QtDebugMsg)
    for (const char* start : kProbeLines)
      if (line.startsWith(QLatin1String(start))) return true;
  // Without a GPU the picture is converted on the processor, which is the
  // normal case here too, though Qt warns of it.
  return (type == QtDebugMsg || type == QtWarningMsg) &&
         line.endsWith(QLatin1String(": No RHI backend. Using CPU conversion."));
}

void quietDecoderProbe(QtMsgType type, const QMessageLogContext& context, const QString& message) {
  if (isDecoderProbeLine(type, message)) {
    KV_LOG_DEBUG("Player: %s", message.trimmed().toUtf8().constData());
    return;
  }
  if (QtMessageHandler next = g_nextHandler.load()) next(type, context, message);
  else std::fprintf(stderr, "%s\n", qPrintable(qFormatLogMessage(type, context, message)));
}

// Puts the filter in front of whatever handler is in place now (once in
// front, it stays).
void installQuietDecoderProbe() {
  // Opening FFmpeg routes its own lines through the log, where a hardware
  // device that cannot be opened is no error (the gallery opens it before it
  // makes a player, and tells when it cannot).
  kv::media::openMediaLibraries();
  QtMessageHandler previous = qInstallMessageHandler(quietDecoderProbe);
  if (previous != quietDecoderProbe) g_nextHandler = previous;
}

// Tests hold the rotation back with it; benchmarks turn the trim off.
std::function<void()> g_beforeRotationRead;
bool g_trimAfterClose = true;

}  // namespace

// The picture: Qt's own video output, which scales the frames and turns
// them as each frame says (on the GPU where there is one). The player
// delivers into a sink of ours; each frame goes on from there marked with
// the file's display rotation, which the player leaves aside. Nothing is
// passed on until the rotation is known, so a portrait recording never
// flashes up sideways: the latest frame waits until then.
class KVVideoView : public QVideoWidget {
 public:
  explicit KVVideoView(QWidget* parent) : QVideoWidget(parent), sink_(new QVideoSink(this)), output_(videoSink()) {
    // Frames arrive on the player's rendering thread and go on from there,
    // as they do into Qt's own output.
    QObject::connect(
        sink_, &QVideoSink::videoFrameChanged, this, [this](const QVideoFrame& frame) { deliver(frame); },
        Qt::DirectConnection);
  }
  QVideoSink* sink() const { return sink_; }
  int rotation() const {
    QMutexLocker lock(&mutex_);
    return rotation_;
  }
  void setRotation(int clockwiseDegrees) {
    // Qt turns by quarter turns, which is what recordings carry.
    const int quarters = ((clockwiseDegrees % 360 + 360) % 360 + 45) / 90 % 4;
    QMutexLocker lock(&mutex_);
    rotation_ = quarters * 90;
    if (waiting_.isValid()) pass(std::exchange(waiting_, QVideoFrame()));
  }

 private:
  void deliver(const QVideoFrame& frame) {
    QMutexLocker lock(&mutex_);
    if (rotation_ < 0) waiting_ = frame;
    else pass(frame);
  }
  // With the lock held, so that a waiting frame cannot follow a newer one.
  void pass(QVideoFrame frame) {
    if (frame.isValid()) frame.setRotationAngle(QVideoFrame::RotationAngle(rotation_));
    output_->setVideoFrame(frame);
  }

  QVideoSink* const sink_;
  QVideoSink* const output_;
  mutable QMutex mutex_;
  QVideoFrame waiting_;
  int rotation_ = -1;  // not known yet
};

KVPlayerWindow::KVPlayerWindow(const QString& filePath, QWidget* parent) : QWidget(parent, Qt::Window) {
  setObjectName("playerWindow");
  setAttribute(Qt::WA_DeleteOnClose);
  setWindowTitle(QFileInfo(filePath).fileName());
  resize(800, 520);

  stack_ = new QStackedWidget(this);
  stack_->setObjectName("playerStack");
  video_ = new KVVideoView(stack_);
  video_->setObjectName("playerVideo");
  error_ = new QLabel(stack_);
  error_->setObjectName("playerError");
  error_->setTextFormat(Qt::PlainText);
  error_->setWordWrap(true);
  error_->setAlignment(Qt::AlignCenter);
  error_->setMargin(24);
  error_->setStyleSheet("QLabel { color: white; background: black; font-size: 15px; }");
  // Black around and behind the picture, as players are.
  stack_->setStyleSheet("QStackedWidget#playerStack { background: black; }");
  stack_->addWidget(video_);
  stack_->addWidget(error_);

  playPause_ = new QToolButton(this);
  playPause_->setObjectName("playPauseButton");
  playPause_->setIcon(style()->standardIcon(QStyle::SP_MediaPause));
  playPause_->setToolTip(localizedString("Play / Pause"));
  seek_ = new QSlider(Qt::Horizontal, this);
  seek_->setObjectName("seekSlider");
  seek_->setRange(0, 0);
  time_ = new QLabel(this);
  time_->setObjectName("playerTime");
  time_->setTextFormat(Qt::PlainText);
  time_->setText(clock(0) + QStringLiteral(" / ") + clock(0));
  fullScreen_ = new QToolButton(this);
  fullScreen_->setObjectName("fullScreenButton");
  fullScreen_->setIcon(style()->standardIcon(QStyle::SP_TitleBarMaxButton));
  fullScreen_->setToolTip(localizedString("Full Screen"));
  fullScreen_->setCheckable(true);
  done_ = new QPushButton(localizedString("Done"), this);
  done_->setObjectName("doneButton");

  auto* controls = new QHBoxLayout;
  controls->setContentsMargins(10, 6, 10, 8);
  controls->setSpacing(8);
  controls->addWidget(playPause_);
  controls->addWidget(seek_, 1);
  controls->addWidget(time_);
  controls->addWidget(fullScreen_);
  controls->addWidget(done_);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  layout->addWidget(stack_, 1);
  layout->addLayout(controls);

  installQuietDecoderProbe();
  player_ = new QMediaPlayer(this);
  // The FFmpeg backend crashes when an audio output is attached and the
  // system has no audio device.
  if (!QMediaDevices::audioOutputs().isEmpty()) {
    audio_ = new QAudioOutput(this);
    player_->setAudioOutput(audio_);
  }
  player_->setVideoOutput(video_->sink());

  connect(player_, &QMediaPlayer::mediaStatusChanged, this, &KVPlayerWindow::mediaStatusChanged);
  connect(player_, &QMediaPlayer::errorOccurred, this, &KVPlayerWindow::errorOccurred);
  connect(player_, &QMediaPlayer::playbackStateChanged, this, &KVPlayerWindow::playbackStateChanged);
  connect(player_, &QMediaPlayer::durationChanged, this, &KVPlayerWindow::durationChanged);
  connect(player_, &QMediaPlayer::positionChanged, this, &KVPlayerWindow::positionChanged);
  connect(seek_, &QSlider::sliderMoved, this, [this](int value) { player_->setPosition(value); });
  // Clicks on the groove and the arrow and page keys: 1 s and 10 s steps.
  seek_->setSingleStep(1000);
  seek_->setPageStep(10000);
  connect(seek_, &QSlider::actionTriggered, this, [this](int action) {
    if (action != QAbstractSlider::SliderMove) player_->setPosition(seek_->sliderPosition());
  });
  connect(seek_, &QSlider::sliderReleased, this, [this] { player_->setPosition(seek_->value()); });
  connect(playPause_, &QToolButton::clicked, this, [this] { togglePlay(); });
  connect(fullScreen_, &QToolButton::clicked, this, [this] { toggleFullScreen(); });
  connect(done_, &QPushButton::clicked, this, [this] { close(); });

  QFileInfo info(filePath);
  if (!info.isFile() || !info.isReadable()) {
    showError(localizedString("The file cannot be read."));
  } else {
    readRotation(info.absoluteFilePath());
    player_->setSource(QUrl::fromLocalFile(info.absoluteFilePath()));
  }
}

QVideoSink* KVPlayerWindow::videoSink() const { return video_ ? video_->sink() : nullptr; }

int KVPlayerWindow::rotation() const { return video_ ? video_->rotation() : -1; }

void KVPlayerWindow::setBeforeRotationReadForTesting(std::function<void()> hook) {
  g_beforeRotationRead = std::move(hook);
}

void KVPlayerWindow::setTrimAfterCloseForTesting(bool trim) { g_trimAfterClose = trim; }

void KVPlayerWindow::readRotation(const QString& filePath) {
  // The player leaves the file's display matrix aside: it is read here, as
  // the gallery reads it for the thumbnail, and the picture marks each frame
  // with it for Qt's output, which turns it.
  QPointer<KVVideoView> view(video_);
  auto read = [view, path = filePath.toStdString(), before = g_beforeRotationRead] {
    if (before) before();
    const auto facts = kv::vmediakit::readMediaFacts(path, std::chrono::seconds(5));
    const int rotation = facts ? facts->rotation : 0;
    kv::dispatch::postMain([view, rotation] {
      if (view) view->setRotation(rotation);
    });
  };
  kv::dispatch::dispatchAsync(kv::dispatch::Priority::Default, std::move(read));
}

void KVPlayerWindow::placeOverParent() {
  QWidget* over = parentWidget() ? parentWidget()->window() : nullptr;
  QScreen* screen = over && over->screen() ? over->screen() : this->screen();
  if (!screen) return;
  const QRect area = screen->availableGeometry();
  // The window manager frames the window once it shows: until then its frame
  // is taken to be the parent's, which has been framed by the same manager,
  // else room is kept for a title bar and borders.
  QMargins frame = windowHandle() ? windowHandle()->frameMargins() : QMargins();
  if (frame.isNull() && over && over->windowHandle()) frame = over->windowHandle()->frameMargins();
  if (frame.isNull() && QGuiApplication::platformName() == QLatin1String("xcb")) frame = QMargins(4, 32, 4, 4);
  resize(size().boundedTo(area.size().shrunkBy(frame).expandedTo(minimumSizeHint())));
  QRect placed(QPoint(0, 0), size().grownBy(frame));
  placed.moveCenter(over ? over->frameGeometry().center() : area.center());
  if (placed.right() > area.right()) placed.moveRight(area.right());
  if (placed.bottom() > area.bottom()) placed.moveBottom(area.bottom());
  if (placed.left() < area.left()) placed.moveLeft(area.left());
  if (placed.top() < area.top()) placed.moveTop(area.top());
  // The frame's top left goes there. Qt asks the window manager for that
  // only while the window has not been made: once made, a move places the
  // client area, and the title bar went above the screen.
  move(placed.topLeft());
}

KVPlayerWindow::~KVPlayerWindow() {
  // The player's threads deliver into the picture: they end before it goes.
  disconnect(player_, nullptr, this, nullptr);
  delete player_;
  player_ = nullptr;
  // The last frames are the picture's (the one waiting for the rotation, the
  // current one of our sink and of Qt's output): they go with it, here and
  // not with the other children after this body.
  delete video_;
  video_ = nullptr;
  // The decoder's frame buffers, all freed now, stay with malloc (frame-sized
  // blocks are not given back when freed): hand them back to the system.
  if (g_trimAfterClose) kv::dispatch::dispatchAsync(kv::dispatch::Priority::Background, [] { malloc_trim(0); });
  if (!finishedSent_) {
    finishedSent_ = true;
    emit finished();
  }
}

void KVPlayerWindow::play() {
  if (!isVisible()) placeOverParent();
  show();
  raise();
  activateWindow();
  if (errorText().isEmpty()) player_->play();
}

QString KVPlayerWindow::errorText() const { return stack_->currentWidget() == error_ ? error_->text() : QString(); }

void KVPlayerWindow::mediaStatusChanged() {
  const auto status = player_->mediaStatus();
  // A recording that ended before its first fragment has tracks but no
  // sample: it loads, and its end comes at once, at 0 of 0.
  if (status == QMediaPlayer::EndOfMedia && errorText().isEmpty() && player_->duration() <= 0 &&
      player_->position() <= 0) {
    showError(localizedString("The recording holds no pictures."));
  } else if (status == QMediaPlayer::EndOfMedia && errorText().isEmpty()) {
    close();
  } else if (status == QMediaPlayer::InvalidMedia && errorText().isEmpty()) {
    showError(player_->errorString());
  }
}

void KVPlayerWindow::errorOccurred() {
  if (player_->error() == QMediaPlayer::NoError || !errorText().isEmpty()) return;
  showError(player_->errorString());
}

void KVPlayerWindow::playbackStateChanged() {
  playPause_->setIcon(style()->standardIcon(
      player_->playbackState() == QMediaPlayer::PlayingState ? QStyle::SP_MediaPause : QStyle::SP_MediaPlay));
}

void KVPlayerWindow::durationChanged() {
  seek_->setRange(0, int(qMin<qint64>(player_->duration(), INT_MAX)));
  updateTime();
}

void KVPlayerWindow::positionChanged() {
  if (!seek_->isSliderDown()) seek_->setValue(int(qMin<qint64>(player_->position(), INT_MAX)));
  updateTime();
}

void KVPlayerWindow::showError(const QString& detail) {
  QString text = localizedString("\"%1\" cannot be played.").arg(windowTitle());
  if (!detail.isEmpty()) text += QStringLiteral("\n\n") + detail;
  error_->setText(text);
  stack_->setCurrentWidget(error_);
  playPause_->setIcon(style()->standardIcon(QStyle::SP_MediaPlay));
  playPause_->setEnabled(false);
  seek_->setEnabled(false);
  fullScreen_->setEnabled(false);
  player_->stop();
}

void KVPlayerWindow::togglePlay() {
  if (player_->playbackState() == QMediaPlayer::PlayingState) player_->pause();
  else player_->play();
}

void KVPlayerWindow::toggleFullScreen() {
  if (isFullScreen()) showNormal();
  else showFullScreen();
  fullScreen_->setChecked(isFullScreen());
}

void KVPlayerWindow::updateTime() {
  time_->setText(clock(player_->position()) + QStringLiteral(" / ") + clock(player_->duration()));
}

void KVPlayerWindow::closeEvent(QCloseEvent* event) {
  player_->stop();
  if (!finishedSent_) {
    finishedSent_ = true;
    emit finished();
  }
  QWidget::closeEvent(event);
}

void KVPlayerWindow::keyPressEvent(QKeyEvent* event) {
  switch (event->key()) {
    case Qt::Key_Space: togglePlay(); return;
    case Qt::Key_F: toggleFullScreen(); return;
    case Qt::Key_Escape:
      if (isFullScreen()) toggleFullScreen();
      else close();
      return;
    default: QWidget::keyPressEvent(event);
  }
}
