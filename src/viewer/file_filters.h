// File-dialog filters: the windows write them as "Description|*.a;*.b|Description|*.c" and Qt's file
// dialogs take one "Description (*.a *.b)" entry per description. One converter serves every dialog.
#pragma once

#include <QString>
#include <QStringList>

namespace vellumor {

// One Qt name filter per description, in order; patterns are trimmed, an entry without any gets "*".
// "*.*" stands for every file, also those without an extension ("*"), and is not repeated after a
// description that already shows it. With allSupported and more than one entry, an "All supported
// images" entry with every pattern of the other entries comes first (where the dialog starts).
QStringList QtNameFilters(const QString& filter, bool allSupported = false);

} // namespace vellumor
