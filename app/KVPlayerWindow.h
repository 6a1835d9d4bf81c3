// A window that plays one recording: video with play/pause, a seek bar, the
// time, full screen and Done. The picture is turned as the file says (a
// portrait recording plays upright). The window opens centred over its
// parent's window, inside the screen. It closes itself when the recording has
// played to its end; a file that cannot be played shows why instead of a
// black picture. Sound is played only when the system has an audio output.
#pragma once

#include <functional>

#include <QPointer>
#include <QString>
#include <QUrl>
#include <QWidget>

class QAudioOutput;
class QLabel;
class QMediaPlayer;
class QSlider;
class QStackedWidget;
class QToolButton;
class QPushButton;
class QVideoSink;
class KVVideoView;

class KVPlayerWindow : public QWidget {
  Q_OBJECT
 public:
  // A window of its own (deleted when closed), kept above parent's window.
  explicit KVPlayerWindow(const QString& filePath, QWidget* parent = nullptr);
  ~KVPlayerWindow() override;

  // Shows the window and starts playing.
  void play();

  QMediaPlayer* player() const { return player_; }
  // The frames the player delivers.
  QVideoSink* videoSink() const;
  // Clockwise degrees the picture is turned by; -1 until the file has been read.
  int rotation() const;
  bool hasAudioOutput() const { return audio_ != nullptr; }
  // The error shown, "" while none.
  QString errorText() const;

  // Tests: runs on the thread that reads a file's display rotation, before it
  // reads it, for windows made from now on; one that waits holds the
  // rotation back. An empty function: none.
  static void setBeforeRotationReadForTesting(std::function<void()> hook);
  // Benchmarks: whether a closed window hands the freed frame memory back to
  // the system (on by default), to show what the trim saves.
  static void setTrimAfterCloseForTesting(bool trim);

 signals:
  // The window is closing (end of the recording, Done, or the window closed).
  void finished();

 protected:
  void closeEvent(QCloseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;

 private:
  // The player's news; each reads what it needs from the player.
  void mediaStatusChanged();
  void errorOccurred();
  void playbackStateChanged();
  void durationChanged();
  void positionChanged();
  // Reads the file's display rotation off the GUI thread.
  void readRotation(const QString& filePath);
  // Sized to fit the screen and centred over the parent's window.
  void placeOverParent();
  // Shows that the file cannot be played, with the reason given.
  void showError(const QString& detail);
  void togglePlay();
  void toggleFullScreen();
  void updateTime();

  QMediaPlayer* player_ = nullptr;
  QAudioOutput* audio_ = nullptr;
  QStackedWidget* stack_ = nullptr;
  KVVideoView* video_ = nullptr;
  QLabel* error_ = nullptr;
  QToolButton* playPause_ = nullptr;
  QSlider* seek_ = nullptr;
  QLabel* time_ = nullptr;
  QToolButton* fullScreen_ = nullptr;
  QPushButton* done_ = nullptr;
  bool finishedSent_ = false;
};
