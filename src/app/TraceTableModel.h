#pragma once
#include <cstddef>
#include <memory>
#include <vector>

#include <QAbstractTableModel>

namespace ZelvoBrisa {

// The record of a trace row (app/PanelRules.h).
struct TraceEntry;
using TraceEntryPtr = std::shared_ptr<const TraceEntry>;

// The trace grid over the records themselves: a cell's text is made when it
// is drawn, the Data cell cut to kShownBytes (its tooltip has them all).
class TraceTableModel final : public QAbstractTableModel {
public:
    static constexpr std::size_t kShownBytes = 128;

    explicit TraceTableModel(QObject* parent = nullptr);
    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;

    void append(const std::vector<TraceEntryPtr>& rows);
    void clear();
    QString cell(int row, int column) const;

private:
    std::vector<TraceEntryPtr> rows_;
};

}  // namespace ZelvoBrisa
