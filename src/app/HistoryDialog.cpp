/*
 * Shows the recorded flash jobs in a table with a text filter, a details pane and a CSV export.
 * reload fetches the listing, applyFilter turns it into table rows, and the table's selection
 * signal makes showSelected fill the pane. shown_ links the two sides: table row r stands for
 * listing_.jobs[shown_[r]], so it must be rebuilt whenever listing_ or the filter text changes.
 * The export takes its jobs through the same indexes and so writes what the table shows.
 */
#include "app/HistoryDialog.h"

#include <fstream>

#include <QDialogButtonBox>
#include <QFont>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QSplitter>
#include <QVBoxLayout>

#include "app/FileDialogs.h"
#include "platform/Notifier.h"

namespace ZelvoBrisa {

namespace {
QString q(const std::string& s) { return QString::fromStdString(s); }
}  // namespace

HistoryDialog::HistoryDialog(QWidget* parent) : QDialog(parent) {
    setObjectName("HistoryDialog");
    setWindowTitle("Flash History");
    resize(1000, 640);

    auto* layout = new QVBoxLayout(this);
    auto* filterRow = new QHBoxLayout;
    filterBox = new QLineEdit(this);
    filterBox->setObjectName("historyFilter");
    filterBox->setPlaceholderText("Project, serial or ECU identifier");
    filterBox->setClearButtonEnabled(true);
    filterRow->addWidget(new QLabel("Filter", this));
    filterRow->addWidget(filterBox, 1);
    layout->addLayout(filterRow);

    noteLabel = new QLabel(this);
    noteLabel->setObjectName("historyNote");
    layout->addWidget(noteLabel);

    auto* splitter = new QSplitter(Qt::Vertical, this);
    splitter->setChildrenCollapsible(false);
    jobsTable = new QTableWidget(0, 5, splitter);
    jobsTable->setObjectName("historyJobs");
    QStringList headers;
    for (const std::string& h : historyHeaders()) headers << q(h);
    jobsTable->setHorizontalHeaderLabels(headers);
    jobsTable->setEditTriggers(QAbstractItemView::NoEditTriggers);
    jobsTable->setSelectionBehavior(QAbstractItemView::SelectRows);
    jobsTable->setSelectionMode(QAbstractItemView::SingleSelection);
    jobsTable->verticalHeader()->setVisible(false);
    jobsTable->setWordWrap(false);
    jobsTable->horizontalHeader()->setSectionResizeMode(QHeaderView::ResizeToContents);
    // The mode for one column must come after the call for the whole header, which would overwrite
    // it; column 2, the ECU identifiers, takes the width the others leave.
    jobsTable->horizontalHeader()->setSectionResizeMode(2, QHeaderView::Stretch);
    detailsBox = new QPlainTextEdit(splitter);
    detailsBox->setObjectName("historyDetails");
    detailsBox->setReadOnly(true);
    QFont mono("DejaVu Sans Mono");
    mono.setStyleHint(QFont::Monospace);
    detailsBox->setFont(mono);
    splitter->addWidget(jobsTable);
    splitter->addWidget(detailsBox);
    splitter->setStretchFactor(0, 3);
    splitter->setStretchFactor(1, 2);
    layout->addWidget(splitter, 1);

    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Close, this);
    exportButton = buttons->addButton("Export CSV", QDialogButtonBox::ActionRole);
    reloadButton = buttons->addButton("Reload", QDialogButtonBox::ActionRole);
    layout->addWidget(buttons);

    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    connect(exportButton, &QPushButton::clicked, this, [this] { exportCsv(); });
    connect(reloadButton, &QPushButton::clicked, this, [this] { reload(); });
    connect(filterBox, &QLineEdit::textChanged, this, [this] { applyFilter(); });
    connect(jobsTable, &QTableWidget::itemSelectionChanged, this, [this] { showSelected(); });
    // Comes after the connections: the first fill selects row 0, and the connected selection
    // signal is what puts that job into the details pane.
    reload();
}

void HistoryDialog::reload() {
    listing_ = readHistory();
    noteLabel->setText(q(listing_.note));
    noteLabel->setVisible(!listing_.note.empty());
    applyFilter();
}

void HistoryDialog::applyFilter() {
    const std::string filter = filterBox->text().trimmed().toStdString();
    // Rebuilt before the table is touched, because clearing the selection below can already call
    // showSelected, which reads shown_.
    shown_.clear();
    for (std::size_t i = 0; i < listing_.jobs.size(); ++i)
        if (historyMatches(listing_.jobs[i], filter)) shown_.push_back(i);
    // With row 0 still selected, selecting it again after the refill would signal no change and
    // the details would keep the old job.
    jobsTable->clearSelection();
    jobsTable->setRowCount(static_cast<int>(shown_.size()));
    for (int r = 0; r < static_cast<int>(shown_.size()); ++r) {
        const brisa::history::JobRow& job = listing_.jobs[shown_[static_cast<std::size_t>(r)]];
        const std::vector<std::string> cells = historyCells(job);
        for (int c = 0; c < static_cast<int>(cells.size()); ++c) {
            auto* item = new QTableWidgetItem(q(cells[static_cast<std::size_t>(c)]));
            // The cell holds only the file name, so the tooltip tells apart equal names from
            // different folders.
            if (c == 1) item->setToolTip(q(job.start.projectPath));
            if (c == 3 && job.state == "flashed") item->setForeground(QColor(0x1b, 0x7a, 0x2e));
            if (c == 3 && (job.state == "failed" || job.state == "aborted" || job.state == "interrupted"))
                item->setForeground(QColor(0xc6, 0x28, 0x28));
            jobsTable->setItem(r, c, item);
        }
    }
    // Selecting fills the details through the signal; an empty table has no row to select, so the
    // pane is emptied directly.
    if (!shown_.empty())
        jobsTable->selectRow(0);
    else
        detailsBox->clear();
}

void HistoryDialog::showSelected() {
    const int row = jobsTable->currentRow();
    // The current row can be -1 or, while applyFilter shrinks the list, still lie beyond the new
    // shown_.
    if (row < 0 || row >= static_cast<int>(shown_.size())) {
        detailsBox->clear();
        return;
    }
    detailsBox->setPlainText(q(historyDetails(listing_.jobs[shown_[static_cast<std::size_t>(row)]])));
}

std::vector<brisa::history::JobRow> HistoryDialog::shownJobs() const {
    std::vector<brisa::history::JobRow> jobs;
    for (std::size_t i : shown_) jobs.push_back(listing_.jobs[i]);
    return jobs;
}

bool HistoryDialog::exportCsv() {
    const std::optional<std::string> path =
        fileDialogs().save(this, {"Export History", "CSV Files (*.csv)|*.csv|All Files (*.*)|*.*", "history.csv", "csv"});
    if (!path) return false;
    // Binary mode keeps the '\n' line ends as they are on Windows; an existing file is replaced.
    std::ofstream out(*path, std::ios::binary | std::ios::trunc);
    out << historyCsv(shownJobs());
    // A failed open leaves the stream in a failed state through the write and the flush, so this
    // one test covers opening, writing and flushing.
    if (!out.flush()) {
        brisa::platform::showError("Cannot write " + *path);
        return false;
    }
    brisa::platform::showMessage("History is exported to \n" + *path, "Export", brisa::platform::MessageIcon::Information);
    return true;
}

}  // namespace ZelvoBrisa
