#pragma once
// Tool > History…: the flash history's jobs with a filter, the details of the
// selected job and an export as CSV. Read once when opened (Reload reads again).
#include <vector>

#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTableWidget>

#include "app/HistoryRules.h"

namespace ZelvoBrisa {

class HistoryDialog final : public QDialog {
    Q_OBJECT
public:
    explicit HistoryDialog(QWidget* parent = nullptr);

    void reload();
    // The chooser, then the shown jobs as CSV; false when nothing was written.
    bool exportCsv();
    // The jobs the table shows, in its order.
    std::vector<brisa::history::JobRow> shownJobs() const;

    QLineEdit* filterBox = nullptr;
    QTableWidget* jobsTable = nullptr;
    QPlainTextEdit* detailsBox = nullptr;
    QLabel* noteLabel = nullptr;
    QPushButton* exportButton = nullptr;
    QPushButton* reloadButton = nullptr;

private:
    void applyFilter();
    void showSelected();

    HistoryListing listing_;
    std::vector<std::size_t> shown_;  // indexes into listing_.jobs
};

}  // namespace ZelvoBrisa
