// The application's icon.
#pragma once

#include <QIcon>
#include <QImage>
#include <QString>

// The installed theme's icon of the application, else the built-in one.
QIcon applicationIcon();

// A PNG file (or resource) read with libpng, which Qt Gui loads anyway: Qt's
// own reader first loads every image format plugin (GIF, ICO, JPEG with
// libjpeg) to ask whether one wants the file, which the first window does
// not need. Null when the file is missing or no PNG.
QImage readPngImage(const QString& path);
