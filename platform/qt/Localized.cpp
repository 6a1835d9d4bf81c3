#include "platform/qt/Localized.h"

#include <QCoreApplication>

namespace kv::qt {

QString localizedText(const char* key) {
  // One context for every looked-up text, as one localisation table.
  return QCoreApplication::translate("Localizable", key);
}

}  // namespace kv::qt
