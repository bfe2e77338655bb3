#include "app/WindowParts.h"

#include <QFont>
#include <QFontMetrics>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QTableView>

#include "app/Icons.h"

namespace ZelvoBrisa {

QColor resultQColor(ResultColour colour) {
    if (colour == ResultColour::Red) return QColor(0xc6, 0x28, 0x28);
    if (colour == ResultColour::Green) return QColor(0x1b, 0x7a, 0x2e);
    return {};
}

QLabel* header(const QString& text, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setObjectName("sectionHeader");
    label->setStyleSheet(
        "QLabel#sectionHeader { background: #dde6f0; color: #1b2a3a; font-weight: bold; padding: 4px 8px;"
        " border: 1px solid #b8c6d6; border-radius: 2px; }"
        "QLabel#sectionHeader:disabled { color: #5a6570; }");
    return label;
}

QLabel* pageHeading(const QString& text, const QString& iconKey, QWidget* parent, QHBoxLayout*& row) {
    row = new QHBoxLayout;
    auto* picture = new QLabel(parent);
    picture->setPixmap(drawIcon(iconKey, 32));
    auto* title = new QLabel(text, parent);
    QFont font = title->font();
    font.setPointSizeF(font.pointSizeF() * 1.35);
    font.setBold(true);
    title->setFont(font);
    row->addWidget(picture);
    row->addWidget(title);
    row->addStretch(1);
    return title;
}

void readOnlyGrid(QTableView* grid, QAbstractItemView::SelectionMode mode) {
    grid->setEditTriggers(QAbstractItemView::NoEditTriggers);
    grid->setSelectionBehavior(QAbstractItemView::SelectRows);
    grid->setSelectionMode(mode);
    grid->verticalHeader()->setVisible(false);
    grid->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    grid->verticalHeader()->setDefaultSectionSize(grid->fontMetrics().height() + 8);
    grid->horizontalHeader()->setHighlightSections(false);
    grid->setWordWrap(false);
}

void fitColumns(QTableView* grid, const QStringList& samples) {
    QHeaderView* h = grid->horizontalHeader();
    const QFontMetrics cells(grid->font());
    const QFontMetrics heads(h->font());
    for (int c = 0; c < samples.size(); ++c) {
        const QString title = grid->model()->headerData(c, Qt::Horizontal).toString();
        const int width = std::max(cells.horizontalAdvance(samples[c]), heads.horizontalAdvance(title)) + 24;
        h->setSectionResizeMode(c, QHeaderView::Fixed);
        grid->setColumnWidth(c, width);
    }
    h->setStretchLastSection(true);
}

}  // namespace ZelvoBrisa
