#include "app/KVPlayerWindow.h"

#include <QAudioDevice>
#include <QAudioOutput>
#include <QCloseEvent>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMediaDevices>
#include <QMediaPlayer>
#include <QPushButton>
#include <QSlider>
#include <QStackedWidget>
#include <QStyle>
#include <QToolButton>
#include <QVBoxLayout>
#include <QVideoWidget>

#include "app/I18N.h"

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

}  // namespace

KVPlayerWindow::KVPlayerWindow(const QString& filePath, QWidget* parent) : QWidget(parent, Qt::Window) {
  setObjectName("playerWindow");
  setAttribute(Qt::WA_DeleteOnClose);
  setWindowTitle(QFileInfo(filePath).fileName());
  resize(800, 520);

  stack_ = new QStackedWidget(this);
  stack_->setObjectName("playerStack");
  video_ = new QVideoWidget(stack_);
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
  QPalette dark = video_->palette();
  dark.setColor(QPalette::Window, Qt::black);
  video_->setPalette(dark);
  video_->setAutoFillBackground(true);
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

  player_ = new QMediaPlayer(this);
  // The FFmpeg backend crashes when an audio output is attached and the
  // system has no audio device.
  if (!QMediaDevices::audioOutputs().isEmpty()) {
    audio_ = new QAudioOutput(this);
    player_->setAudioOutput(audio_);
  }
  player_->setVideoOutput(video_);

  // Connected by name: the program opens Qt Multimedia only when a player is
  // first made, and a typed connection would need its meta-object at start.
  connect(player_, SIGNAL(mediaStatusChanged(QMediaPlayer::MediaStatus)), this, SLOT(mediaStatusChanged()));
  connect(player_, SIGNAL(errorOccurred(QMediaPlayer::Error, QString)), this, SLOT(errorOccurred()));
  connect(player_, SIGNAL(playbackStateChanged(QMediaPlayer::PlaybackState)), this, SLOT(playbackStateChanged()));
  connect(player_, SIGNAL(durationChanged(qint64)), this, SLOT(durationChanged()));
  connect(player_, SIGNAL(positionChanged(qint64)), this, SLOT(positionChanged()));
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
  if (!info.isFile() || !info.isReadable()) showError(localizedString("The file cannot be read."));
  else player_->setSource(QUrl::fromLocalFile(info.absoluteFilePath()));
}

KVPlayerWindow::~KVPlayerWindow() {
  if (!finishedSent_) {
    finishedSent_ = true;
    emit finished();
  }
}

void KVPlayerWindow::play() {
  show();
  raise();
  activateWindow();
  if (errorText().isEmpty()) player_->play();
}

QString KVPlayerWindow::errorText() const { return stack_->currentWidget() == error_ ? error_->text() : QString(); }

void KVPlayerWindow::mediaStatusChanged() {
  const auto status = player_->mediaStatus();
  if (status == QMediaPlayer::EndOfMedia && errorText().isEmpty()) {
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
