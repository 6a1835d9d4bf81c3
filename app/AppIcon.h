// The application's icon.
#pragma once

#include <QIcon>
#include <QImage>
#include <QString>

// The icon built into the program.
QIcon builtInApplicationIcon();

// The icon theme's picture of the application (the installed one, or what a
// user's theme puts in its place); null when no theme has one. Looking it up
// reads the themes' indexes, which takes longer than anything else the
// first window needs from the icon.
QIcon themedApplicationIcon();

// A PNG file (or resource) read with libpng, which Qt Gui loads anyway: Qt's
// own reader first loads every image format plugin (GIF, ICO, JPEG with
// libjpeg) to ask whether one wants the file, which the first window does
// not need. Null when the file is missing or no PNG.
QImage readPngImage(const QString& path);
