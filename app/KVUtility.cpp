/*
 * Shows a toast through ProgressHUD and posts its end to the main queue after the given delay.
 * When the delay ends, a toast still showing is hidden and given the completion; otherwise the
 * completion is run directly. The two shortcuts only choose the duration and pass no logo.
 */
#include "app/KVUtility.h"

#include <chrono>
#include <cmath>

#include <QLabel>
#include <QPointer>

#include "platform/dispatch/MainQueue.h"
#include "platform/qt/ProgressHUD.h"

using kv::qt::ProgressHUD;

void KVUtility::showToastWithMessage(const QString& message, const QPixmap& logo, double seconds, QWidget* view,
                                     std::function<void()> completion) {
  // QPointer turns null if the HUD is deleted with its view, which the delayed task checks. With a
  // null view it stays null, so only the completion runs after the delay.
  QPointer<ProgressHUD> hud;
  if (view) {
    hud = new ProgressHUD(view);
    hud->setObjectName("toast");
    if (logo.isNull()) {
      hud->setMode(ProgressHUD::Mode::Text);
    } else {
      auto* image = new QLabel();
      image->setObjectName("toastLogo");
      image->setPixmap(logo);
      hud->setCustomView(image);
      hud->setMode(ProgressHUD::Mode::CustomView);
    }
    hud->setLabelText(message);
    hud->show(true);
  }
  // A day at most: a longer (or a broken) duration is a caller's mistake.
  double ms = std::isfinite(seconds) ? std::clamp(seconds * 1000.0, 0.0, 86400e3) : 0.0;
  // Seconds become whole milliseconds: 1.5 gives 1500 and 0.0004 rounds to 0. A NaN or infinite
  // value, or a negative one, posts the task with no delay.
  kv::dispatch::MainQueue::get().postDelayed(std::chrono::milliseconds(std::llround(ms)),
                                             [hud, completion = std::move(completion)]() mutable {
                                               // The toast may be gone with its view, or hidden by someone who
                                               // cleared the view's overlays: the completion still runs.
                                               if (hud && !hud->isHiding()) {
                                                 // The completion is moved into the HUD rather than
                                                 // called here, so this branch never runs it itself.
                                                 hud->setCompletionBlock(std::move(completion));
                                                 hud->hide(true);
                                               } else if (completion) {
                                                 completion();
                                               }
                                             });
}

void KVUtility::showErrorToast(const QString& message, QWidget* view) {
  showToastWithMessage(message, QPixmap(), kErrorToastSeconds, view);
}

void KVUtility::showInfoToast(const QString& message, QWidget* view, std::function<void()> completion) {
  showToastWithMessage(message, QPixmap(), kInfoToastSeconds, view, std::move(completion));
}
