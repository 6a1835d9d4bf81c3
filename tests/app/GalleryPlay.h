// A recording played from the gallery as a person plays it: a click on its
// row, then on Play in the action sheet that opens.
#pragma once

#include <QListView>
#include <QMenu>
#include <QPointer>
#include <QString>
#include <gtest/gtest.h>

#include "app/KVPlayerWindow.h"
#include "app/KVRecordingsController.h"
#include "app/KVRecordingsModel.h"
#include "tests/support/qt/GuiTest.h"

namespace kv::test {

// Waits for the recording at `path` to be listed, then plays it. The
// player, or null (with a failure added) when a step did not come.
inline QPointer<KVPlayerWindow> playFromGallery(KVRecordingsController* gallery, const QString& path) {
  KVRecordingsModel* model = gallery->model();
  if (!qtWaitUntil([&] { return model->rowOfPath(path) > 0; })) {
    ADD_FAILURE() << path.toStdString() << " is not listed";
    return nullptr;
  }
  const QRect row = gallery->listView()->visualRect(model->index(model->rowOfPath(path)));
  QMenu* sheet = nullptr;
  if (!clickAt(gallery->listView()->viewport(), row.center()) || !qtWaitUntil([&] {
        sheet = findByName<QMenu>("actionSheet");
        return sheet && sheet->isVisible();
      })) {
    ADD_FAILURE() << "no action sheet for " << path.toStdString();
    return nullptr;
  }
  if (!clickMenuAction(sheet, "Play") || !qtWaitUntil([&] { return gallery->playerWindow() != nullptr; })) {
    ADD_FAILURE() << "Play opened no player";
    return nullptr;
  }
  return gallery->playerWindow();
}

}  // namespace kv::test
