// The one way a user-visible text is looked up: the process's localisation
// table ("Localizable"), keyed by the English text; the key itself when no
// translation is installed. The widgets of this layer call it directly; the
// application's localizedString() is this lookup with its own English
// entries on top.
#pragma once

#include <QString>

namespace kv::qt {

QString localizedText(const char* key);

}  // namespace kv::qt
