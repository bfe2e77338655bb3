/*
 * Builds the Datablock dialog and carries the operator's choice to whoever opened it. Browse puts
 * a path from the replaceable file chooser into a read-only field, and OK hands type and path on
 * through a signal once both are present. The displayed widgets decide what OK sends, while the
 * stored path and type serve the getters. Closing the dialog destroys it, so results have to be
 * taken from the signal.
 */
#include "app/DatablockPopup.h"

#include <exception>

#include <QFormLayout>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QScreen>
#include <QVBoxLayout>

#include "app/AppTexts.h"
#include "app/FileDialogs.h"
#include "app/Icons.h"
#include "platform/Notifier.h"

namespace ZelvoBrisa {

using brisa::platform::MessageIcon;

Datablock_popup::Datablock_popup(const QString& locationPath, const QStringList& types, QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::WindowTitleHint | Qt::WindowCloseButtonHint | Qt::WindowStaysOnTopHint),
      selectedFilePath(locationPath) {
    setObjectName("Datablock_popup");
    setWindowTitle("Datablock");
    // The dialog must be created with new, and pointers to it go stale once it has closed, through
    // OK and Cancel alike.
    setAttribute(Qt::WA_DeleteOnClose);
    setModal(false);

    auto* heading = new QLabel("Select Flash Files", this);
    QFont big = heading->font();
    big.setPointSizeF(big.pointSizeF() * 1.3);
    big.setBold(true);
    heading->setFont(big);

    TypeItems = new QComboBox(this);
    TypeItems->setObjectName("TypeItems");
    TypeItems->setEditable(false);
    TypeItems->addItems(types);
    // Filling an empty combo box selects its first entry; -1 undoes that, so onOk can tell that no
    // type was chosen.
    TypeItems->setCurrentIndex(-1);
    TypeItems->setMinimumWidth(160);

    HexPath = new QLineEdit(locationPath, this);
    HexPath->setObjectName("HexPath");
    HexPath->setReadOnly(true);
    HexPath->setMinimumWidth(360);
    BrowsePath = new QPushButton(this);
    BrowsePath->setObjectName("BrowsePath");
    BrowsePath->setIcon(brisaIcon("browse"));
    BrowsePath->setToolTip("Browse");
    // Buttons in a dialog are auto-default, so Enter with the focus here would open the chooser
    // instead of pressing OK.
    BrowsePath->setAutoDefault(false);

    auto* location = new QHBoxLayout;
    location->addWidget(HexPath, 1);
    location->addWidget(BrowsePath);

    auto* form = new QFormLayout;
    form->addRow("Type", TypeItems);
    form->addRow("Location", location);

    OKBtn = new QPushButton("OK", this);
    OKBtn->setObjectName("OKBtn");
    OKBtn->setDefault(true);
    cancelBtn = new QPushButton("Cancel", this);
    cancelBtn->setObjectName("cancelBtn");
    cancelBtn->setAutoDefault(false);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    buttons->addWidget(OKBtn);
    buttons->addWidget(cancelBtn);

    auto* layout = new QVBoxLayout(this);
    layout->addWidget(heading);
    layout->addSpacing(6);
    layout->addLayout(form);
    layout->addSpacing(6);
    layout->addLayout(buttons);

    connect(BrowsePath, &QPushButton::clicked, this, &Datablock_popup::onBrowse);
    connect(OKBtn, &QPushButton::clicked, this, &Datablock_popup::onOk);
    // Escape closes the dialog as Cancel does (QDialog::reject).
    connect(cancelBtn, &QPushButton::clicked, this, &QDialog::reject);

    // The size has to be settled before centring, since the move subtracts the dialog's own
    // centre: a screen centre of 960,540 and a dialog of 400x200 give 761,441.
    adjustSize();
    if (const QScreen* screen = QGuiApplication::primaryScreen())
        move(screen->availableGeometry().center() - rect().center());
}

// A type that is not offered makes findText return -1, which clears the drop-down, yet
// SelectedType() still returns it.
void Datablock_popup::setSelectedType(const QString& type) {
    selectedType = type;
    TypeItems->setCurrentIndex(TypeItems->findText(type));
}

QString Datablock_popup::ReadHexInfo() {
    // The blank initial name is trimmed to nothing by the Qt chooser, so no file is preselected.
    const auto chosen = fileDialogs().open(this, {texts::kFlashFileTitle, texts::kFlashFileFilter, " "});
    return chosen ? QString::fromStdString(*chosen) : QString();
}

void Datablock_popup::onBrowse() {
    // A cancelled chooser forgets an earlier choice.
    selectedFilePath = ReadHexInfo();
    // After a cancel this empties the field too, so OK refuses until a file is chosen.
    HexPath->setText(selectedFilePath);
}

void Datablock_popup::onOk() {
    try {
        if (TypeItems->currentIndex() >= 0 && !HexPath->text().isEmpty()) {
            // The signal goes out before accept(), so a directly connected slot runs while the
            // dialog is still open; if it throws, the dialog stays open and the error is shown.
            emit FilePathSelected(TypeItems->currentText(), HexPath->text());
            accept();
            return;
        }
        brisa::platform::showMessage("Please select the \"TYPE\" and \"File Path\"", "Information",
                                     MessageIcon::Information);
    } catch (const std::exception& e) {
        brisa::platform::showError(e.what());
    }
}

}  // namespace ZelvoBrisa
