/*
 * Feeds a Qt table view from the engine's job list. Cell contents are read from the list on each
 * request, while the row count is a cached number that changes only inside a model reset. Whoever
 * alters the list therefore has to call one of the two refresh methods before the view shows the
 * new state.
 */
#include "app/joblistmodel.h"

#include <QFile>

namespace vellumor {

namespace {
constexpr const char* kHeaders[] = {"File", "Directory", "Output Name", "Done"};
// Both arrays are indexed by the Column enum, so a new column needs an entry at the same position
// in each.
constexpr int kWidths[] = {100, 263, 120, 0};
} // namespace

TJobListModel::TJobListModel(TJobList& jobs, QObject* parent)
    : QAbstractTableModel(parent), jobs_(jobs), rows_(static_cast<int>(jobs.Count())) {}

int TJobListModel::rowCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : rows_; }

int TJobListModel::columnCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : ColumnCount; }

QVariant TJobListModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= rows_) return {};
    if (role == Qt::TextAlignmentRole)
        return QVariant::fromValue(Qt::Alignment(index.column() == ColFile ? Qt::AlignLeft | Qt::AlignVCenter
                                                                           : Qt::AlignCenter));
    if (role != Qt::DisplayRole && role != Qt::ToolTipRole) return {};
    const TJob job = jobs_.Job(static_cast<size_t>(index.row()));
    switch (index.column()) {
    // The job keeps its names as byte strings; decodeName turns them into text with Qt's file name
    // encoding.
    case ColFile: return QFile::decodeName(QByteArray::fromStdString(job.Caption));
    case ColDirectory: return QFile::decodeName(QByteArray::fromStdString(job.Folder));
    case ColOutputName:
        return job.OutputName ? QFile::decodeName(QByteArray::fromStdString(*job.OutputName)) : QString();
    case ColDone:
        // The error mark counts only once Done is set; until then the cell stays empty.
        if (!job.Done) return QString();
        return job.DoneWithErrors ? QStringLiteral("Yes, with errors") : QStringLiteral("Yes");
    default: return {};
    }
}

QVariant TJobListModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation != Qt::Horizontal || section < 0 || section >= ColumnCount) return {};
    if (role == Qt::DisplayRole) return QString::fromLatin1(kHeaders[section]);
    if (role == Qt::TextAlignmentRole)
        return QVariant::fromValue(Qt::Alignment(section == ColFile ? Qt::AlignLeft | Qt::AlignVCenter
                                                                    : Qt::AlignCenter));
    return {};
}

void TJobListModel::Refresh() {
    beginResetModel();
    // The count may change only between the begin and end calls, or the view would hold indexes
    // that no longer match the model.
    rows_ = static_cast<int>(jobs_.Count());
    endResetModel();
}

void TJobListModel::RefreshMarks() {
    // A repaint cannot announce new or missing rows: with 3 rows reported and 5 in the list, only
    // a full reset brings them in.
    if (static_cast<size_t>(rows_) != jobs_.Count()) {
        Refresh();
        return;
    }
    // An empty list has no last row to name, so nothing is emitted.
    if (rows_ > 0) emit dataChanged(index(0, 0), index(rows_ - 1, ColumnCount - 1));
}

int TJobListModel::ColumnWidth(int column) {
    return column >= 0 && column < ColumnCount ? kWidths[column] : 0;
}

} // namespace vellumor
