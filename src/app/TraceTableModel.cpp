#include "app/TraceTableModel.h"

#include <QColor>

#include "app/PanelRules.h"
#include "app/WindowParts.h"

namespace ZelvoBrisa {

namespace {
const QStringList kTraceHeaders{"Timestamp", "Tx/Rx", "Message ID", "DLC", "Data Byte(s)"};
}  // namespace

TraceTableModel::TraceTableModel(QObject* parent) : QAbstractTableModel(parent) {}

int TraceTableModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

int TraceTableModel::columnCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : kTraceHeaders.size();
}

QVariant TraceTableModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= static_cast<int>(rows_.size())) return {};
    const TraceEntry& entry = *rows_[static_cast<std::size_t>(index.row())];
    const bool dataColumn = index.column() == 4;
    if (role == Qt::ForegroundRole) return QColor(Qt::black);
    if (role == Qt::ToolTipRole && dataColumn && entry.bytes.size() > kShownBytes)
        return q(traceRow(entry).DataBytes);
    if (role != Qt::DisplayRole) return {};
    switch (index.column()) {
        case 0: return q(traceTimestamp(entry.time));
        case 1: return q(entry.kind);
        case 2: return q(entry.messageId);
        case 3: return QString::number(entry.length);
        case 4: return q(traceDataCell(entry, kShownBytes));
    }
    return {};
}

QVariant TraceTableModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation == Qt::Horizontal && role == Qt::DisplayRole && section < kTraceHeaders.size())
        return kTraceHeaders[section];
    return {};
}

void TraceTableModel::append(const std::vector<TraceEntryPtr>& rows) {
    if (rows.empty()) return;
    const int at = static_cast<int>(rows_.size());
    beginInsertRows({}, at, at + static_cast<int>(rows.size()) - 1);
    rows_.insert(rows_.end(), rows.begin(), rows.end());
    endInsertRows();
}

void TraceTableModel::clear() {
    if (rows_.empty()) return;
    beginResetModel();
    rows_.clear();
    rows_.shrink_to_fit();
    endResetModel();
}

QString TraceTableModel::cell(int row, int column) const {
    return data(index(row, column), Qt::DisplayRole).toString();
}

}  // namespace ZelvoBrisa
