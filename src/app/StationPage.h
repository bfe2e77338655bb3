#pragma once
// The station's rows on the Flash page: one per channel with its name,
// project, device, state, a progress bar and its last line.
#include <vector>

#include <QAbstractTableModel>
#include <QStyledItemDelegate>

#include "app/StationLogic.h"

namespace ZelvoBrisa {

class StationTableModel final : public QAbstractTableModel {
public:
    enum Column { Name, Project, Device, State, Progress, LastLine, ColumnCount };

    explicit StationTableModel(QObject* parent = nullptr);
    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;

    void setRows(const std::vector<StationRow>& rows);
    void setRow(std::size_t index, const StationRow& row);
    QString cell(int row, int column) const;
    // 0..100
    int percent(int row) const;

private:
    std::vector<StationRow> rows_;
};

// The Progress column drawn as a progress bar.
class ProgressBarDelegate final : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;
    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
};

}  // namespace ZelvoBrisa
