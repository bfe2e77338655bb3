/*
 * Collects a company, a template and a save path in a non-modal dialog and turns them into a new
 * project. Each user choice goes through a slot into the owned model, and the widgets then show
 * what the model gave back. The order matters: picking a company fills the template list. A
 * successful save hands the created record to the settings callback and then closes the dialog,
 * while a failed one leaves it open with the model's status text.
 */
#include "app/TemplateSelectionDialog.h"

#include <QFrame>
#include <QGridLayout>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QScreen>
#include <QVBoxLayout>

#include "app/FileDialogs.h"
#include "app/Icons.h"

namespace ZelvoBrisa {

TemplateSelection::TemplateSelection(TemplateSelectionModel model, QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::WindowTitleHint | Qt::WindowCloseButtonHint | Qt::WindowStaysOnTopHint),
      model_(std::move(model)) {
    setObjectName("TemplateSelection");
    setWindowTitle("Template Selection");
    // The dialog deletes itself once closed, so a holder of its pointer must notice that before
    // using it again.
    setAttribute(Qt::WA_DeleteOnClose);
    setModal(false);

    auto* title = new QLabel("Template", this);
    QFont big = title->font();
    big.setPointSizeF(big.pointSizeF() * 1.4);
    big.setBold(true);
    title->setFont(big);

    companyBox = new QComboBox(this);
    companyBox->setObjectName("companyBox");
    for (const std::string& company : model_.companies()) companyBox->addItem(QString::fromStdString(company));
    // Qt selects the first entry added to an empty combo box. Clearing the index keeps the box
    // from showing a company the model was not told about.
    companyBox->setCurrentIndex(-1);
    templateBox = new QComboBox(this);
    templateBox->setObjectName("templateBox");
    pathBox = new QLineEdit(this);
    pathBox->setObjectName("pathBox");
    pathBox->setReadOnly(true);
    pathBox->setMinimumWidth(340);
    browseButton = new QPushButton(this);
    browseButton->setObjectName("browseButton");
    browseButton->setIcon(brisaIcon("browse"));
    browseButton->setToolTip("Browse");
    // Push buttons in a dialog are auto-default. Turning that off here and for Cancel leaves Enter
    // to Save.
    browseButton->setAutoDefault(false);

    auto* grid = new QGridLayout;
    grid->addWidget(new QLabel("Company Name", this), 0, 0);
    grid->addWidget(companyBox, 0, 1, 1, 2);
    grid->addWidget(new QLabel("Select Template ", this), 1, 0);
    grid->addWidget(templateBox, 1, 1, 1, 2);
    grid->addWidget(new QLabel("Save Project", this), 2, 0);
    grid->addWidget(pathBox, 2, 1);
    grid->addWidget(browseButton, 2, 2);
    grid->setColumnStretch(1, 1);

    saveButton = new QPushButton("Save", this);
    saveButton->setObjectName("saveButton");
    cancelButton = new QPushButton("Cancel", this);
    cancelButton->setObjectName("cancelButton");
    cancelButton->setAutoDefault(false);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    buttons->addWidget(saveButton);
    buttons->addWidget(cancelButton);

    // The status strip.
    auto* strip = new QFrame(this);
    strip->setFrameShape(QFrame::StyledPanel);
    auto* stripLayout = new QHBoxLayout(strip);
    stripLayout->setContentsMargins(6, 2, 6, 2);
    stripLayout->addWidget(new QLabel("Status :", strip));
    statusText = new QLabel(QString::fromStdString(model_.status()), strip);
    statusText->setObjectName("statusText");
    stripLayout->addWidget(statusText, 1);

    auto* layout = new QVBoxLayout(this);
    layout->addWidget(title);
    layout->addSpacing(4);
    layout->addLayout(grid);
    layout->addSpacing(8);
    layout->addLayout(buttons);
    layout->addWidget(strip);

    // The activated signal fires on a user's choice and not on clear() or setCurrentIndex(), so
    // onCompany can refill the template box without running onTemplate.
    connect(companyBox, &QComboBox::activated, this, &TemplateSelection::onCompany);
    connect(templateBox, &QComboBox::activated, this, &TemplateSelection::onTemplate);
    connect(browseButton, &QPushButton::clicked, this, &TemplateSelection::onBrowse);
    connect(saveButton, &QPushButton::clicked, this, &TemplateSelection::onSave);
    connect(cancelButton, &QPushButton::clicked, this, &QDialog::reject);

    // The size must be settled before the move, which centres the dialog by half of its rect.
    adjustSize();
    if (const QScreen* screen = QGuiApplication::primaryScreen())
        move(screen->availableGeometry().center() - rect().center());
}

// The old templates go first, so an index of -1 leaves an empty list instead of another company's
// names.
void TemplateSelection::onCompany(int index) {
    templateBox->clear();
    if (index < 0) return;
    for (const std::string& name : model_.chooseCompany(companyBox->itemText(index).toStdString()))
        templateBox->addItem(QString::fromStdString(name));
    templateBox->setCurrentIndex(-1);
}

void TemplateSelection::onTemplate(int index) {
    if (index >= 0) model_.chooseTemplate(templateBox->itemText(index).toStdString());
}

// A cancelled file dialog leaves the earlier path in both places. The box is read-only, so model
// and display change together here.
void TemplateSelection::onBrowse() {
    const auto chosen = fileDialogs().save(this, {"Save Project File", "Project Files (*.zProj)|*.zProj", "", ".zProj"});
    if (!chosen) return;
    model_.setSavePath(*chosen);
    pathBox->setText(QString::fromStdString(*chosen));
}

void TemplateSelection::onSave() {
    const auto created = model_.save();
    // The status is copied before the result is tested, so a failure is shown too.
    statusText->setText(QString::fromStdString(model_.status()));
    if (!created) return;
    // An empty std::function would throw when called, hence the test. The callback runs before
    // accept(), while the dialog and its model still exist.
    if (settings) settings(*created, model_.SavedProjectpath, model_.selectedTemplateListofTypes);
    accept();
}

}  // namespace ZelvoBrisa
