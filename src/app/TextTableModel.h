#pragma once
#include <vector>

#include <QAbstractTableModel>
#include <QColor>
#include <QStringList>

namespace ZelvoBrisa {

// Rows of texts appended at the end, each with its own text colour.
class TextTableModel final : public QAbstractTableModel {
public:
    TextTableModel(QStringList headers, QObject* parent = nullptr);
    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;

    void append(QStringList cells, QColor colour = {});
    void clear();
    QString cell(int row, int column) const;
    QColor colour(int row) const;

private:
    struct Row {
        QStringList cells;
        QColor colour;
    };
    QStringList headers_;
    std::vector<Row> rows_;
};

}  // namespace ZelvoBrisa
