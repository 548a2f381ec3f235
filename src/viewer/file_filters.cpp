#include "viewer/file_filters.h"

namespace vellumor {

QStringList QtNameFilters(const QString& filter, bool allSupported) {
    QStringList result;
    QStringList every;
    const QStringList parts = filter.split(QLatin1Char('|'));
    for (qsizetype i = 0; i + 1 < parts.size(); i += 2) {
        QStringList patterns;
        for (const QString& p : parts[i + 1].split(QLatin1Char(';'))) {
            const QString trimmed = p.trimmed();
            if (trimmed.isEmpty()) continue;
            patterns << (trimmed == QLatin1String("*.*") ? QStringLiteral("*") : trimmed);
        }
        if (patterns.isEmpty()) patterns << QStringLiteral("*");
        patterns.removeDuplicates();
        for (const QString& p : patterns)
            if (p != QLatin1String("*") && !every.contains(p)) every << p;
        QString description = parts[i];
        // "All Files (*.*)" already shows its pattern: Qt reads the last parentheses as the patterns.
        const qsizetype open = description.lastIndexOf(QLatin1Char('('));
        if (open > 0 && description.endsWith(QLatin1Char(')')) &&
            (description.mid(open + 1).startsWith(QLatin1Char('*'))))
            description = description.left(open).trimmed();
        result << QStringLiteral("%1 (%2)").arg(description, patterns.join(QLatin1Char(' ')));
    }
    if (allSupported && result.size() > 1 && !every.isEmpty())
        result.prepend(QStringLiteral("All supported images (%1)").arg(every.join(QLatin1Char(' '))));
    return result;
}

} // namespace vellumor
