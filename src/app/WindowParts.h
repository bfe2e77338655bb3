#pragma once
// What the window's page and view files share: texts, colours, section
// headers and the read-only grids. Not for use outside the window.
#include <string>

#include <QAbstractItemView>
#include <QColor>
#include <QString>
#include <QStringList>

#include "app/PanelRules.h"

class QHBoxLayout;
class QLabel;
class QTableView;
class QWidget;

namespace ZelvoBrisa {

inline QString q(const std::string& s) { return QString::fromStdString(s); }

QColor resultQColor(ResultColour colour);

// A read-only section header as the pages use them.
QLabel* header(const QString& text, QWidget* parent);
// A page's title with its picture, in a new row the caller adds.
QLabel* pageHeading(const QString& text, const QString& iconKey, QWidget* parent, QHBoxLayout*& row);
void readOnlyGrid(QTableView* grid, QAbstractItemView::SelectionMode mode);
// Columns as wide as their header or the widest text they will hold.
void fitColumns(QTableView* grid, const QStringList& samples);

// The Flash button on its normal background, and in alarm (red, while it reads "Abort").
inline constexpr const char* kFlashIdle =
    "QPushButton#Flashbtn { color: white; background: #2e7d32; font-weight: bold; font-size: 15pt;"
    " border: 1px solid #1b5e20; border-radius: 4px; padding: 6px 28px; }"
    "QPushButton#Flashbtn:hover { background: #388e3c; }"
    "QPushButton#Flashbtn:pressed { background: #1b5e20; }";
inline constexpr const char* kFlashAlarm =
    "QPushButton#Flashbtn { color: white; background: #c62828; font-weight: bold; font-size: 15pt;"
    " border: 1px solid #8e0000; border-radius: 4px; padding: 6px 28px; }"
    "QPushButton#Flashbtn:hover { background: #d32f2f; }"
    "QPushButton#Flashbtn:pressed { background: #8e0000; }";

}  // namespace ZelvoBrisa
