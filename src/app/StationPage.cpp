/*
 * Presents the station's rows to Qt table views and paints their progress as bars. The model holds
 * its own copy of the rows, replaced whole or one at a time, and notifies the views of both. The
 * Progress cell carries a plain number from percent(), which the delegate reads back as the bar's
 * value.
 */
#include "app/StationPage.h"

#include <algorithm>

#include <QApplication>
#include <QColor>
#include <QPainter>
#include <QStyleOptionProgressBar>

namespace ZelvoBrisa {

namespace {
// The order must follow the Column enum, since the section number indexes this list.
const QStringList kStationHeaders{"Channel", "Project", "Device", "State", "Progress", "Last line"};
QString q(const std::string& s) { return QString::fromStdString(s); }
}  // namespace

StationTableModel::StationTableModel(QObject* parent) : QAbstractTableModel(parent) {}

int StationTableModel::rowCount(const QModelIndex& parent) const {
    // A valid parent is a cell, and the cells of a flat table have no children.
    return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

int StationTableModel::columnCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : ColumnCount; }

int StationTableModel::percent(int row) const {
    if (row < 0 || row >= static_cast<int>(rows_.size())) return 0;
    const StationRow& r = rows_[static_cast<std::size_t>(row)];
    // Without a total there is nothing to divide by, so only the state can tell an empty bar from
    // a full one.
    if (r.total <= 0) return r.state == "flashed" ? 100 : 0;
    // Multiplying first keeps the fraction: 512 of 2048 gives 51200 / 2048 = 25. Bytes beyond the
    // total stay at 100.
    return static_cast<int>(std::clamp<std::int64_t>(r.bytes * 100 / r.total, 0, 100));
}

QVariant StationTableModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= static_cast<int>(rows_.size())) return {};
    const StationRow& r = rows_[static_cast<std::size_t>(index.row())];
    if (role == Qt::ForegroundRole && index.column() == State) {
        if (r.state == "flashed") return QColor(0x1b, 0x7a, 0x2e);
        if (r.state == "failed" || r.state == "aborted") return QColor(0xc6, 0x28, 0x28);
        // An empty value leaves the view's default text colour for the other states.
        return {};
    }
    if (role == Qt::ToolTipRole && index.column() == LastLine) return q(r.lastLine);
    if (role != Qt::DisplayRole) return {};
    switch (index.column()) {
        case Name: return q(r.name);
        case Project: return q(r.project);
        case Device: return q(r.device);
        case State: return q(r.state);
        // Returned as a number, not text with a percent sign, because the delegate reads it with
        // toInt().
        case Progress: return percent(index.row());
        case LastLine: return q(r.lastLine);
    }
    return {};
}

QVariant StationTableModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation == Qt::Horizontal && role == Qt::DisplayRole && section < kStationHeaders.size())
        return kStationHeaders[section];
    return {};
}

void StationTableModel::setRows(const std::vector<StationRow>& rows) {
    // A reset makes views drop their selection and scroll state, so updates to a single row go
    // through setRow() instead.
    beginResetModel();
    rows_ = rows;
    endResetModel();
}

void StationTableModel::setRow(std::size_t index, const StationRow& row) {
    if (index >= rows_.size()) return;
    rows_[index] = row;
    const int r = static_cast<int>(index);
    // The bottom right cell is inclusive, hence ColumnCount - 1. this-> is needed because the
    // parameter hides the index() method.
    emit dataChanged(this->index(r, 0), this->index(r, ColumnCount - 1));
}

QString StationTableModel::cell(int row, int column) const {
    // A position outside the table gives an invalid index and so an empty string.
    return data(index(row, column), Qt::DisplayRole).toString();
}

void ProgressBarDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const {
    QStyleOptionProgressBar bar;
    bar.rect = option.rect.adjusted(2, 2, -2, -2);
    bar.minimum = 0;
    bar.maximum = 100;
    bar.progress = index.data(Qt::DisplayRole).toInt();
    bar.text = QString::number(bar.progress) + "%";
    bar.textVisible = true;
    // State_Horizontal tells the style which way to draw the bar; without it newer Qt styles draw
    // it upright.
    bar.state = option.state | QStyle::State_Horizontal;
    // An option may come without a widget, in which case the application's style draws the bar.
    const QStyle* style = option.widget ? option.widget->style() : QApplication::style();
    style->drawControl(QStyle::CE_ProgressBar, &bar, painter, option.widget);
}

}  // namespace ZelvoBrisa
