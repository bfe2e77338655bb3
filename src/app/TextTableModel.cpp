#include "app/TextTableModel.h"

namespace ZelvoBrisa {

TextTableModel::TextTableModel(QStringList headers, QObject* parent)
    : QAbstractTableModel(parent), headers_(std::move(headers)) {}

int TextTableModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

int TextTableModel::columnCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : headers_.size(); }

QVariant TextTableModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= static_cast<int>(rows_.size())) return {};
    const Row& row = rows_[static_cast<std::size_t>(index.row())];
    if (role == Qt::DisplayRole) return index.column() < row.cells.size() ? row.cells[index.column()] : QString();
    if (role == Qt::ForegroundRole && row.colour.isValid()) return row.colour;
    return {};
}

QVariant TextTableModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation == Qt::Horizontal && role == Qt::DisplayRole && section < headers_.size()) return headers_[section];
    return {};
}

void TextTableModel::append(QStringList cells, QColor colour) {
    const int at = static_cast<int>(rows_.size());
    beginInsertRows({}, at, at);
    rows_.push_back({std::move(cells), colour});
    endInsertRows();
}

void TextTableModel::clear() {
    if (rows_.empty()) return;
    beginResetModel();
    rows_.clear();
    endResetModel();
}

QString TextTableModel::cell(int row, int column) const {
    return data(index(row, column), Qt::DisplayRole).toString();
}

QColor TextTableModel::colour(int row) const {
    return row < static_cast<int>(rows_.size()) ? rows_[static_cast<std::size_t>(row)].colour : QColor();
}

}  // namespace ZelvoBrisa
