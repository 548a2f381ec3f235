// File-dialog filters: the windows write them as "Description|*.a;*.b|Description|*.c" and Qt's file
// dialogs take one "Description (*.a *.b)" entry per description. One converter serves every dialog.
#pragma once

#include <QString>
#include <QStringList>

namespace vellumor {

// One Qt name filter per description, in order; patterns are trimmed, an entry without any gets "*".
QStringList QtNameFilters(const QString& filter);

} // namespace vellumor
