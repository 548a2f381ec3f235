// The job list as the list view shows it: four columns over the engine's TJobList ("File",
// "Directory", "Output Name", "Done"). The model holds no rows of its own; Refresh() after a change.
#pragma once

#include "batch/joblist.h"

#include <QAbstractTableModel>

namespace vellumor {

class TJobListModel : public QAbstractTableModel {
    Q_OBJECT
public:
    enum Column { ColFile, ColDirectory, ColOutputName, ColDone, ColumnCount };

    TJobListModel(TJobList& jobs, QObject* parent = nullptr);

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;

    // The rows changed in number or order.
    void Refresh();
    // Only marks changed (the "Done" column): repaint without losing the selection.
    void RefreshMarks();

    // Column widths of the list view (the last one fills the rest).
    static int ColumnWidth(int column);

private:
    TJobList& jobs_;
    int rows_ = 0; // rows as last reported to the view
};

} // namespace vellumor
