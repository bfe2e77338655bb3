/*
 * Supplies the application's file choosers as two replaceable functions, with Qt dialogs as the
 * default. A request's bar-separated filter is translated to Qt's form, the dialog runs modally,
 * and the chosen path comes back as UTF-8 text, or as nullopt on cancel.
 */
#include "app/FileDialogs.h"

#include <QFileDialog>
#include <QRegularExpression>

namespace ZelvoBrisa {
namespace {

QString initialName(const std::string& name) {
    // A blank name only cleared the field where it came from; Qt needs none.
    return QString::fromStdString(name).trimmed();
}

std::optional<std::string> qtOpen(QWidget* parent, const OpenFileRequest& r) {
    QFileDialog dialog(parent, QString::fromStdString(r.title));
    dialog.setFileMode(QFileDialog::ExistingFile);
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    dialog.setNameFilters(toQtFilters(r.filter));
    if (const QString name = initialName(r.initialFileName); !name.isEmpty()) dialog.selectFile(name);
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return std::nullopt;
    return dialog.selectedFiles().front().toStdString();
}

std::optional<std::string> qtSave(QWidget* parent, const SaveFileRequest& r) {
    QFileDialog dialog(parent, QString::fromStdString(r.title));
    dialog.setFileMode(QFileDialog::AnyFile);
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    dialog.setNameFilters(toQtFilters(r.filter));
    if (!r.defaultExtension.empty()) {
        QString suffix = QString::fromStdString(r.defaultExtension);
        // Both ".log" and "log" are accepted; Qt adds the suffix to a typed name that has none.
        if (suffix.startsWith('.')) suffix.remove(0, 1);
        dialog.setDefaultSuffix(suffix);
    }
    if (const QString name = initialName(r.initialFileName); !name.isEmpty()) dialog.selectFile(name);
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return std::nullopt;
    return dialog.selectedFiles().front().toStdString();
}

}  // namespace

// Created on first use and returned by reference, so assigning to its members replaces the
// choosers for later calls.
FileDialogs& fileDialogs() {
    static FileDialogs dialogs{qtOpen, qtSave};
    return dialogs;
}

QStringList toQtFilters(const std::string& filter) {
    const QStringList parts = QString::fromStdString(filter).split('|');
    QStringList filters;
    // Parts are taken in pairs, so a label left without a pattern at the end is dropped.
    for (int i = 0; i + 1 < parts.size(); i += 2) {
        const QString label = parts[i].trimmed();
        QString patterns = parts[i + 1].trimmed();
        patterns.replace(';', ' ');
        // The last parenthesis counts, so earlier ones stay part of the label text.
        const qsizetype open = label.lastIndexOf('(');
        if (label.endsWith(')') && open >= 0) {
            // Qt takes the patterns from the label's parentheses, separated by blanks.
            QString own = label.mid(open);
            own.replace(';', ' ');
            filters << label.left(open) + own;
        } else {
            // "Text|*.txt;*.log" becomes "Text (*.txt *.log)".
            filters << label + " (" + patterns + ")";
        }
    }
    // "*.*" means every file where these filters come from; on Linux many files
    // have no dot, so it becomes "*".
    static const QRegularExpression anyFile(QStringLiteral("(^|[ (])\\*\\.\\*(?=[ )]|$)"));
    // \1 puts back the blank or parenthesis matched before the pattern, and the lookahead leaves
    // the one behind it: "All Files (*.*)" becomes "All Files (*)".
    for (QString& f : filters) f.replace(anyFile, QStringLiteral("\\1*"));
    return filters;
}

}  // namespace ZelvoBrisa
